/*
 * Keeps one run's inputs, checked outputs and written files as device-and-inode identities, so
 * that a later output or write that is the same file as one of them is refused. Input() and
 * Output() come first, before any work; Write() then checks again what the name leads to at that
 * moment, since the file system may have changed in between. A file still to be made is known by
 * its folder's identity and its own name. Each write refusal goes through Refuse(), as "PATH:
 * cannot write: REASON".
 */
#include "tools/cli/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/cli/files.h"

namespace cli {

namespace {

std::string IsTheInput(const std::string& input) {
    return "it is the input " + input + " (an output never replaces an input)";
}

std::string IsAnotherOutput(const std::string& output) {
    return "it is " + output + ", another output of this command";
}

}  // namespace

// A linear scan returning the first match; the pointer is into `files` and stays valid only until
// that vector grows.
const RunFiles::Named* RunFiles::Clash(const Identity& identity, const std::vector<Named>& files) const {
    for (const Named& file : files)
        if (file.identity == identity) return &file;
    return nullptr;
}

bool RunFiles::Refuse(const std::string& path, const std::string& why, std::string* error) const {
    *error = path + ": cannot write: " + why;
    return false;
}

bool RunFiles::Input(const std::string& path, std::string* error) {
    struct stat s;
    // The checks run in order: stat's errno, then a folder as EISDIR, then access's errno; zero
    // means readable.
    const int why = stat(path.c_str(), &s) != 0 ? errno
                    : S_ISDIR(s.st_mode)         ? EISDIR
                    : access(path.c_str(), R_OK) != 0 ? errno
                                                      : 0;
    if (why != 0) {
        *error = path + ": cannot read: " + std::strerror(why);
        return false;
    }
    // Never opened: a named pipe would wait for a writer, a device may
    // never end.
    if (!S_ISREG(s.st_mode)) {
        *error = path + ": cannot read: it is " + KindInWords(s.st_mode) + ", not a file";
        return false;
    }
    // An existing file carries an empty name, so it is known by device and inode alone.
    inputs_.push_back({{s.st_dev, s.st_ino, ""}, path});
    return true;
}

bool RunFiles::Output(const std::string& path, std::string* error) {
    Identity identity{};
    struct stat s;
    // lstat succeeding while stat fails tells a dangling link apart from a missing name.
    if (lstat(path.c_str(), &s) == 0) {
        if (stat(path.c_str(), &s) != 0) return Refuse(path, "it is a link to a file that does not exist", error);
        if (S_ISDIR(s.st_mode)) return Refuse(path, std::strerror(EISDIR), error);
        identity = {s.st_dev, s.st_ino, ""};
        if (const Named* input = Clash(identity, inputs_)) return Refuse(path, IsTheInput(input->path), error);
        if (!replace_) return Refuse(path, exists_, error);
        if (const std::string why = NotReplaceable(path); !why.empty()) return Refuse(path, why, error);
    } else {
        // errno here is still lstat's; only ENOENT means the output is yet to be made.
        if (errno != ENOENT) return Refuse(path, std::strerror(errno), error);
        // Still to be made: known by the folder it goes into.
        const std::filesystem::path name(path);
        // "a.png" has no parent, so its folder is "."; "out/a.png" gives "out".
        const std::string folder = name.has_parent_path() ? name.parent_path().string() : ".";
        if (stat(folder.c_str(), &s) != 0 || access(folder.c_str(), W_OK | X_OK) != 0) {
            return Refuse(path, std::strerror(errno), error);
        }
        // "./a.png" and "a.png" both give the identity of "." with name "a.png", so they clash.
        identity = {s.st_dev, s.st_ino, name.filename().string()};
    }
    if (const Named* other = Clash(identity, outputs_)) return Refuse(path, IsAnotherOutput(other->path), error);
    outputs_.push_back({identity, path});
    return true;
}

bool RunFiles::Write(const std::string& path, const void* bytes, size_t size, bool owner_only, std::string* error) {
    struct stat s;
    // Nothing at the name: a new file is tried first; kExists falls through to the replacing path.
    if (lstat(path.c_str(), &s) != 0) {
        std::string why;
        switch (WriteNewFile(path, bytes, size, owner_only, &why)) {
            case NewFileOutcome::kWritten: return Wrote(path, error);
            case NewFileOutcome::kFailed: return Refuse(path, why, error);
            case NewFileOutcome::kExists: break;  // made since it was checked: taken as one that exists
        }
    }
    if (!replace_) return Refuse(path, exists_, error);
    // Whatever the name leads to now, it is never an input or an output
    // this run wrote already.
    if (stat(path.c_str(), &s) == 0) {
        const Identity identity{s.st_dev, s.st_ino, ""};
        if (const Named* input = Clash(identity, inputs_)) return Refuse(path, IsTheInput(input->path), error);
        // written_, not outputs_, is checked: `path` is itself in outputs_.
        const Named* written = Clash(identity, written_);
        if (written != nullptr) return Refuse(path, IsAnotherOutput(written->path), error);
    }
    if (const std::string why = NotReplaceable(path); !why.empty()) return Refuse(path, why, error);
    // Wrote runs only when ReplaceFile succeeded, recording the identity the new file has now.
    return ReplaceFile(path, bytes, size, Owner::kUser, owner_only, error) && Wrote(path, error);
}

std::string RunFiles::NotReplaceable(const std::string& path) {
    struct stat s;
    if (lstat(path.c_str(), &s) != 0) return {};
    // Renamed over, a link would be replaced and what it leads to kept:
    // the user is told instead.
    if (S_ISLNK(s.st_mode)) {
        return "it is a symbolic link; " + std::string(kForce) + " replaces only a file: name the file it leads to";
    }
    if (!S_ISREG(s.st_mode)) return "it is " + KindInWords(s.st_mode) + ", not a file";
    // errno from access, such as EACCES, becomes the reason.
    if (access(path.c_str(), W_OK) != 0) return std::strerror(errno);
    return {};
}

bool RunFiles::Wrote(const std::string& path, std::string* error) {
    struct stat s;
    if (stat(path.c_str(), &s) != 0) return Refuse(path, std::strerror(errno), error);
    written_.push_back({{s.st_dev, s.st_ino, ""}, path});
    return true;
}

}  // namespace cli
