#include "tools/demo/demo_session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iterator>
#include <random>

#include "platform/sgx_key.h"
#include "sim/fingers/synthetic_finger.h"
#include "sim/image_file.h"
#include "sim/outside_settings.h"
#include "sim/picture.h"
#include "sim/relying_party.h"
#include "tools/demo/dump_authorisation.h"
#include "tools/demo/interruption.h"
#include "tools/demo/output_folders.h"
#include "tools/demo/template_name.h"
#include "tools/dump/tool_crypto.h"

namespace demo {
namespace {

// In the dump-files folder, beside the records (NNN-KIND-touchN.dump) and
// a copy of the tool's key (dump-tool.key).
constexpr char kDumpRequestFile[] = "request.bin";
constexpr char kDumpAcceptFile[] = "accept.bin";

constexpr size_t kMachineSecretSize = 32;
constexpr size_t kRelyingPartyKeySize = 32;
constexpr size_t kSecureIdSize = 32;
constexpr size_t kAuthValueSize = 32;
constexpr uint32_t kDumpToolKeyBits = 2048;
constexpr uint32_t kDumpGetImage = 0x01000000;
constexpr uint32_t kCaptureTimeoutMs = 3000;
constexpr uint32_t kPictureScale = 4;  // each capture enlarged by whole pixels

constexpr uint32_t kPurposeVerify = 2;
constexpr uint32_t kPurposeEnroll = 3;
constexpr uint32_t kCaptureTaken = 1;
constexpr uint32_t kAcceptTaken = 0;
constexpr uint32_t kAcceptPoorQuality = 6;
constexpr int32_t kEnrollCounted = 1;
constexpr int32_t kEnrollComplete = 2;
constexpr int32_t kEnrollRedundantCounted = 4;
constexpr uint32_t kVerifyMatch = 0;
constexpr uint32_t kVerifyNoMatch = 104;
constexpr uint32_t kDuplicateFound = 101;
constexpr uint32_t kNoDuplicate = 104;
constexpr uint32_t kSensorInfoSize = 96;
constexpr uint32_t kMostTouches = 64;  // an enrolment that needs more is given up

// Why a capture gave no image, in the few words a tile has room for.
struct CaptureFailure {
    uint32_t result;
    const char* words;
};
constexpr CaptureFailure kCaptureFailures[] = {
    {2, "capture failed"},
    {3, "capture timed out"},
    {15, "capture aborted"},
    {99, "boot-scan image refused"},
};

// Why an enrolled template was not compared: the enclave could not unseal
// it, or unsealed it and the algorithm could not read what was inside
// (its records are enciphered with provisioned keys).
constexpr char kNotUnsealed[] = "it is damaged, or sealed on another machine";
constexpr char kNotReadable[] =
    "it does not read with this build's keys: made by a build with other provisioned keys, or damaged";

Bytes RandomBytes(size_t n) {
    std::random_device source;
    Bytes bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(source());
    return bytes;
}

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string Plural(uint32_t count, const std::string& one, const std::string& more) {
    return std::to_string(count) + " " + (count == 1 ? one : more);
}

// A provisioning mark of the form this build writes (hexadecimal and a
// line end), whatever build wrote it.
bool LooksLikeMark(const Bytes& bytes, size_t size) {
    if (bytes.size() != size || bytes.back() != '\n') return false;
    return std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t c) { return std::isxdigit(c) != 0; });
}

// The mark of the provisioned keys this build was made with, as a state
// folder keeps it: SHA-256 of the public halves of the outside record's
// key pairs, which a fresh provisioning pair changes and which give
// nothing secret away.
Bytes ProvisioningMark() {
    const outside_settings& keys = outside_provisioned();
    Bytes publics;
    const auto add = [&publics](const auto& key) { publics.insert(publics.end(), std::begin(key), std::end(key)); };
    add(keys.request_signing_public_key);
    add(keys.dump_auth_public_key_1);
    add(keys.dump_auth_public_key_2);
    const std::string text = dump_tool::Hex(dump_tool::Sha256(publics.data(), publics.size())) + "\n";
    return Bytes(text.begin(), text.end());
}

std::string NoImage(bool called, uint32_t result) {
    if (!called) return "device call failed";
    if (result == kCaptureTaken) return {};
    for (const CaptureFailure& failure : kCaptureFailures) {
        if (failure.result == result) return failure.words;
    }
    return "capture result " + std::to_string(result);
}

// What came of an enrolment touch, in a few words.
std::string EnrollOutcome(const EnrollStep& step) {
    if (!step.captured) return "no image";
    if (step.accept == static_cast<int32_t>(kAcceptPoorQuality)) return "poor image";
    if (step.accept != 0) return "no features";
    switch (step.update) {
        case kEnrollCounted:
        case kEnrollComplete:
        case kEnrollRedundantCounted: return "taken";
        default: return "refused";
    }
}

