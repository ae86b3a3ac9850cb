#include "tools/demo/demo_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace demo {
namespace {

constexpr char kTemplatesFolder[] = "templates";
constexpr char kTemplateSuffix[] = ".tpl";
constexpr char kNamedDataFile[] = "named-data.bin";
constexpr char kTouchesFile[] = "touches";
constexpr char kLockFile[] = "lock";
constexpr char kNamedDataMagic[8] = {'Y', 'V', 'N', 'D', 'A', 'T', 'A', '1'};
constexpr size_t kMaxTemplateName = 32;

void PutU32(Bytes* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool TakeU32(const Bytes& in, size_t* at, uint32_t* value) {
    if (in.size() - *at < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) *value |= uint32_t{in[*at + i]} << (8 * i);
    *at += 4;
    return true;
}

bool SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Written aside, flushed to the disk, renamed over the old file.
bool AtomicWrite(const std::string& folder, const std::string& path, const Bytes& bytes, std::string* error) {
    const std::string aside = path + ".new";
    const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        *error = "cannot write " + aside + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool flushed = done == bytes.size() && fsync(fd) == 0;
    close(fd);
    if (!flushed || rename(aside.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(aside.c_str());
        return false;
    }
    SyncFolder(folder);
    return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const Bytes& bytes, std::string* error) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return AtomicWrite(folder, path, bytes, error);
}

bool CreateFolder(const std::string& wanted, std::string* error) {
    /* Missing parents are made as `mkdir -p` makes them; the folder itself
     * is the user's alone, since it holds keys. */
    std::string path = wanted;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot create " + parent + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat info;
    if (mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
        return true;
    }
    *error = "cannot create " + path + ": " + std::strerror(errno == EEXIST ? ENOTDIR : errno);
    return false;
}

bool ValidTemplateName(const std::string& name) {
    if (name.empty() || name.size() > kMaxTemplateName) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

StateStore::~StateStore() {
    if (lock_ >= 0) close(lock_);
}

bool StateStore::Exists() const {
    struct stat info;
    return stat(folder_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string StateStore::Problem() const {
    struct stat info;
    if (stat(folder_.c_str(), &info) != 0) {
        if (errno == ENOENT) return "no state folder at " + folder_ + " (nothing enrolled yet)";
        return "cannot use the state folder " + folder_ + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) return folder_ + " is a file, not a state folder: give --state a folder";
    if (access(folder_.c_str(), R_OK | X_OK) != 0) {
        return "cannot read the state folder " + folder_ + ": " + std::strerror(errno);
    }
    return {};
}

bool StateStore::Lock(std::string* error) {
    if (lock_ >= 0) return true;
    /* Opened for reading: a lock needs no more, and a folder the user may
     * only read can still be listed under it. */
    const std::string path = Path(kLockFile);
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot lock the state folder: cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        close(fd);
        *error = why == EWOULDBLOCK
                     ? "another yv-demo run is using the state folder " + folder_ + " (it holds " + path +
                           "); try again when that run has finished"
                     : "cannot lock " + path + ": " + std::strerror(why);
        return false;
    }
    lock_ = fd;
    return true;
}

bool StateStore::Create(std::string* error) const {
    return CreateFolder(folder_, error) && CreateFolder(Path(kTemplatesFolder), error);
}

bool StateStore::Read(const std::string& name, Bytes* bytes) const {
    std::ifstream file(Path(name), std::ios::binary);
    if (!file) return false;
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

std::string StateStore::Unreadable(const std::string& name) const {
    const int fd = open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return {};
    }
    return errno == ENOENT ? std::string() : "cannot read " + Path(name) + ": " + std::strerror(errno);
}

bool StateStore::Write(const std::string& name, const Bytes& bytes, std::string* error) const {
    return AtomicWrite(folder_, Path(name), bytes, error);
}

bool StateStore::ReadNamedData(NamedData* data, std::string* error) const {
    data->clear();
    Bytes bytes;
    if (!Read(kNamedDataFile, &bytes)) {
        *error = Unreadable(kNamedDataFile);
        return error->empty();  // nothing stored yet
    }
    const auto damaged = [&] {
        *error = Path(kNamedDataFile) + " is damaged; move it away to start afresh";
        return false;
    };
    if (bytes.size() < sizeof kNamedDataMagic ||
        std::memcmp(bytes.data(), kNamedDataMagic, sizeof kNamedDataMagic) != 0) {
        return damaged();
    }
    size_t at = sizeof kNamedDataMagic;
    uint32_t count = 0;
    if (!TakeU32(bytes, &at, &count)) return damaged();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name_units = 0;
        uint32_t value_size = 0;
        if (!TakeU32(bytes, &at, &name_units) || (bytes.size() - at) / 2 < name_units) return damaged();
        std::u16string name(name_units, u'\0');
        for (uint32_t u = 0; u < name_units; ++u) {
            name[u] = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
            at += 2;
        }
        if (!TakeU32(bytes, &at, &value_size) || bytes.size() - at < value_size) return damaged();
        data->emplace_back(name, Bytes(bytes.begin() + at, bytes.begin() + at + value_size));
        at += value_size;
    }
    return at == bytes.size() ? true : damaged();
}

bool StateStore::WriteNamedData(const NamedData& data, std::string* error) const {
    Bytes bytes(kNamedDataMagic, kNamedDataMagic + sizeof kNamedDataMagic);
    PutU32(&bytes, static_cast<uint32_t>(data.size()));
    for (const auto& [name, value] : data) {
        PutU32(&bytes, static_cast<uint32_t>(name.size()));
        for (char16_t unit : name) {
            bytes.push_back(static_cast<uint8_t>(unit));
            bytes.push_back(static_cast<uint8_t>(unit >> 8));
        }
        PutU32(&bytes, static_cast<uint32_t>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
    }
    return Write(kNamedDataFile, bytes, error);
}

uint32_t StateStore::NextTouch() {
    Bytes bytes;
    uint32_t touch = 0;
    if (Read(kTouchesFile, &bytes)) touch = static_cast<uint32_t>(std::strtoul(std::string(bytes.begin(), bytes.end()).c_str(), nullptr, 10));
    const std::string next = std::to_string(touch + 1);
    std::string ignored;
    Write(kTouchesFile, Bytes(next.begin(), next.end()), &ignored);
    return touch;
}

std::vector<std::string> StateStore::TemplateNames() const {
    std::vector<std::string> names;
    DIR* dir = opendir(Path(kTemplatesFolder).c_str());
    if (dir == nullptr) return names;
    const size_t suffix = std::strlen(kTemplateSuffix);
    while (const dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kTemplateSuffix) != 0) continue;
        const std::string name = file.substr(0, file.size() - suffix);
        if (ValidTemplateName(name)) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool StateStore::HasTemplate(const std::string& name) const {
    struct stat info;
    return ValidTemplateName(name) &&
           lstat(Path(std::string(kTemplatesFolder) + "/" + name + kTemplateSuffix).c_str(), &info) == 0;
}

bool StateStore::ReadTemplate(const std::string& name, Bytes* sealed) const {
    return ValidTemplateName(name) && Read(std::string(kTemplatesFolder) + "/" + name + kTemplateSuffix, sealed);
}

bool StateStore::WriteTemplate(const std::string& name, const Bytes& sealed, std::string* error) const {
    if (!ValidTemplateName(name)) {
        *error = "a finger's name is 1 to 32 letters, digits, '-' or '_'";
        return false;
    }
    return AtomicWrite(Path(kTemplatesFolder), Path(std::string(kTemplatesFolder) + "/" + name + kTemplateSuffix),
                       sealed, error);
}

bool StateStore::DeleteTemplate(const std::string& name, std::string* error) const {
    const std::string path = Path(std::string(kTemplatesFolder) + "/" + name + kTemplateSuffix);
    if (!ValidTemplateName(name)) {
        *error = "no enrolled finger named '" + name + "'";
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        *error = errno == ENOENT ? "no enrolled finger named '" + name + "'"
                                 : "cannot delete " + path + ": " + std::strerror(errno);
        return false;
    }
    SyncFolder(Path(kTemplatesFolder));
    return true;
}

}  // namespace demo
