#include "tools/cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cli {
namespace {

constexpr mode_t kOwnerFolder = 0700;
constexpr mode_t kParentFolder = 0755;
constexpr mode_t kOwnerFile = 0600;
constexpr mode_t kAsUmaskAllows = 0666;
constexpr mode_t kPermissions = 0777;
constexpr size_t kReadChunk = 64 * 1024;
// A user's file gets a temporary name no other file has: tried with the
// process number and a count until one is free.
constexpr int kTemporaryNameTries = 100;
constexpr char kProgramTemporarySuffix[] = ".new";

std::string Reason(const std::string& doing, const std::string& path, int why) {
    return doing + " " + path + ": " + std::strerror(why);
}

// "PATH: cannot write: REASON" for a user's file, "cannot write PATH:
// REASON" for the program's, as each kind of program words its messages.
std::string CannotWrite(const std::string& path, Owner owner, int why) {
    return owner == Owner::kUser ? path + ": cannot write: " + std::strerror(why) : Reason("cannot write", path, why);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a path is, in words, as lstat() saw it: a link that leads nowhere
// is said to be broken.
std::string LinkAwareKind(const std::string& path, mode_t mode) {
    struct stat target;
    if (S_ISLNK(mode) && stat(path.c_str(), &target) != 0) return "a broken symbolic link";
    return KindInWords(mode);
}

// What to do about a path of the wrong kind: a link is only a name, and
// goes; anything else may be worth keeping somewhere else.
std::string Advice(mode_t mode) { return S_ISLNK(mode) ? "remove it" : "move it away"; }

std::string KindSentence(const std::string& path, mode_t mode, bool folder_wanted, const std::string& what) {
    return path + " is " + LinkAwareKind(path, mode) + "; it should be " + (folder_wanted ? "a folder" : "a file") +
           " (" + what + "): " + Advice(mode);
}

std::string NotAFile(const std::string& path, mode_t mode, const FileKind& kind, Owner owner) {
    if (owner == Owner::kProgram) return KindSentence(path, mode, false, kind.what);
    if (S_ISDIR(mode)) return path + ": cannot read: " + std::strerror(EISDIR);
    return path + ": cannot read: it is " + KindInWords(mode) + ", not a file";
}

std::string TooLarge(const std::string& path, const FileKind& kind, Owner owner) {
    const std::string larger = "larger than " + kind.what + " can be (more than " + std::to_string(kind.limit) +
                               " bytes)";
    if (owner == Owner::kProgram) return path + " is damaged: it is " + larger + "; move it away";
    return path + ": cannot read: it is " + larger;
}

// Every byte written, flushed to the disk and the file closed (a full disk
// may show only then); 0, or the errno of the first step that failed. The
// file is closed either way.
int WriteWholeAndClose(int fd, const void* bytes, size_t size) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    int why = 0;
    for (size_t left = size; left > 0 && why == 0;) {
        const ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = errno;
        } else {
            at += n;
            left -= static_cast<size_t>(n);
        }
    }
    if (why == 0 && fsync(fd) != 0) why = errno;
    if (close(fd) != 0 && why == 0) why = errno;
    return why;
}

// The new temporary file beside `path` in the folder open as `folder`,
// made with O_EXCL and never through a link; its name in *temporary. -1
// when none could be made, with errno in *failure, or, when something
// other than a file stands where a program's temporary goes, the sentence
// that names it in *wrong.
int MakeTemporary(int folder, const std::string& path, Owner owner, mode_t mode, std::string* temporary,
                  int* failure, std::string* wrong) {
    constexpr int kMake = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const std::string name = NameOf(path);
    int fd = -1;
    if (owner == Owner::kUser) {
        *failure = EEXIST;
        for (int n = 0; fd < 0 && *failure == EEXIST && n < kTemporaryNameTries; ++n) {
            *temporary = name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(n);
            fd = openat(folder, temporary->c_str(), kMake, mode);
            if (fd < 0) *failure = errno;
        }
        return fd;
    }
    *temporary = name + kProgramTemporarySuffix;
    fd = openat(folder, temporary->c_str(), kMake, mode);
    struct stat there;
    if (fd < 0 && errno == EEXIST && fstatat(folder, temporary->c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        // The program's folder is its own: a file of that name is what a
        // killed run left. Anything else was put there by someone.
        if (!S_ISREG(there.st_mode)) {
            const std::string at = FolderOf(path) + "/" + *temporary;
            *wrong = at + " is " + LinkAwareKind(at, there.st_mode) + ", where the new " + name +
                     " is written before it takes its name: " + Advice(there.st_mode);
            return -1;
        }
        if (unlinkat(folder, temporary->c_str(), 0) == 0) fd = openat(folder, temporary->c_str(), kMake, mode);
    }
    if (fd < 0) *failure = errno;
    return fd;
}

}  // namespace

std::string KindInWords(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a file";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "neither a file nor a folder";
}

void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

bool CreateFolder(const std::string& wanted, std::string* error) {
    std::string path = wanted;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), kParentFolder) != 0 && errno != EEXIST) {
            *error = Reason("cannot create", parent, errno);
            return false;
        }
    }
    struct stat info;
    if (mkdir(path.c_str(), kOwnerFolder) == 0 ||
        (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
        return true;
    }
    *error = Reason("cannot create", path, errno == EEXIST ? ENOTDIR : errno);
    return false;
}