// A touch the enrolment counted although it lay on an earlier one, almost
// the same part of the finger: it adds little to the template.
std::string EnrollDetail(const EnrollStep& step) {
    return step.update == kEnrollRedundantCounted ? "much like an earlier touch" : "";
}

bool Refused(const sim::EcallResult& r, const char* what, std::string* error) {
    if (r.status != SGX_SUCCESS) {
        *error = std::string("the enclave call to ") + what + " failed (status " + Hex32(r.status) + ")";
    } else {
        *error = std::string("the device refused to ") + what;
    }
    return false;
}

sim::BridgeOptions BridgeFirmware(uint16_t version) {
    sim::BridgeOptions options;
    options.firmware_version = version;
    return options;
}

// The name a compared template stands for: its file's, or the one it was
// enrolled under where the two differ.
std::string EnrolledAs(const std::string& file, const MisnamedTemplate& misnamed) {
    return misnamed.path.empty() ? file : ShownName(misnamed.enrolled);
}

}  // namespace

std::string MisnamedSentence(const MisnamedTemplate& misnamed) {
    return misnamed.path + " holds a template enrolled under another name, '" + ShownName(misnamed.enrolled) +
           "': a copied or renamed file";
}

bool ReadSensorInformation(sim::EnclaveClient& enclave, sim::SimHost& host, SensorInformation* info,
                           std::string* error) {
    uint64_t address = 0;
    const sim::EcallResult r = enclave.DeviceInfo(&address);
    if (!r.ok() || address == 0) return Refused(r, "describe the sensor", error);
    const uint8_t* record = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, record + at, 4);
        return v;
    };
    if (u32(0) != kSensorInfoSize) {
        host.Free(address);
        *error = "the sensor information record has an unknown size";
        return false;
    }
    info->name.clear();
    for (size_t at = 12; at < 76 && (record[at] | record[at + 1]) != 0; at += 2) {
        info->name += static_cast<char>(record[at]);
    }
    info->width = u32(76);
    info->height = u32(80);
    info->template_room = u32(92);
    host.Free(address);  // the host owns the record
    return true;
}

bool TimedLink::Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length, uint32_t timeout_ms,
                      uint32_t* transferred) {
    host_->AdvanceClock(1 + length / 1000);
    const bool done = bridge_->Write(device, pipe, data, length, timeout_ms, transferred);
    if (done) bytes_ += length;
    return done;
}

bool TimedLink::Read(uint64_t device, uint32_t pipe, uint8_t* data, uint32_t length, uint32_t timeout_ms,
                     uint32_t* transferred) {
    host_->AdvanceClock(1 + length / 1000);
    const bool done = bridge_->Read(device, pipe, data, length, timeout_ms, transferred);
    if (done && transferred != nullptr) bytes_ += std::min(*transferred, length);
    return done;
}

CostMark CostMark::Now(const sim::EnclaveClient& enclave, const TimedLink& link) {
    return {enclave.EcallCpuNanoseconds(), sim::SimHost::OcallCpuNanoseconds(), link.bytes()};
}

VerificationCost CostMark::Since(const CostMark& start) const {
    VerificationCost cost;
    cost.enclave_ms = static_cast<double>((ecall_ns - start.ecall_ns) - (ocall_ns - start.ocall_ns)) / 1e6;
    cost.usb_bytes = usb_bytes - start.usb_bytes;
    return cost;
}

Session::Session(StateStore* store, SessionOptions options)
    : store_(store),
      options_(std::move(options)),
      bridge_(BridgeFirmware(kFirmwareVersion), &sensor_),
      link_(&host_, &bridge_) {
    // The simulated clock starts at the wall clock and moves with every
    // read and every transfer, so timeouts come after as many frames as on
    // a real device, however fast this machine is.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    host_.DriveClock(static_cast<uint64_t>(now.count()), 1);
    host_.SetTransport(&link_);
}

Session::~Session() {
    if (open_) {
        std::string ignored;
        Close(&ignored);
    }
    host_.SetTransport(nullptr);
}

Provisioning ReadProvisioning(const StateStore& store, std::string* error) {
    const Bytes ours = ProvisioningMark();
    Bytes stored;
    const ReadOutcome read = store.Read(state_file::kProvisioning, &stored, error);
    if (read == ReadOutcome::kFailed) return Provisioning::kFailed;
    if (read == ReadOutcome::kMissing) return Provisioning::kUnmarked;
    if (stored == ours) return Provisioning::kOurs;
    if (!LooksLikeMark(stored, ours.size())) {
        *error = store.Path(state_file::kProvisioning) +
                 " is damaged (it should hold the fingerprint of the provisioned keys that made the folder)";
        return Provisioning::kDamaged;
    }
    *error = store.folder() + " was made by a build with other provisioned keys (its " + state_file::kProvisioning +
             " is not this build's): the templates sealed there do not open with this build's keys; use it with "
             "the build that made it, or give --state a folder of its own";
    return Provisioning::kOther;
}

