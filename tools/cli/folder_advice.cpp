#include "tools/cli/folder_advice.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace cli {
namespace {

constexpr size_t kUserEntryBuffer = 16 * 1024;  // ample for one passwd entry

std::string UserName(uid_t uid) {
    std::vector<char> buffer(kUserEntryBuffer);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

std::string UserInWords(const FolderOwner& owner) {
    return owner.name.empty() ? "the user with id " + std::to_string(owner.uid) : "the user " + owner.name;
}

// The folder as a shell word that can be copied as it stands, whatever it
// holds: inside single quotes, a single quote is closed, escaped, reopened.
std::string ShellWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

std::string ClosedFolderAdvice(const std::string& folder, int why, const FolderOwner& owner, uid_t user,
                               const std::string& elsewhere) {
    if (why == EROFS) {
        return folder + " is on a file system mounted read-only: " + elsewhere +
               " a folder on a writable file system";
    }
    if (why == EACCES && owner.uid != user) {
        return folder + " belongs to " + UserInWords(owner) + ": " + elsewhere + " a folder of your own";
    }
    if (why == EACCES) return "let this user write there (chmod u+w " + ShellWord(folder) + "), or " + elsewhere + " another folder";
    return elsewhere + " another folder";
}

std::string ClosedFolderAdvice(const std::string& folder, int why, const std::string& elsewhere) {
    struct stat info;
    // Permissions are checked against the effective user, as writes are.
    if (stat(folder.c_str(), &info) == 0) {
        return ClosedFolderAdvice(folder, why, {info.st_uid, UserName(info.st_uid)}, geteuid(), elsewhere);
    }
    // Whose it is cannot be seen: only another folder is sure to help.
    return why == EROFS ? ClosedFolderAdvice(folder, why, {geteuid(), ""}, geteuid(), elsewhere)
                        : elsewhere + " another folder";
}

}  // namespace cli
