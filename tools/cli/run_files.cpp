#include "tools/cli/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace cli {

namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kAsUmaskAllows = 0666;

std::string IsTheInput(const std::string& input) {
    return "it is the input " + input + " (an output never replaces an input)";
}

std::string IsAnotherOutput(const std::string& output) {
    return "it is " + output + ", another output of this command";
}

}  // namespace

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
    const int why = stat(path.c_str(), &s) != 0 ? errno
                    : S_ISDIR(s.st_mode)         ? EISDIR
                    : access(path.c_str(), R_OK) != 0 ? errno
                                                      : 0;
    if (why != 0) {
        *error = path + ": cannot read: " + std::strerror(why);
        return false;
    }
    inputs_.push_back({{s.st_dev, s.st_ino, ""}, path});
    return true;
}

bool RunFiles::Output(const std::string& path, std::string* error) {
    Identity identity{};
    struct stat s;
    if (lstat(path.c_str(), &s) == 0) {
        if (stat(path.c_str(), &s) != 0) return Refuse(path, "it is a link to a file that does not exist", error);
        if (S_ISDIR(s.st_mode)) return Refuse(path, std::strerror(EISDIR), error);
        identity = {s.st_dev, s.st_ino, ""};
        if (const Named* input = Clash(identity, inputs_)) return Refuse(path, IsTheInput(input->path), error);
        if (!replace_) return Refuse(path, exists_, error);
        if (access(path.c_str(), W_OK) != 0) return Refuse(path, std::strerror(errno), error);
    } else {
        if (errno != ENOENT) return Refuse(path, std::strerror(errno), error);
        // Still to be made: known by the folder it goes into.
        const std::filesystem::path name(path);
        const std::string folder = name.has_parent_path() ? name.parent_path().string() : ".";
        if (stat(folder.c_str(), &s) != 0 || access(folder.c_str(), W_OK | X_OK) != 0) {
            return Refuse(path, std::strerror(errno), error);
        }
        identity = {s.st_dev, s.st_ino, name.filename().string()};
    }
    if (const Named* other = Clash(identity, outputs_)) return Refuse(path, IsAnotherOutput(other->path), error);
    outputs_.push_back({identity, path});
    return true;
}

bool RunFiles::Write(const std::string& path, const void* bytes, size_t size, bool owner_only, std::string* error) {
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? kOwnerOnly : kAsUmaskAllows);
    const bool made = descriptor >= 0;
    // Opened without truncating: nothing is lost before the file is known
    // to be neither an input nor an output written already.
    if (!made && errno == EEXIST && replace_) descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) return Refuse(path, errno == EEXIST ? exists_ : std::strerror(errno), error);
    struct stat s {};
    int why = fstat(descriptor, &s) != 0 ? errno : 0;
    const Identity identity{s.st_dev, s.st_ino, ""};
    if (why == 0 && !made) {
        const Named* input = Clash(identity, inputs_);
        const Named* written = Clash(identity, written_);
        if (input != nullptr || written != nullptr) {
            close(descriptor);
            return Refuse(path, input != nullptr ? IsTheInput(input->path) : IsAnotherOutput(written->path), error);
        }
        if ((owner_only && fchmod(descriptor, kOwnerOnly) != 0) || (S_ISREG(s.st_mode) && ftruncate(descriptor, 0) != 0)) {
            why = errno;
        }
    }
    const auto* at = static_cast<const uint8_t*>(bytes);
    for (size_t left = size; why == 0 && left > 0;) {
        const ssize_t wrote = ::write(descriptor, at, left);
        if (wrote < 0 && errno != EINTR) why = errno;
        if (wrote > 0) {
            at += wrote;
            left -= static_cast<size_t>(wrote);
        }
    }
    // A full disk may show only when the file is closed.
    if (close(descriptor) != 0 && why == 0) why = errno;
    if (why != 0) {
        if (made) unlink(path.c_str());
        return Refuse(path, std::strerror(why), error);
    }
    written_.push_back({identity, path});
    return true;
}

}  // namespace cli