bool Session::CheckProvisioning(std::string* error) {
    switch (ReadProvisioning(*store_, error)) {
        case Provisioning::kOurs: return true;
        case Provisioning::kOther:
        case Provisioning::kFailed: return false;
        case Provisioning::kDamaged:
            // What made the folder cannot be told: it is taken as this build's,
            // and a template another build sealed is said as such when compared.
            Note(*error + ": the folder is marked as this build's; a template of another build's keys is said as "
                 "not readable when it is compared");
            break;
        case Provisioning::kUnmarked: break;  // a new folder, or one from before folders were marked
    }
    return store_->Write(state_file::kProvisioning, ProvisioningMark(), error);
}

bool Session::CheckTouchCounter(std::string* error) {
    bool damaged = false;
    store_->TouchesMade(&damaged);
    if (!damaged) return true;
    if (!store_->SetTouchesMade(0, error)) return false;
    Note(store_->DamagedTouchCounter() + ": the count was reset to 0, so touch numbers start again from 1; a run "
         "with --pictures on this state folder's pictures folder goes on past the touches pictured there");
    return true;
}

bool Session::LoadMachine(std::string* error) {
    // The simulated processor's secret: sealed templates made in an earlier
    // run unseal only on the same "machine".
    const std::string secret_path = store_->Path(state_file::kMachineSecret);
    Bytes secret;
    const ReadOutcome read = store_->Read(state_file::kMachineSecret, &secret, error);
    if (read == ReadOutcome::kFailed) return false;
    if (read == ReadOutcome::kMissing) {
        Bytes sealed_key;
        std::string unused;
        const bool sealed_before =
            !store_->TemplateNames().empty() ||
            store_->Read(state_file::kRelyingPartySealed, &sealed_key, &unused) == ReadOutcome::kRead;
        secret = RandomBytes(kMachineSecretSize);
        if (!store_->Write(state_file::kMachineSecret, secret, error)) return false;
        if (sealed_before) {
            Note(secret_path + " was missing: a new machine secret was made, and what was sealed under the old one "
                 "(the templates) cannot be opened with it; put the old file back to open them again");
        }
    }
    if (secret.size() != kMachineSecretSize) {
        *error = secret_path + " is damaged (a machine secret is " + std::to_string(kMachineSecretSize) +
                 " bytes): put back a good copy, or move it away to start with a new secret, under which the "
                 "templates sealed so far cannot be opened";
        return false;
    }
    sgx_sim_set_platform_secret(secret.data());

    NamedData data;
    if (!store_->ReadNamedData(&data, error)) return false;
    for (auto& [name, value] : data) host_.SetData(kDevice, name, std::move(value));
    Bytes flash;
    const ReadOutcome flash_read = store_->Read(state_file::kBridgeFlash, &flash, error);
    if (flash_read == ReadOutcome::kFailed) return false;
    // A flash of another size is not this bridge's: it starts erased.
    if (flash_read == ReadOutcome::kRead && flash.size() == bridge_.flash().size()) bridge_.flash() = flash;
    if (flash_read == ReadOutcome::kRead && flash.size() != bridge_.flash().size()) {
        Note(store_->Path(state_file::kBridgeFlash) + " is damaged (the simulated bridge's flash is " +
             std::to_string(bridge_.flash().size()) + " bytes, and it holds " + std::to_string(flash.size()) +
             "): the bridge starts with an erased flash, as a new bridge does");
    }
    return true;
}

bool Session::Save(std::string* error) {
    NamedData data;
    for (auto& entry : host_.AllData(kDevice)) {
        // Dump records are the tool's to read, not the host's to keep.
        if (entry.first.rfind(u"\033:DUMP:FILE:", 0) == 0) continue;
        data.push_back(std::move(entry));
    }
    return store_->WriteNamedData(data, error) && store_->Write(state_file::kBridgeFlash, bridge_.flash(), error);
}

