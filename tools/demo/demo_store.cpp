#include "tools/demo/demo_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bridge/bridge_protocol.h"
#include "enclave/sgx_device.h"
#include "tools/cli/folder_advice.h"
#include "tools/demo/interruption.h"
#include "tools/dump/host_key.h"
#include "tools/dump/tool_crypto.h"

namespace demo {
namespace {

constexpr char kTemplatesFolder[] = "templates";
constexpr char kTemplateSuffix[] = ".tpl";
constexpr char kNamedDataFile[] = "named-data.bin";
constexpr const char* kTouchesFile = state_file::kTouches;
constexpr char kLockFile[] = "lock";
constexpr char kNamedDataMagic[8] = {'Y', 'V', 'N', 'D', 'A', 'T', 'A', '1'};
constexpr size_t kMaxTemplateName = 32;
constexpr size_t kMostCountDigits = 10;  // UINT32_MAX has 10
constexpr mode_t kOwnerFile = 0600;

// The largest valid file of each kind the folder holds, in bytes: no file
// is read beyond it.
constexpr uint64_t kMachineSecretBytes = 32;
constexpr uint64_t kRelyingPartyKeyBytes = 32;
// The relying party's 32-byte key sealed: 592 bytes, a sealed blob's
// 560-byte header and the key; 4 KiB leaves room for any text the enclave
// may bind to it beside the key.
constexpr uint64_t kRelyingPartySealedBytes = 4096;
constexpr uint64_t kBridgeFlashBytes = uint64_t{FLASH_PAGE_COUNT} * FLASH_PAGE_SIZE;
constexpr uint64_t kTouchCounterBytes = kMostCountDigits + 1;  // 4294967295 and a line end
// The named data: the calibration values and marks, the POA_UUID, the dump
// certificate; about 13 KiB once the sensor is calibrated. 1 MiB is far
// beyond what the enclave keeps there.
constexpr uint64_t kNamedDataBytes = 1 << 20;
// A sealed template is never larger than the device's template buffer.
constexpr uint64_t kTemplateBytes = SEALED_TEMPLATE_TEXT_SIZE;

// Every path of the folder but the templates in it, with its kind, what it
// holds and the largest valid one, for the sentence that names one of the
// wrong kind and for reading it.
struct StatePath {
    const char* name;
    bool folder;
    const char* holds;
    uint64_t limit;
};
constexpr StatePath kStatePaths[] = {
    {kTemplatesFolder, true, "the sealed templates", 0},
    {state_file::kMachineSecret, false, "the simulated machine's secret", kMachineSecretBytes},
    {kNamedDataFile, false, "the device's named data", kNamedDataBytes},
    {state_file::kRelyingPartyKey, false, "the relying party's key", kRelyingPartyKeyBytes},
    {state_file::kRelyingPartySealed, false, "the relying party's key, sealed by the enclave",
     kRelyingPartySealedBytes},
    {state_file::kBridgeFlash, false, "the simulated bridge's flash", kBridgeFlashBytes},
    {state_file::kDumpToolKey, false, "the dump tool's key", dump_tool::kMaxKeyFileBytes},
    {kTouchesFile, false, "the touch counter", kTouchCounterBytes},
    {state_file::kProvisioning, false, "the fingerprint of the provisioned keys", kDigestMarkBytes},
    {kLockFile, false, "the lock of the state folder", 0},
    {state_file::kDemoTemplates, false, "the digests of the demonstration's templates", 0},
};

std::string TemplateFile(const std::string& name) {
    return std::string(kTemplatesFolder) + "/" + name + kTemplateSuffix;
}

std::string TemplateHolds(const std::string& name) { return "the sealed template of '" + name + "'"; }

cli::FileKind KindOf(const std::string& name) {
    for (const StatePath& path : kStatePaths) {
        if (name == path.name) return {path.holds, path.limit};
    }
    return {"a file of the state folder", 0};
}

std::string Holds(const std::string& name) { return KindOf(name).what; }

cli::FileKind TemplateKind(const std::string& name) { return {TemplateHolds(name), kTemplateBytes}; }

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

// The touch counter as it is written: a decimal number, and a line end
// after it when a person wrote it. Anything else (nothing, other bytes, a
// number past what a counter reaches) is no count.
bool CountIn(const Bytes& bytes, uint32_t* count) {
    size_t digits = bytes.size();
    if (digits > 0 && bytes[digits - 1] == '\n') --digits;
    if (digits == 0 || digits > kMostCountDigits) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return false;
        value = value * 10 + (bytes[i] - '0');
    }
    if (value >= UINT32_MAX) return false;  // the next touch must still be counted
    *count = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool ValidTemplateName(const std::string& name) {
    if (name.empty() || name.size() > kMaxTemplateName) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

StateStore::~StateStore() {
    if (lock_ >= 0) close(lock_);
}

bool StateStore::Missing() const {
    struct stat info;
    return stat(folder_.c_str(), &info) != 0 && errno == ENOENT;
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
    return WrongKinds();
}

std::string StateStore::WrongKinds() const {
    for (const StatePath& path : kStatePaths) {
        if (std::string wrong = cli::WrongKind(Path(path.name), path.folder, path.holds); !wrong.empty()) return wrong;
    }
    for (const std::string& name : TemplateNames()) {
        if (std::string wrong = cli::WrongKind(Path(TemplateFile(name)), false, TemplateHolds(name)); !wrong.empty()) {
            return wrong;
        }
    }
    return {};
}

bool StateStore::Lock(std::string* error) {
    if (lock_ >= 0) return true;
    /* Opened for reading: a lock needs no more, and a folder the user may
     * only read can still be listed under it. */
    const std::string path = Path(kLockFile);
    // Not blocking: a named pipe in its place must not hold the run up.
    // Never through a link: a link in its place is named as one.
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, kOwnerFile);
    if (fd < 0) {
        const int why = errno;
        *error = cli::WrongKind(path, false, Holds(kLockFile));
        if (error->empty()) *error = "cannot lock the state folder: cannot create " + path + ": " + std::strerror(why);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        *error = cli::WrongKind(path, false, Holds(kLockFile));
        if (error->empty()) *error = "cannot lock the state folder: " + path + " is not a file";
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
    if (!CreateFolder(folder_, error)) return false;
    *error = WrongKinds();
    return error->empty() && CreateFolder(Path(kTemplatesFolder), error);
}

ReadOutcome StateStore::Read(const std::string& name, Bytes* bytes, std::string* error) const {
    return cli::ReadWholeFile(Path(name), KindOf(name), cli::Owner::kProgram, bytes, error);
}

NewFileOutcome WriteNewFile(const std::string& path, const Bytes& bytes, std::string* why) {
    interruption::Writing writing;
    return cli::WriteNewFile(path, bytes, why);
}

bool StateStore::Write(const std::string& name, const Bytes& bytes, std::string* error) const {
    return Replace(name, Holds(name), bytes, error);
}

bool StateStore::Replace(const std::string& name, const std::string& holds, const Bytes& bytes,
                         std::string* error) const {
    interruption::Writing writing;
    const std::string path = Path(name);
    *error = cli::WrongKind(path, false, holds);
    if (!error->empty()) return false;
    if (cli::ReplaceFile(path, bytes, cli::Owner::kProgram, true, error)) return true;
    // A folder closed to writing is said as such, with what to do about it.
    const std::string folder = path.substr(0, path.rfind('/'));
    if (access(folder.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        const int why = errno;
        *error = "cannot write in the state folder " + folder_ + " (" + (folder == folder_ ? "" : folder + ": ") +
                 std::strerror(why) + "): " + cli::ClosedFolderAdvice(folder, why, "give --state");
    }
    return false;
}

bool StateStore::ReadNamedData(NamedData* data, std::string* error) const {
    data->clear();
    Bytes bytes;
    const ReadOutcome read = Read(kNamedDataFile, &bytes, error);
    if (read != ReadOutcome::kRead) return read == ReadOutcome::kMissing;  // missing: nothing stored yet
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

uint32_t StateStore::TouchesMade(bool* damaged) const {
    Bytes bytes;
    std::string unused;
    uint32_t made = 0;
    const ReadOutcome read = Read(kTouchesFile, &bytes, &unused);
    // A counter too large to be one holds no count, as other bytes that are
    // no count: it is damaged, not a reason to stop (anything else that
    // cannot be read is named when the touch is counted).
    struct stat info;
    const bool too_large = read == ReadOutcome::kFailed && lstat(Path(kTouchesFile).c_str(), &info) == 0 &&
                           S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kTouchCounterBytes;
    const bool counted = read == ReadOutcome::kRead ? CountIn(bytes, &made) : !too_large;
    if (damaged != nullptr) *damaged = !counted;
    return made;
}

std::string StateStore::DamagedTouchCounter() const {
    return Path(kTouchesFile) + " is damaged (it should hold the number of touches made so far)";
}

bool StateStore::SetTouchesMade(uint32_t made, std::string* error) const {
    const std::string text = std::to_string(made);
    return Write(kTouchesFile, Bytes(text.begin(), text.end()), error);
}

bool StateStore::NextTouch(uint32_t* touch, std::string* error) {
    Bytes bytes;
    const ReadOutcome read = Read(kTouchesFile, &bytes, error);
    if (read == ReadOutcome::kFailed) return false;
    *touch = 0;
    if (read == ReadOutcome::kRead && !CountIn(bytes, touch)) {
        *error = DamagedTouchCounter();
        return false;
    }
    return SetTouchesMade(*touch + 1, error);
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

std::string StateStore::TemplatePath(const std::string& name) const { return Path(TemplateFile(name)); }

bool StateStore::HasTemplate(const std::string& name) const {
    struct stat info;
    return ValidTemplateName(name) && lstat(Path(TemplateFile(name)).c_str(), &info) == 0;
}

ReadOutcome StateStore::ReadTemplate(const std::string& name, Bytes* sealed, std::string* error) const {
    if (!ValidTemplateName(name)) return ReadOutcome::kMissing;
    return cli::ReadWholeFile(Path(TemplateFile(name)), TemplateKind(name), cli::Owner::kProgram, sealed, error);
}

bool StateStore::WriteTemplate(const std::string& name, const Bytes& sealed, std::string* error) {
    if (!ValidTemplateName(name)) {
        *error = "a finger's name is 1 to 32 letters, digits, '-' or '_'";
        return false;
    }
    // The template is listed before it is there: a kill between the two
    // leaves a line for a template never stored, never the converse.
    interruption::Writing writing;
    if (!template_mark_.empty()) {
        const std::string digest = dump_tool::Hex(dump_tool::Sha256(sealed.data(), sealed.size()));
        const std::string marked = marked_ + digest + "  " + TemplateFile(name) + "\n";
        if (!Write(template_mark_, Bytes(marked.begin(), marked.end()), error)) return false;
        marked_ = marked;
    }
    return Replace(TemplateFile(name), TemplateHolds(name), sealed, error);
}

bool StateStore::DeleteTemplate(const std::string& name, std::string* error) const {
    const std::string path = Path(TemplateFile(name));
    if (!ValidTemplateName(name)) {
        *error = "no enrolled finger named '" + name + "'";
        return false;
    }
    interruption::Writing writing;
    if (unlink(path.c_str()) != 0) {
        *error = errno == ENOENT ? "no enrolled finger named '" + name + "'"
                                 : "cannot delete " + path + ": " + std::strerror(errno);
        return false;
    }
    cli::SyncFolder(Path(kTemplatesFolder));
    return true;
}

}  // namespace demo
