// Whole files for the command-line programs, read and written so that a
// slip, a full disk or a planted link loses nothing:
//
// - A file is read only when it is a regular file, and only up to the
//   largest size a valid file of its kind has: a folder, a named pipe, a
//   device or a socket in its place is named as such, never opened for
//   reading in a way that waits, and an endless or oversized file is
//   refused, naming the limit.
// - A file is replaced whole: the new bytes go to a new temporary file
//   beside it (made with O_EXCL, never through a link), are flushed to the
//   disk, and take the file's name by a rename only once all are written;
//   the folder is then flushed too. A write that fails leaves the old file
//   as it was and removes the temporary.
//
// Who owns a path decides how links in it are taken. A path the user named
// on the command line may be a link to the file (it is followed, as any
// program follows it). A file in a folder the program keeps for itself
// (yv-demo's state folder) is never reached through a link: a link there
// is named as such, and nothing outside the folder is written through one.
#ifndef YV_TOOLS_CLI_FILES_H
#define YV_TOOLS_CLI_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

using Bytes = std::vector<uint8_t>;

enum class Owner {
    kUser,     // a path the user named; "PATH: cannot read: REASON"
    kProgram,  // a file of a folder the program keeps; "PATH is ...; it should be ...: move it away"
};

// A kind of file a program reads: what it holds, in words ("the touch
// counter", "a sensor image"), and the largest size a valid one has.
struct FileKind {
    std::string what;
    uint64_t limit;
};

// What a mode is, in words: "a folder", "a file", "a named pipe", "a
// symbolic link", ...
std::string KindInWords(mode_t mode);

// Makes a folder when it is missing, with its missing parents (as
// `mkdir -p` makes them); the folder itself is its owner's alone.
bool CreateFolder(const std::string& path, std::string* error);

// Flushes the folder's list of files to the disk, so that a file made,
// renamed or removed in it stays so.
void SyncFolder(const std::string& folder);

// The sentence for a path of the program's own folder that is not of the
// kind wanted: "PATH is a named pipe; it should be a file (WHAT): move it
// away", or for a link "PATH is a symbolic link; ...: remove it". Links
// are not followed. Empty when the path is missing or of the kind wanted.
std::string WrongKind(const std::string& path, bool folder_wanted, const std::string& what);

enum class ReadOutcome { kRead, kMissing, kFailed };

// A whole regular file of at most `kind.limit` bytes. kFailed comes with a
// sentence naming the path: why it cannot be read, what it is when it is
// not a file, or that it is larger than any file of its kind.
ReadOutcome ReadWholeFile(const std::string& path, const FileKind& kind, Owner owner, Bytes* bytes,
                          std::string* error);

// A whole input the user named (links followed): ReadWholeFile, with a
// missing file a failure like any other ("PATH: cannot read: REASON").
bool ReadInputFile(const std::string& path, const FileKind& kind, Bytes* bytes, std::string* error);

// Replaces or makes `path` whole (see above), for its owner alone when
// `owner_only`; a user's file that is replaced keeps its permissions
// otherwise. The temporary of a program's own file is PATH.new (one left by
// a killed run is removed; a link or anything but a file there is named
// and left alone); a user's file gets a temporary name no other file has.
// False with "PATH: cannot write: REASON" (a user's file) or a sentence
// that names the path or its folder (the program's).
bool ReplaceFile(const std::string& path, const void* bytes, size_t size, Owner owner, bool owner_only,
                 std::string* error);
inline bool ReplaceFile(const std::string& path, const Bytes& bytes, Owner owner, bool owner_only,
                        std::string* error) {
    return ReplaceFile(path, bytes.data(), bytes.size(), owner, owner_only, error);
}

enum class NewFileOutcome { kWritten, kExists, kFailed };

// Puts a new file at `path` (written aside and flushed first, as above),
// never over one that is there (kExists) nor through a link in its place;
// for its owner alone when `owner_only`, otherwise as the umask allows.
// When it is not written, `why` says why in a few words ("there is a file
// of that name already", "No space left on device").
NewFileOutcome WriteNewFile(const std::string& path, const void* bytes, size_t size, bool owner_only,
                            std::string* why);
inline NewFileOutcome WriteNewFile(const std::string& path, const Bytes& bytes, std::string* why) {
    return WriteNewFile(path, bytes.data(), bytes.size(), true, why);
}

}  // namespace cli

#endif