bool Session::Open(bool* calibrated_now, std::string* error) {
    *calibrated_now = false;
    if (!outside_settings_load()) {
        *error = "the outside provisioning record is damaged";
        return false;
    }
    if (!store_->Create(error) || !CheckProvisioning(error) || !LoadMachine(error) || !CheckTouchCounter(error)) {
        return false;
    }
    const sim::EcallResult created = enclave_.DeviceCreate(kFirmwareVersion, kDevice);
    if (!created.ok()) return Refused(created, "create the device", error);
    open_ = true;
    uint32_t calibrated = 0;
    const sim::EcallResult init = enclave_.InitDevice(&calibrated);
    if (!init.ok()) return Refused(init, "initialise (is the bridge connected?)", error);
    if (calibrated == 0) {
        if (!Calibrate(error)) return false;
        *calibrated_now = true;
    }
    SensorInformation info;
    if (!Info(&info, error)) return false;
    template_room_ = info.template_room;
    if ((!options_.pictures.empty() || !options_.dump_files.empty()) && !StartDumps(error)) return false;
    return Save(error);
}

bool Session::Close(std::string* error) {
    if (!open_) return true;
    open_ = false;
    const bool saved = Save(error);
    (void)enclave_.FinalizeDevice();
    (void)enclave_.DeviceDestroy();
    return saved;
}

bool Session::Calibrate(std::string* error) {
    uint32_t calibrated = 0;
    const sim::EcallResult r = enclave_.Calibration(&calibrated);
    if (!r.ok() || calibrated != 1) return Refused(r, "calibrate the sensor", error);
    return Save(error);
}

bool Session::Reset(std::string* error) {
    const sim::EcallResult r = enclave_.ResetDevice();
    if (!r.ok()) return Refused(r, "reset the bridge", error);
    // A reset bridge starts over: bring the device up again.
    (void)enclave_.FinalizeDevice();
    uint32_t calibrated = 0;
    const sim::EcallResult init = enclave_.InitDevice(&calibrated);
    if (!init.ok()) return Refused(init, "initialise after the reset", error);
    return true;
}

bool Session::Info(SensorInformation* info, std::string* error) {
    return ReadSensorInformation(enclave_, host_, info, error);
}

void Session::Note(const std::string& text) const {
    if (options_.note) options_.note(text);
}

void Session::NotWritten(const std::string& error) {
    ++files_not_written_;
    Note(error);
}

bool Session::WriteOutputFile(const std::string& path, const Bytes& bytes, const std::string& what) {
    std::string why;
    if (WriteNewFile(path, bytes, &why) == NewFileOutcome::kWritten) return true;
    NotWritten("cannot write " + (what.empty() ? "" : what + " ") + path + ": " + why);
    return false;
}

bool Session::LoadToolKey(Bytes* file, std::string* error) {
    tool_key_ = std::make_unique<dump_tool::HostKey>();
    const std::string path = store_->Path(state_file::kDumpToolKey);
    ReadOutcome read = store_->Read(state_file::kDumpToolKey, file, error);
    if (read == ReadOutcome::kMissing) {
        if (!tool_key_->Generate(kDumpToolKeyBits, error)) return false;
        interruption::Writing writing;
        if (!tool_key_->Save(path, error)) return false;
        read = store_->Read(state_file::kDumpToolKey, file, error);
        if (read == ReadOutcome::kRead) return true;
        if (read == ReadOutcome::kMissing) *error = "cannot read " + path + " back";
        return false;
    }
    if (read == ReadOutcome::kFailed) return false;
    if (!tool_key_->Parse(*file, path, error)) {
        *error = "the dump tool's key is damaged (" + *error + "): move " + path + " away, and a new key is made "
                 "(the dump records kept so far open with the old one alone)";
        return false;
    }
    return true;
}

bool Session::ClaimDumpFolder(const Bytes& key_file, std::string* error) {
    // The copy of the tool's key claims the folder, and is never written
    // over: a folder that holds another key's records is left alone.
    const std::string copy = options_.dump_files + "/" + state_file::kDumpToolKey;
    std::string why;
    switch (WriteNewFile(copy, key_file, &why)) {
        case NewFileOutcome::kWritten: ++dump_files_kept_.exchange_files; return true;
        case NewFileOutcome::kFailed: NotWritten("cannot write " + copy + ": " + why); return true;
        case NewFileOutcome::kExists: break;
    }
    Bytes there;
    const ReadOutcome read = cli::ReadWholeFile(copy, kDumpKeyCopyKind, cli::Owner::kProgram, &there, error);
    if (read == ReadOutcome::kFailed) return false;
    if (read == ReadOutcome::kRead && there == key_file) {
        dump_files_kept_.earlier_exchange = true;
        return true;
    }
    *error = ForeignDumpFiles(options_.dump_files, store_->folder());
    return false;
}

