// Whole files for the demonstration host. A file is read only when it is a
// regular file: a folder, a named pipe or a device in its place is named as
// such, never read and never waited on. A file is written aside and flushed
// before it takes its name, for its owner alone (0600): the state folder
// holds keys, and the pictures and dump records are images of fingers.
#ifndef YV_TOOLS_DEMO_FILES_H
#define YV_TOOLS_DEMO_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

using Bytes = std::vector<uint8_t>;

// What a path is, in words: "a folder", "a file", "a named pipe", ...
std::string KindInWords(mode_t mode);

// Makes a folder when it is missing, with its missing parents (as
// `mkdir -p` makes them); the folder itself is its owner's alone.
bool CreateFolder(const std::string& path, std::string* error);

// Flushes the folder's list of files to the disk, so that a file made,
// renamed or removed in it stays so.
void SyncFolder(const std::string& folder);

enum class ReadOutcome { kRead, kMissing, kFailed };

// A whole regular file. kFailed comes with a sentence naming the path: the
// reason it cannot be read, or, for a path of another kind, "PATH is a
// folder; it should be a file (WHAT): move it away", `what` saying what
// the file holds.
ReadOutcome ReadWholeFile(const std::string& path, const std::string& what, Bytes* bytes, std::string* error);

// The sentence for a path of the wrong kind (see ReadWholeFile); empty when
// the path is missing or of the kind wanted.
std::string WrongKind(const std::string& path, bool folder_wanted, const std::string& what);

// Replaces `path` whole: written to PATH.new, flushed, renamed over it, so
// that an interrupted run leaves the old file or the new one.
bool ReplaceFile(const std::string& path, const Bytes& bytes, std::string* error);

enum class NewFileOutcome { kWritten, kExists, kFailed };

// Puts a new file at `path`, never over one that is there (kExists). When
// it is not written, `why` says why in a few words ("there is a file of
// that name already", "Permission denied").
NewFileOutcome WriteNewFile(const std::string& path, const Bytes& bytes, std::string* why);

}  // namespace demo

#endif
