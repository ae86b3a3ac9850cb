/*
 * Reads and writes whole files with POSIX calls, makes folders, and words the errors for paths of
 * the wrong kind. A read checks the path's kind with stat before opening it and with fstat after,
 * and reads to end of file. A write goes to a side file, which is fsynced before it takes its
 * name, and then the folder is synced so the new name lasts. ReplaceFile renames over an existing
 * file, while WriteNewFile links, so it never replaces one. Failures come back as sentences that
 * name the path, built by Reason and KindSentence.
 */
#include "tools/demo/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace demo {
namespace {

// The folder asked for is owner-only; the missing parents CreateFolder makes along the way get
// 0755.
constexpr mode_t kOwnerFolder = 0700;
constexpr mode_t kParentFolder = 0755;
constexpr mode_t kOwnerFile = 0600;
// The read buffer is 64 KiB and lives on the stack.
constexpr size_t kReadChunk = 64 * 1024;

std::string Reason(const std::string& doing, const std::string& path, int why) {
    return doing + " " + path + ": " + std::strerror(why);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/", and "x/y/z" gives "x/y".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Every byte written and flushed to the disk.
bool WriteAllAndFlush(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A write cut short by a signal is retried; a write of zero bytes counts as failure rather
        // than looping.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    // The data reaches the disk before the caller renames or links the file.
    return fsync(fd) == 0;
}

std::string KindSentence(const std::string& path, mode_t mode, bool folder_wanted, const std::string& what) {
    return path + " is " + KindInWords(mode) + "; it should be " + (folder_wanted ? "a folder" : "a file") + " (" +
           what + "): move it away";
}

}  // namespace

std::string KindInWords(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a file";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "neither a file nor a folder";
}

void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: a folder that will not open is skipped without error.
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

bool CreateFolder(const std::string& wanted, std::string* error) {
    std::string path = wanted;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The search starts at 1, so a leading slash never gives an empty parent: for "/a/b/c" the
    // parents "/a" and "/a/b" are made first, then "/a/b/c" with 0700.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), kParentFolder) != 0 && errno != EEXIST) {
            *error = Reason("cannot create", parent, errno);
            return false;
        }
    }
    struct stat info;
    // A folder that already exists counts as success; an existing path of another kind is reported
    // as ENOTDIR.
    if (mkdir(path.c_str(), kOwnerFolder) == 0 ||
        (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
        return true;
    }
    *error = Reason("cannot create", path, errno == EEXIST ? ENOTDIR : errno);
    return false;
}

std::string WrongKind(const std::string& path, bool folder_wanted, const std::string& what) {
    struct stat info;
    // A missing path is not of the wrong kind, so the result is empty; any other stat failure
    // gives a reason instead.
    if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? std::string() : Reason("cannot use", path, errno);
    if (folder_wanted ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) return {};
    return KindSentence(path, info.st_mode, folder_wanted, what);
}

ReadOutcome ReadWholeFile(const std::string& path, const std::string& what, Bytes* bytes, std::string* error) {
    bytes->clear();
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return ReadOutcome::kMissing;
        *error = Reason("cannot read", path, errno);
        return ReadOutcome::kFailed;
    }
    /* Looked at before it is opened: opening a device may do something,
     * and a named pipe would wait for a writer. */
    if (!S_ISREG(info.st_mode)) {
        *error = KindSentence(path, info.st_mode, false, what);
        return ReadOutcome::kFailed;
    }
    // O_NONBLOCK and O_NOCTTY keep the open from waiting or taking a terminal if the path is
    // swapped after the stat.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::kMissing;
        *error = Reason("cannot read", path, errno);
        return ReadOutcome::kFailed;
    }
    // What was opened is what counts, should the path have changed since.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = KindSentence(path, info.st_mode, false, what);
        close(fd);
        return ReadOutcome::kFailed;
    }
    uint8_t chunk[kReadChunk];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Reason("cannot read", path, errno);
            close(fd);
            // A failed read returns no partial contents.
            bytes->clear();
            return ReadOutcome::kFailed;
        }
        // Reads until end of file rather than trusting st_size, so a file that grows while it is
        // read is taken whole.
        if (n == 0) break;
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    close(fd);
    return ReadOutcome::kRead;
}

bool ReplaceFile(const std::string& path, const Bytes& bytes, std::string* error) {
    // A fixed side name: a leftover PATH.new is truncated by O_TRUNC and reused.
    const std::string aside = path + ".new";
    // Not blocking: a named pipe there fails at once instead of waiting.
    const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, kOwnerFile);
    if (fd < 0) {
        *error = Reason("cannot write", aside, errno);
        return false;
    }
    const bool flushed = WriteAllAndFlush(fd, bytes);
    close(fd);
    // Within one filesystem, rename replaces the target in one step; on failure the side file is
    // removed.
    if (!flushed || rename(aside.c_str(), path.c_str()) != 0) {
        *error = Reason("cannot write", path, errno);
        unlink(aside.c_str());
        return false;
    }
    // Syncs the folder so the rename survives a crash.
    SyncFolder(FolderOf(path));
    return true;
}

NewFileOutcome WriteNewFile(const std::string& path, const Bytes& bytes, std::string* why) {
    /* Written under a name of its own, then linked in: linking never
     * replaces a file, where renaming would. */
    std::string aside = path + ".XXXXXX";
    // mkstemp fills in the X's in place, which is why the string's buffer is passed; it creates
    // the file exclusively.
    const int fd = mkstemp(aside.data());  // made for the owner alone
    if (fd < 0) {
        *why = std::strerror(errno);
        return NewFileOutcome::kFailed;
    }
    const bool flushed = WriteAllAndFlush(fd, bytes);
    // Saved at once, because close may change errno.
    const int write_error = errno;
    close(fd);
    NewFileOutcome outcome = NewFileOutcome::kWritten;
    if (!flushed) {
        *why = std::strerror(write_error);
        outcome = NewFileOutcome::kFailed;
    } else if (link(aside.c_str(), path.c_str()) != 0) {
        // link fails with EEXIST when the name is taken, so an existing file is never touched.
        outcome = errno == EEXIST ? NewFileOutcome::kExists : NewFileOutcome::kFailed;
        *why = outcome == NewFileOutcome::kExists ? "there is a file of that name already" : std::strerror(errno);
    }
    // The side name is removed in every outcome; after a link the data stays under `path`.
    unlink(aside.c_str());
    if (outcome == NewFileOutcome::kWritten) SyncFolder(FolderOf(path));
    return outcome;
}

}  // namespace demo