bool Session::ClaimPicturesFolder(std::string* error) {
    // A picture's name carries its touch number, and the touch numbers of
    // one state folder never repeat: the folder is marked as this state
    // folder's, and an unmarked one whose pictures are numbered beyond
    // this folder's touches is another's (this run's would take their names).
    const Bytes mark = PicturesMark(*tool_key_);
    const uint32_t made = store_->TouchesMade();
    bool marked = false;
    uint32_t last = 0;
    *error = PicturesFolderProblem(options_.pictures, mark, store_->folder(), made, &marked, &last);
    if (!error->empty()) return false;
    if (!marked) {
        const std::string path = options_.pictures + "/" + kPicturesMarkFile;
        std::string why;
        if (WriteNewFile(path, mark, &why) == NewFileOutcome::kFailed) NotWritten("cannot write " + path + ": " + why);
        return true;
    }
    if (last <= made) return true;
    // This folder's own pictures, beyond its counter (reset, damaged or
    // put back from an older copy): the count goes on past them.
    if (!store_->SetTouchesMade(last, error)) return false;
    Note(store_->Path(state_file::kTouches) + " counts " + Plural(made, "touch", "touches") + ", and " +
         options_.pictures + " holds this state folder's pictures up to touch " + std::to_string(last) +
         ": the count goes on from touch " + std::to_string(last) + ", so that no picture takes the name of another");
    return true;
}

bool Session::StartDumps(std::string* error) {
    Bytes key_file;
    if (!LoadToolKey(&key_file, error)) return false;
    if (!options_.pictures.empty() && (!CreateFolder(options_.pictures, error) || !ClaimPicturesFolder(error))) {
        return false;
    }
    if (!options_.dump_files.empty() && !CreateFolder(options_.dump_files, error)) return false;
    if (!options_.dump_files.empty() && !ClaimDumpFolder(key_file, error)) return false;
    DumpExchange exchange;
    if (!AuthoriseDumps(host_, enclave_, kDevice, *tool_key_, kDumpGetImage, error, &exchange)) return false;
    if (options_.dump_files.empty()) return true;
    // Everything yv-dump needs to replay the tool's side: the request and
    // the accept answering it, beside the tool's key. A folder that holds
    // the exchange of an earlier run for the same key keeps it: the records
    // of both runs open with that key.
    for (const auto& [name, bytes] : {std::pair{kDumpRequestFile, &exchange.request},
                                      std::pair{kDumpAcceptFile, &exchange.accept}}) {
        const std::string path = options_.dump_files + "/" + name;
        std::string why;
        const NewFileOutcome written = WriteNewFile(path, *bytes, &why);
        if (written == NewFileOutcome::kWritten) {
            ++dump_files_kept_.exchange_files;
        } else if (written == NewFileOutcome::kFailed || !dump_files_kept_.earlier_exchange) {
            NotWritten("cannot write " + path + ": " + why);
        }
    }
    return true;
}

std::string Session::SavePicture(uint32_t touch, const char* kind, SheetTouch* entry) {
    std::string error;
    Bytes record;
    sim::GrayImage image;
    const bool read = TakeDumpedImage(host_, kDevice, u"GetImage", *tool_key_, &image, &error, &record);
    if (record.empty()) {
        entry->no_picture = "no image dump";
        return {};
    }
    char base[64];
    std::snprintf(base, sizeof base, "%03u-%s-touch%u", ++images_taken_, kind, touch + 1);
    if (!options_.dump_files.empty() &&
        WriteOutputFile(options_.dump_files + "/" + base + ".dump", record, "the image-dump record")) {
        ++dump_files_kept_.records;
    }
    if (!read) {
        entry->no_picture = "image dump unreadable";
        Note("the image dump of touch " + std::to_string(touch + 1) + " could not be read: " + error);
        return {};
    }
    entry->image = std::move(image);
    entry->no_picture.clear();
    if (options_.pictures.empty()) return {};
    const std::string path = options_.pictures + "/" + base + ".png";
    Bytes png;
    std::string why;
    if (!sim::EncodePng(sim::Enlarge(entry->image, kPictureScale), &png, &why)) {
        NotWritten("cannot write the picture " + path + ": " + why);
        return {};
    }
    return WriteOutputFile(path, png, "the picture") ? path : std::string();
}

void Session::NoteOutcome(const std::string& outcome, bool good, const std::string& detail) {
    if (tool_key_ == nullptr || sheet_.empty()) return;
    sheet_.back().outcome = outcome;
    sheet_.back().good = good;
    sheet_.back().detail = detail;
}

std::string Session::WriteContactSheet() {
    if (tool_key_ == nullptr || options_.pictures.empty() || sheet_.size() < kFewestTouchesOnASheet) return {};
    const std::string path = options_.pictures + "/" + ContactSheetName(sheet_);
    Bytes png;
    std::string why;
    if (!sim::EncodePng(DrawContactSheet(sheet_), &png, &why)) {
        NotWritten("cannot write the contact sheet " + path + ": " + why);
        return {};
    }
    return WriteOutputFile(path, png, "the contact sheet") ? path : std::string();
}