std::string WrongKind(const std::string& path, bool folder_wanted, const std::string& what) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return errno == ENOENT ? std::string() : Reason("cannot use", path, errno);
    if (folder_wanted ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) return {};
    return KindSentence(path, info.st_mode, folder_wanted, what);
}

ReadOutcome ReadWholeFile(const std::string& path, const FileKind& kind, Owner owner, Bytes* bytes,
                          std::string* error) {
    bytes->clear();
    const auto failed = [&](const std::string& sentence) {
        *error = sentence;
        bytes->clear();
        return ReadOutcome::kFailed;
    };
    const auto cannot_read = [&](int why) {
        return owner == Owner::kUser ? path + ": cannot read: " + std::strerror(why) : Reason("cannot read", path, why);
    };
    const bool follow = owner == Owner::kUser;
    struct stat info;
    if ((follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
        return errno == ENOENT ? ReadOutcome::kMissing : failed(cannot_read(errno));
    }
    /* Looked at before it is opened: opening a device may do something,
     * and a named pipe would wait for a writer. */
    if (!S_ISREG(info.st_mode)) return failed(NotAFile(path, info.st_mode, kind, owner));
    if (static_cast<uint64_t>(info.st_size) > kind.limit) return failed(TooLarge(path, kind, owner));
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno == ENOENT ? ReadOutcome::kMissing : failed(cannot_read(errno));
    // What was opened is what counts, should the path have changed since.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return failed(NotAFile(path, info.st_mode, kind, owner));
    }
    // Read to one byte past the limit: a file that grew is refused too.
    uint8_t chunk[kReadChunk];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int why = errno;
            close(fd);
            return failed(cannot_read(why));
        }
        if (n == 0) break;
        bytes->insert(bytes->end(), chunk, chunk + n);
        if (bytes->size() > kind.limit) {
            close(fd);
            return failed(TooLarge(path, kind, owner));
        }
    }
    close(fd);
    return ReadOutcome::kRead;
}

bool ReadInputFile(const std::string& path, const FileKind& kind, Bytes* bytes, std::string* error) {
    const ReadOutcome read = ReadWholeFile(path, kind, Owner::kUser, bytes, error);
    if (read == ReadOutcome::kMissing) *error = path + ": cannot read: " + std::strerror(ENOENT);
    return read == ReadOutcome::kRead;
}

bool ReplaceFile(const std::string& path, const void* bytes, size_t size, Owner owner, bool owner_only,
                 std::string* error) {
    const std::string folder_path = FolderOf(path);
    const int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        *error = CannotWrite(path, owner, errno);
        return false;
    }
    // A user's file that is replaced keeps its permissions; the new file is
    // made for its owner first, so that it is never open to more than that.
    struct stat old;
    const bool keeps_mode = owner == Owner::kUser && !owner_only && stat(path.c_str(), &old) == 0;
    const mode_t mode = owner_only || keeps_mode || owner == Owner::kProgram ? kOwnerFile : kAsUmaskAllows;
    std::string temporary;
    int failure = 0;
    std::string wrong;
    const int fd = MakeTemporary(folder, path, owner, mode, &temporary, &failure, &wrong);
    if (fd < 0) {
        close(folder);
        *error = wrong.empty() ? CannotWrite(path, owner, failure) : wrong;
        return false;
    }
    int why = keeps_mode && fchmod(fd, old.st_mode & kPermissions) != 0 ? errno : 0;
    if (why != 0) {
        close(fd);
    } else {
        why = WriteWholeAndClose(fd, bytes, size);
    }
    if (why == 0 && renameat(folder, temporary.c_str(), folder, NameOf(path).c_str()) != 0) why = errno;
    if (why == 0) {
        (void)fsync(folder);
    } else {
        unlinkat(folder, temporary.c_str(), 0);
        *error = CannotWrite(path, owner, why);
    }
    close(folder);
    return why == 0;
}

NewFileOutcome WriteNewFile(const std::string& path, const void* bytes, size_t size, bool owner_only,
                            std::string* why) {
    const int folder = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        *why = std::strerror(errno);
        return NewFileOutcome::kFailed;
    }
    std::string temporary;
    int failure = 0;
    const int fd =
        MakeTemporary(folder, path, Owner::kUser, owner_only ? kOwnerFile : kAsUmaskAllows, &temporary, &failure, why);
    if (fd < 0) {
        *why = std::strerror(failure);
        close(folder);
        return NewFileOutcome::kFailed;
    }
    /* Linked in under its name once whole: linking never replaces a file,
     * where renaming would, and never follows a link in the new name's
     * place. */
    failure = WriteWholeAndClose(fd, bytes, size);
    NewFileOutcome outcome = NewFileOutcome::kWritten;
    if (failure != 0) {
        *why = std::strerror(failure);
        outcome = NewFileOutcome::kFailed;
    } else if (linkat(folder, temporary.c_str(), folder, NameOf(path).c_str(), 0) != 0) {
        outcome = errno == EEXIST ? NewFileOutcome::kExists : NewFileOutcome::kFailed;
        *why = outcome == NewFileOutcome::kExists ? "there is a file of that name already" : std::strerror(errno);
    }
    unlinkat(folder, temporary.c_str(), 0);
    if (outcome == NewFileOutcome::kWritten) (void)fsync(folder);
    close(folder);
    return outcome;
}

}  // namespace cli
