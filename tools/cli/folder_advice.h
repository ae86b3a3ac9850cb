// What to do about a folder this user cannot write in. The advice follows
// the reason: a change of permissions helps only in a folder of the user's
// own on a file system that takes writes, so a read-only file system and
// another user's folder each get advice of their own.
#ifndef YV_TOOLS_CLI_FOLDER_ADVICE_H
#define YV_TOOLS_CLI_FOLDER_ADVICE_H

#include <sys/types.h>

#include <string>

namespace cli {

// Who owns a folder, as the advice names it.
struct FolderOwner {
    uid_t uid;
    std::string name;  // the user's name, or empty when the user has none
};

// The advice for `folder`, which refused writing with errno `why`, for the
// user `user`; `elsewhere` is how the program is given another folder
// ("give --state"):
//   EROFS                    "FOLDER is on a file system mounted read-only: ELSEWHERE a folder on a
//                             writable file system"
//   EACCES, another's folder "FOLDER belongs to the user NAME: ELSEWHERE a folder of your own"
//   EACCES, the user's own   "let this user write there (chmod u+w 'FOLDER'), or ELSEWHERE another folder"
//   anything else            "ELSEWHERE another folder"
std::string ClosedFolderAdvice(const std::string& folder, int why, const FolderOwner& owner, uid_t user,
                               const std::string& elsewhere);

// The same for a folder on this machine as it is now, for the user this
// program runs as.
std::string ClosedFolderAdvice(const std::string& folder, int why, const std::string& elsewhere);

}  // namespace cli

#endif