std::string Session::Capture(uint32_t purpose, const char* kind, uint64_t finger, uint32_t touch,
                             std::string* picture) {
    sensor_.PlaceFinger(sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(finger), touch));
    uint32_t quality = 0;
    uint32_t result = 0;
    const bool called = enclave_.GetImage(purpose, &quality, kCaptureTimeoutMs, &result).ok();
    const std::string no_image = NoImage(called, result);
    if (tool_key_ != nullptr) {
        // Every touch has its place on the sheet, with or without an image.
        SheetTouch entry;
        entry.touch = touch + 1;
        entry.caption = std::string(kind) + " " + std::to_string(touch + 1);
        entry.finger = finger;
        entry.no_picture = no_image;
        sheet_.push_back(std::move(entry));
        if (no_image.empty()) *picture = SavePicture(touch, kind, &sheet_.back());
    }
    return no_image;
}

void Session::Lift() {
    sensor_.LiftFinger();
    (void)enclave_.WaitFingerRemove();
}

Session::Comparison Session::CompareWithTemplate(
    const std::string& name, const std::function<sim::EcallResult(const Bytes&, uint32_t*)>& compare, uint32_t yes,
    uint32_t no, std::string* why, MisnamedTemplate* misnamed) {
    *misnamed = MisnamedTemplate();
    Bytes sealed;
    const ReadOutcome read = store_->ReadTemplate(name, &sealed, why);
    if (read == ReadOutcome::kMissing) return Comparison::kGone;
    if (read == ReadOutcome::kFailed) return Comparison::kNotCompared;
    uint32_t answer = 0;
    if (!compare(sealed, &answer).ok()) {
        *why = kNotUnsealed;
        return Comparison::kNotCompared;
    }
    if (answer != yes && answer != no) {
        *why = kNotReadable;
        return Comparison::kNotCompared;
    }
    // Opened by the enclave: the name sealed with it is the one it was
    // enrolled under.
    if (const std::string enrolled = SealedName(sealed); !enrolled.empty() && enrolled != name) {
        *misnamed = {store_->TemplatePath(name), enrolled};
    }
    return answer == yes ? Comparison::kYes : Comparison::kNo;
}

std::string Session::EnrolledDuplicate(const std::string& name) {
    const auto check = [this](const Bytes& sealed, uint32_t* answer) { return enclave_.EnrollCheck(sealed, answer); };
    for (const std::string& other : store_->TemplateNames()) {
        if (other == name) continue;  // the template this enrolment replaces
        std::string why;
        MisnamedTemplate misnamed;
        const Comparison compared = CompareWithTemplate(other, check, kDuplicateFound, kNoDuplicate, &why, &misnamed);
        if (!misnamed.path.empty()) Note(MisnamedSentence(misnamed));
        const std::string enrolled = EnrolledAs(other, misnamed);
        if (compared == Comparison::kYes && enrolled != name) return enrolled;
        if (compared == Comparison::kNotCompared) {
            Note("template '" + other + "' could not be checked against the new one: " + why);
        }
    }
    return {};
}

