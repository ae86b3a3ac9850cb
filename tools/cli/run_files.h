// The files one run of a command-line program reads and writes, kept apart
// so that a slip of the command line loses nothing: an output is never one
// of the run's inputs nor another of its outputs, and a file that exists is
// replaced only when the user said so (--force). Files are compared by what
// they are (device and inode), not by name, so another spelling, a link or a
// linked folder does not hide an input.
#ifndef YV_TOOLS_CLI_RUN_FILES_H
#define YV_TOOLS_CLI_RUN_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// The option that lets a program replace files that exist.
constexpr char kForce[] = "--force";

class RunFiles {
public:
    // `existing_note` says, beside the refusal of a file that exists, what
    // the user can do about it.
    explicit RunFiles(bool replace_existing = false,
                      const std::string& existing_note = std::string(kForce) + " writes over it")
        : replace_(replace_existing), exists_("the file exists (" + existing_note + ")") {}

    // An input, remembered by what it is; false with "PATH: cannot read:
    // REASON" when it is missing, unreadable or a folder.
    bool Input(const std::string& path, std::string* error);

    // An output, checked before any work is done; false with the reason
    // when it is an input or another output of the run, a folder, in a
    // folder that is missing or closed to this user, or a file that exists
    // (unless replacing was allowed).
    bool Output(const std::string& path, std::string* error);

    // Writes an output that Output() took, whole or not at all (see
    // cli::ReplaceFile): a new file is made for its owner alone when
    // `owner_only` (otherwise as the umask allows); a file that exists,
    // where allowed, is replaced by one with its permissions, or for its
    // owner alone when `owner_only`. Whatever the name now leads to, it is
    // never an input or an output this run wrote already, nor replaced
    // when it is a link or not a file. False with "PATH: cannot write:
    // REASON", the old file as it was and no temporary file left.
    bool Write(const std::string& path, const void* bytes, size_t size, bool owner_only, std::string* error);
    bool Write(const std::string& path, const std::vector<uint8_t>& bytes, bool owner_only, std::string* error) {
        return Write(path, bytes.data(), bytes.size(), owner_only, error);
    }

private:
    // A file that exists is its device and inode; one still to be made is
    // its folder's, with its own name in that folder.
    struct Identity {
        dev_t device;
        ino_t inode;
        std::string name;
        bool operator==(const Identity& other) const {
            return device == other.device && inode == other.inode && name == other.name;
        }
    };
    struct Named {
        Identity identity;
        std::string path;
    };
    // The file named by an earlier Input() or Output() that `identity` is,
    // or nullptr.
    const Named* Clash(const Identity& identity, const std::vector<Named>& files) const;
    bool Refuse(const std::string& path, const std::string& why, std::string* error) const;
    // Why a file that exists cannot be replaced (a link, not a file, closed
    // to this user), or empty.
    static std::string NotReplaceable(const std::string& path);
    // Remembers what a write reached.
    bool Wrote(const std::string& path, std::string* error);

    bool replace_;
    std::string exists_;
    std::vector<Named> inputs_;
    std::vector<Named> outputs_;  // as checked by Output()
    std::vector<Named> written_;  // what the writes reached
};

}  // namespace cli

#endif