bool Session::Enroll(const std::string& name, uint64_t finger,
                     const std::function<void(const EnrollStep&)>& report, std::string* error) {
    if (!ValidTemplateName(name)) {
        *error = "a finger's name is 1 to 32 letters, digits, '-' or '_'";
        return false;
    }
    uint32_t size = 0;
    const sim::EcallResult begun = enclave_.EnrollBegin(0, &size);
    if (!begun.ok()) return Refused(begun, "begin an enrolment", error);

    EnrollStep step;
    step.needed = kTouchesToEnroll;
    for (uint32_t tries = 0; step.update != kEnrollComplete; ++tries) {
        if (tries == kMostTouches) {
            (void)enclave_.EnrollDiscard();
            *error = "the enrolment did not complete after " + std::to_string(kMostTouches) + " touches";
            return false;
        }
        if (!store_->NextTouch(&step.touch, error)) {
            (void)enclave_.EnrollDiscard();
            return false;
        }
        step.picture.clear();
        step.no_image = Capture(kPurposeEnroll, "enrol", finger, step.touch, &step.picture);
        step.captured = step.no_image.empty();
        Lift();
        step.accept = -1;
        step.update = 0;
        uint32_t accepted = 0;
        if (step.captured && enclave_.Accept(&accepted).ok()) step.accept = static_cast<int32_t>(accepted);
        if (step.captured && step.accept == static_cast<int32_t>(kAcceptTaken)) {
            uint32_t update = 0;
            if (!enclave_.EnrollUpdate(&update).ok()) {
                (void)enclave_.EnrollDiscard();
                *error = "the device refused an enrolment image";
                return false;
            }
            step.update = static_cast<int32_t>(update);
        }
        // update stays 0 for a touch the enrolment never saw.
        const bool counted = step.update == kEnrollCounted || step.update == kEnrollRedundantCounted ||
                             step.update == kEnrollComplete;
        if (counted) ++step.counted;
        NoteOutcome(EnrollOutcome(step), counted, EnrollDetail(step));
        report(step);
    }

    // One finger, one name: the enclave compares the new template with
    // every enrolled one before it is handed over.
    if (const std::string duplicate = EnrolledDuplicate(name); !duplicate.empty()) {
        (void)enclave_.EnrollDiscard();
        *error = "finger " + std::to_string(finger) + " is enrolled already, as '" + duplicate +
                 "' (the enclave found the new template a duplicate of it): nothing was enrolled; 'enroll " +
                 duplicate + " --replace' enrols it again";
        return false;
    }
    sim::HostBuffer sealed(template_room_);
    size = template_room_;
    const sim::EcallResult committed = enclave_.EnrollCommit(Bytes(name.begin(), name.end()), sealed.address(), &size);
    if (!committed.ok() || size == 0) {
        (void)enclave_.EnrollDiscard();
        return Refused(committed, "hand over the new template", error);
    }
    // The template stored and what an interruption means change together.
    interruption::Writing writing;
    if (!store_->WriteTemplate(name, sealed.bytes(size), error)) {
        // A template is replaced whole or not at all: one there now is the
        // old one, as it was.
        *error = store_->HasTemplate(name)
                     ? "the enrolment of '" + name + "' completed, but its new template could not be stored: " +
                           *error + "; the old template of '" + name + "' is kept as it was, and '" + name +
                           "' stays enrolled with it"
                     : "the enrolment of '" + name + "' completed, but its template could not be stored, so '" +
                           name + "' is not enrolled: " + *error;
        return false;
    }
    interruption::Doing("after the enrolment of '" + name + "', which is kept");
    return true;
}

bool Session::SealRelyingPartyKey(const Bytes& key, Bytes* sealed, std::string* error) {
    uint32_t size = 0;
    const sim::EcallResult asked = enclave_.VerifyBindKey(key, 0, &size);
    if (!asked.ok()) return Refused(asked, "bind the relying party's key", error);
    sim::HostBuffer blob(size);
    const sim::EcallResult bound = enclave_.VerifyBindKey(key, blob.address(), &size);
    if (!bound.ok()) return Refused(bound, "bind the relying party's key", error);
    *sealed = blob.bytes(size);
    return store_->Write(state_file::kRelyingPartySealed, *sealed, error);
}

bool Session::RelyingPartyKey(Bytes* key, Bytes* sealed, bool* stored, std::string* error) {
    *stored = false;
    const ReadOutcome key_read = store_->Read(state_file::kRelyingPartyKey, key, error);
    if (key_read == ReadOutcome::kFailed) return false;
    if (key_read == ReadOutcome::kRead && key->size() == kRelyingPartyKeySize) {
        const ReadOutcome sealed_read = store_->Read(state_file::kRelyingPartySealed, sealed, error);
        if (sealed_read == ReadOutcome::kFailed) return false;
        if (sealed_read == ReadOutcome::kRead && !sealed->empty()) {
            *stored = true;
            return true;
        }
        // An empty sealed copy would verify without the key, and the
        // verification could not finish: it is damaged, and sealed again.
        if (sealed_read == ReadOutcome::kRead) {
            Note(store_->Path(state_file::kRelyingPartySealed) + " is empty (damaged): the relying party's key from " +
                 state_file::kRelyingPartyKey + " was sealed again");
        }
        return SealRelyingPartyKey(*key, sealed, error);
    }
    if (key_read == ReadOutcome::kRead) {
        Note(store_->Path(state_file::kRelyingPartyKey) + " is damaged: the relying party chose a new key");
    }
    // The relying party chooses a key and has the enclave seal it; the host
    // keeps the sealed form and hands it back with every verification.
    *key = RandomBytes(kRelyingPartyKeySize);
    return store_->Write(state_file::kRelyingPartyKey, *key, error) && SealRelyingPartyKey(*key, sealed, error);
}

bool Session::Verify(uint64_t finger, VerifyResult* result, std::string* error, const char* kind) {
    *result = VerifyResult();
    const std::vector<std::string> names = store_->TemplateNames();
    if (names.empty()) {
        *error = "no finger is enrolled yet; enrol one first";
        return false;
    }
    Bytes key, sealed_key;
    bool stored_key = false;
    if (!RelyingPartyKey(&key, &sealed_key, &stored_key, error)) return false;
    const Bytes secure_id = RandomBytes(kSecureIdSize);  // the relying party's challenge

    const CostMark start = CostMark::Now(enclave_, link_);
    const uint64_t frames_before = sensor_.frames_read();
    if (!store_->NextTouch(&result->touch, error)) return false;
    result->no_image = Capture(kPurposeVerify, kind, finger, result->touch, &result->picture);
    result->frames = sensor_.frames_read() - frames_before;
    std::string outcome = "no image";  // on the contact sheet, for a tile without a picture
    uint32_t accepted = 0;
    if (result->no_image.empty()) {
        if (!enclave_.Accept(&accepted).ok()) {
            result->no_image = outcome = "image not accepted";
        } else if (accepted == kAcceptPoorQuality) {
            result->no_image = "image of poor quality";
            outcome = "poor image";
        } else if (accepted != kAcceptTaken) {
            result->no_image = "no usable features";
            outcome = "no features";
        }
    }
    if (!result->no_image.empty()) {
        Lift();
        NoteOutcome(outcome, false);
        return true;  // no usable image: the caller says so
    }
    result->captured = true;
    sim::EcallResult begun = enclave_.VerifyBegin(secure_id, sealed_key);
    if (!begun.ok() && stored_key) {
        // The sealed copy no longer opens (damaged, or sealed under another
        // machine secret); the relying party still has its key, so the
        // enclave seals that again.
        Note(store_->Path(state_file::kRelyingPartySealed) +
             " did not open on this machine (damaged, or sealed under another machine secret): the relying "
             "party's key from " + state_file::kRelyingPartyKey + " was sealed again");
        if (!SealRelyingPartyKey(key, &sealed_key, error)) return false;
        begun = enclave_.VerifyBegin(secure_id, sealed_key);
    }
    if (!begun.ok()) return Refused(begun, "begin the verification with the relying party's key", error);
    const auto verify = [this](const Bytes& sealed, uint32_t* answer) { return enclave_.VerifySample(sealed, answer); };
    // A template under another file's name that matches is said, and the
    // search goes on for one under its own.
    std::string file;       // the file name of the matching template
    std::string stand_in;   // the first template under another file's name that matched
    for (const std::string& name : names) {
        std::string why;
        MisnamedTemplate misnamed;
        const Comparison compared = CompareWithTemplate(name, verify, kVerifyMatch, kVerifyNoMatch, &why, &misnamed);
        if (!misnamed.path.empty()) result->misnamed.push_back(misnamed);
        if (compared == Comparison::kYes && misnamed.path.empty()) {
            result->matched = true;
            result->name = file = name;
            break;
        }
        if (compared == Comparison::kYes && stand_in.empty()) stand_in = name;
        // A template is the finger it was enrolled as.
        if (compared == Comparison::kNo) {
            result->compared.push_back(EnrolledAs(name, misnamed));
        }
        if (compared == Comparison::kNotCompared) result->skipped.push_back({name, why});
    }
    if (!result->matched && !stand_in.empty()) {
        // Only templates under other files' names matched: the first of
        // them, compared again (the comparisons since ended its match), is
        // the verification's, for the name it was enrolled under.
        std::string why;
        MisnamedTemplate misnamed;
        const Comparison again = CompareWithTemplate(stand_in, verify, kVerifyMatch, kVerifyNoMatch, &why, &misnamed);
        if (again == Comparison::kYes && !misnamed.path.empty()) {
            result->matched = true;
            result->name = misnamed.enrolled;
            result->held_in = misnamed.path;
            file = stand_in;
        } else {
            result->compared.push_back(EnrolledAs(stand_in, misnamed));
        }
    }
    if (!result->matched) {
        (void)enclave_.VerifyDiscard();
    } else {
        // Room for an updated template, as the sensor information gives it.
        sim::HostBuffer value(kAuthValueSize);
        sim::HostBuffer updated(template_room_);
        uint32_t size = template_room_;
        const sim::EcallResult finished = enclave_.VerifyFinish(value.address(), updated.address(), &size);
        if (!finished.ok()) {
            (void)enclave_.VerifyDiscard();
            return Refused(finished, "finish the verification", error);
        }
        result->value_checked =
            value.bytes(kAuthValueSize) == sim::ExpectedAuthValue(key, secure_id, Bytes(result->name.begin(), result->name.end()));
        // A verification the relying party rejects changes nothing. One the
        // relying party accepts stands, whether or not the improved
        // template can be stored.
        if (size != 0 && result->value_checked) {
            result->template_updated = store_->WriteTemplate(file, updated.bytes(size), &result->not_stored);
        }
    }
    result->cost = CostMark::Now(enclave_, link_).Since(start);
    Lift();
    NoteOutcome(result->matched ? "match" : result->compared.empty() ? "not compared" : "no match", result->matched,
                result->matched ? "as " + ShownName(result->name) : "");
    return true;
}

}  // namespace demo
