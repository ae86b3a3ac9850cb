#include "tools/demo/demo_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/sgx_key.h"
#include "sim/fingers/synthetic_finger.h"
#include "sim/image_file.h"
#include "sim/picture.h"
#include "sim/outside_settings.h"
#include "sim/relying_party.h"
#include "tools/demo/dump_authorisation.h"

namespace demo {
namespace {

constexpr char kMachineSecretFile[] = "machine.secret";
constexpr char kBridgeFlashFile[] = "bridge-flash.bin";
constexpr char kRelyingPartyKeyFile[] = "relying-party.key";
constexpr char kRelyingPartySealedFile[] = "relying-party.sealed";
constexpr char kDumpToolKeyFile[] = "dump-tool.key";
// In the dump-files folder, beside the records (NNN-KIND-touchN.dump).
constexpr char kDumpRequestFile[] = "request.bin";
constexpr char kDumpAcceptFile[] = "accept.bin";

constexpr size_t kMachineSecretSize = 32;
constexpr size_t kRelyingPartyKeySize = 32;
constexpr size_t kSecureIdSize = 32;
constexpr size_t kAuthValueSize = 32;
constexpr uint32_t kDumpToolKeyBits = 2048;
constexpr uint32_t kDumpGetImage = 0x01000000;
constexpr uint32_t kCaptureTimeoutMs = 3000;

constexpr uint32_t kPurposeVerify = 2;
constexpr uint32_t kPurposeEnroll = 3;
constexpr uint32_t kCaptureTaken = 1;
constexpr uint32_t kAcceptTaken = 0;
constexpr int32_t kEnrollCounted = 1;
constexpr int32_t kEnrollComplete = 2;
constexpr int32_t kEnrollRedundantCounted = 4;
constexpr uint32_t kVerifyMatch = 0;
constexpr uint32_t kSensorInfoSize = 96;
constexpr uint32_t kMostTouches = 64;  // an enrolment that needs more is given up
constexpr uint32_t kAcceptPoorQuality = 6;

// Pictures: each capture enlarged by whole pixels; the contact sheet of the
// session's touches, each framed in green (it counted, or it matched) or red,
// with what it was for and what came of it.
constexpr uint32_t kPictureScale = 4;
constexpr uint32_t kSheetScale = 2;
constexpr uint32_t kSheetTextScale = 2;
constexpr uint32_t kSheetColumns = 8;
constexpr uint32_t kSheetGap = 12;
constexpr uint32_t kSheetFrame = 3;
constexpr sim::Colour kSheetPaper = {40, 40, 40};
constexpr sim::Colour kSheetInk = {230, 230, 230};
constexpr sim::Colour kSheetGood = {60, 200, 90};
constexpr sim::Colour kSheetBad = {230, 70, 60};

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

// What came of an enrolment touch, in a few words.
std::string EnrollOutcome(const EnrollStep& step) {
    if (!step.captured) return "no image";
    if (step.accept == static_cast<int32_t>(kAcceptPoorQuality)) return "poor image";
    if (step.accept != 0) return "no features";
    switch (step.update) {
        case kEnrollCounted:
        case kEnrollComplete: return "taken";
        case kEnrollRedundantCounted: return "taken, alike";
        default: return "refused";
    }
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

}  // namespace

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

bool Session::LoadMachine(std::string* error) {
    // The simulated processor's secret: sealed templates made in an earlier
    // run unseal only on the same "machine".
    const std::string secret_path = store_->folder() + "/" + kMachineSecretFile;
    Bytes secret;
    if (!store_->Read(kMachineSecretFile, &secret)) {
        *error = store_->Unreadable(kMachineSecretFile);
        if (!error->empty()) return false;
        Bytes sealed_key;
        const bool sealed_before =
            !store_->TemplateNames().empty() || store_->Read(kRelyingPartySealedFile, &sealed_key);
        secret = RandomBytes(kMachineSecretSize);
        if (!store_->Write(kMachineSecretFile, secret, error)) return false;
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
    if (store_->Read(kBridgeFlashFile, &flash) && flash.size() == bridge_.flash().size()) bridge_.flash() = flash;
    return true;
}

bool Session::Save(std::string* error) {
    NamedData data;
    for (auto& entry : host_.AllData(kDevice)) {
        // Dump records are the tool's to read, not the host's to keep.
        if (entry.first.rfind(u"\033:DUMP:FILE:", 0) == 0) continue;
        data.push_back(std::move(entry));
    }
    return store_->WriteNamedData(data, error) && store_->Write(kBridgeFlashFile, bridge_.flash(), error);
}

bool Session::Open(bool* calibrated_now, std::string* error) {
    *calibrated_now = false;
    if (!outside_settings_load()) {
        *error = "the outside provisioning record is damaged";
        return false;
    }
    if (!store_->Create(error) || !LoadMachine(error)) return false;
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

void Session::KeepDumpFile(const std::string& name, const Bytes& bytes) {
    std::string error;
    if (!WriteFileAtomically(options_.dump_files + "/" + name, bytes, &error)) NotWritten(error);
}

bool Session::StartDumps(std::string* error) {
    if (!options_.pictures.empty() && !CreateFolder(options_.pictures, error)) return false;
    if (!options_.dump_files.empty() && !CreateFolder(options_.dump_files, error)) return false;
    tool_key_ = std::make_unique<dump_tool::HostKey>();
    const std::string key_path = store_->folder() + "/" + kDumpToolKeyFile;
    if (!tool_key_->Load(key_path, error)) {
        error->clear();
        if (!tool_key_->Generate(kDumpToolKeyBits, error) || !tool_key_->Save(key_path, error)) return false;
    }
    DumpExchange exchange;
    if (!AuthoriseDumps(host_, enclave_, kDevice, *tool_key_, kDumpGetImage, error, &exchange)) return false;
    if (!options_.dump_files.empty()) {
        // Everything yv-dump needs to replay the tool's side: the request,
        // the accept answering it and the tool's key that reads the records.
        Bytes key;
        KeepDumpFile(kDumpRequestFile, exchange.request);
        KeepDumpFile(kDumpAcceptFile, exchange.accept);
        if (!store_->Read(kDumpToolKeyFile, &key)) {
            NotWritten("cannot read " + key_path + " to keep a copy of it");
        } else {
            KeepDumpFile(kDumpToolKeyFile, key);
        }
    }
    return true;
}

std::string Session::SavePicture(uint32_t touch, const char* kind, SheetTouch* entry) {
    std::string error;
    Bytes record;
    const bool read = TakeDumpedImage(host_, kDevice, u"GetImage", *tool_key_, &entry->image, &error, &record);
    if (record.empty()) return {};  // nothing was dumped
    char base[64];
    std::snprintf(base, sizeof base, "%03u-%s-touch%u", ++images_taken_, kind, touch + 1);
    if (!options_.dump_files.empty()) {
        KeepDumpFile(std::string(base) + ".dump", record);
        ++dump_records_kept_;
    }
    if (!read) {
        Note("the image dump of touch " + std::to_string(touch + 1) + " could not be read: " + error);
        return {};
    }
    if (options_.pictures.empty()) return {};
    const std::string path = options_.pictures + "/" + base + ".png";
    if (!sim::WriteGrayPng(path, sim::Enlarge(entry->image, kPictureScale), &error)) {
        NotWritten("cannot write the picture " + error);
        return {};
    }
    return path;
}

void Session::NoteOutcome(const std::string& outcome, bool good) {
    if (tool_key_ == nullptr || sheet_.empty()) return;
    sheet_.back().outcome = outcome;
    sheet_.back().good = good;
}

std::string Session::WriteContactSheet() {
    if (tool_key_ == nullptr || options_.pictures.empty() || sheet_.empty()) return {};
    const uint32_t image_width = sim::fingers::kSensorWidth * kSheetScale;
    const uint32_t image_height = sim::fingers::kSensorHeight * kSheetScale;
    const uint32_t line = sim::Canvas::kGlyphHeight * kSheetTextScale + kSheetGap / 2;
    const uint32_t tile_width = image_width + 2 * kSheetFrame;
    const uint32_t tile_height = image_height + 2 * kSheetFrame + 2 * line;
    const uint32_t columns = std::min<uint32_t>(kSheetColumns, static_cast<uint32_t>(sheet_.size()));
    const uint32_t rows = static_cast<uint32_t>((sheet_.size() + columns - 1) / columns);
    sim::Canvas canvas(kSheetGap + columns * (tile_width + kSheetGap), kSheetGap + rows * (tile_height + kSheetGap),
                       kSheetPaper);
    for (size_t n = 0; n < sheet_.size(); ++n) {
        const SheetTouch& t = sheet_[n];
        const long left = kSheetGap + static_cast<long>(n % columns) * (tile_width + kSheetGap);
        const long top = kSheetGap + static_cast<long>(n / columns) * (tile_height + kSheetGap);
        canvas.Fill(left, top, tile_width, image_height + 2 * kSheetFrame, t.good ? kSheetGood : kSheetBad);
        canvas.Paste(t.image, left + kSheetFrame, top + kSheetFrame, kSheetScale);
        const long text_top = top + static_cast<long>(image_height + 2 * kSheetFrame + kSheetGap / 2);
        canvas.Text(left, text_top, t.caption, kSheetInk, kSheetTextScale);
        canvas.Text(left, text_top + static_cast<long>(line), t.outcome, t.good ? kSheetGood : kSheetBad,
                    kSheetTextScale);
    }
    const std::string path = options_.pictures + "/contact-sheet.png";
    std::string error;
    if (!sim::WriteRgbPng(path, canvas.Take(), &error)) {
        NotWritten("cannot write the contact sheet " + error);
        return {};
    }
    return path;
}

uint32_t Session::Capture(uint32_t purpose, const char* kind, uint64_t finger, uint32_t touch,
                          std::string* picture) {
    sensor_.PlaceFinger(sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(finger), touch));
    uint32_t quality = 0;
    uint32_t result = 0;
    const bool done = enclave_.GetImage(purpose, &quality, kCaptureTimeoutMs, &result).ok();
    if (tool_key_ != nullptr) {
        // Every touch has its place on the sheet, with or without an image.
        sheet_.push_back({std::string(kind) + " " + std::to_string(touch + 1), "", false, {}});
        if (done && result == kCaptureTaken) *picture = SavePicture(touch, kind, &sheet_.back());
    }
    return done ? result : 0;
}

void Session::Lift() {
    sensor_.LiftFinger();
    (void)enclave_.WaitFingerRemove();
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
        step.touch = store_->NextTouch();
        step.picture.clear();
        step.captured = Capture(kPurposeEnroll, "enrol", finger, step.touch, &step.picture) == kCaptureTaken;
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
        NoteOutcome(EnrollOutcome(step), counted);
        report(step);
    }

    sim::HostBuffer sealed(template_room_);
    size = template_room_;
    const sim::EcallResult committed = enclave_.EnrollCommit(Bytes(name.begin(), name.end()), sealed.address(), &size);
    if (!committed.ok() || size == 0) {
        (void)enclave_.EnrollDiscard();
        return Refused(committed, "hand over the new template", error);
    }
    return store_->WriteTemplate(name, sealed.bytes(size), error);
}

bool Session::SealRelyingPartyKey(const Bytes& key, Bytes* sealed, std::string* error) {
    uint32_t size = 0;
    const sim::EcallResult asked = enclave_.VerifyBindKey(key, 0, &size);
    if (!asked.ok()) return Refused(asked, "bind the relying party's key", error);
    sim::HostBuffer blob(size);
    const sim::EcallResult bound = enclave_.VerifyBindKey(key, blob.address(), &size);
    if (!bound.ok()) return Refused(bound, "bind the relying party's key", error);
    *sealed = blob.bytes(size);
    return store_->Write(kRelyingPartySealedFile, *sealed, error);
}

bool Session::RelyingPartyKey(Bytes* key, Bytes* sealed, bool* stored, std::string* error) {
    *stored = false;
    const bool have_key = store_->Read(kRelyingPartyKeyFile, key);
    if (!have_key) {
        *error = store_->Unreadable(kRelyingPartyKeyFile);
        if (!error->empty()) return false;
    }
    if (have_key && key->size() == kRelyingPartyKeySize) {
        if (store_->Read(kRelyingPartySealedFile, sealed)) {
            *stored = true;
            return true;
        }
        return SealRelyingPartyKey(*key, sealed, error);
    }
    if (have_key) {
        Note(store_->folder() + "/" + kRelyingPartyKeyFile + " is damaged: the relying party chose a new key");
    }
    // The relying party chooses a key and has the enclave seal it; the host
    // keeps the sealed form and hands it back with every verification.
    *key = RandomBytes(kRelyingPartyKeySize);
    return store_->Write(kRelyingPartyKeyFile, *key, error) && SealRelyingPartyKey(*key, sealed, error);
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
    result->touch = store_->NextTouch();
    result->captured = Capture(kPurposeVerify, kind, finger, result->touch, &result->picture) == kCaptureTaken;
    result->frames = sensor_.frames_read() - frames_before;
    uint32_t accepted = 0;
    if (!result->captured || !enclave_.Accept(&accepted).ok() || accepted != kAcceptTaken) {
        result->captured = false;
        Lift();
        NoteOutcome(accepted == kAcceptPoorQuality ? "poor image" : "no image", false);
        return true;  // no usable image: the caller says so
    }
    sim::EcallResult begun = enclave_.VerifyBegin(secure_id, sealed_key);
    if (!begun.ok() && stored_key) {
        // The sealed copy no longer opens (damaged, or sealed under another
        // machine secret); the relying party still has its key, so the
        // enclave seals that again.
        Note(store_->folder() + "/" + kRelyingPartySealedFile +
             " did not open on this machine (damaged, or sealed under another machine secret): the relying "
             "party's key from " + kRelyingPartyKeyFile + " was sealed again");
        if (!SealRelyingPartyKey(key, &sealed_key, error)) return false;
        begun = enclave_.VerifyBegin(secure_id, sealed_key);
    }
    if (!begun.ok()) return Refused(begun, "begin the verification with the relying party's key", error);
    for (const std::string& name : names) {
        Bytes sealed;
        uint32_t verdict = 0;
        if (!store_->ReadTemplate(name, &sealed) || !enclave_.VerifySample(sealed, &verdict).ok()) {
            result->skipped.push_back(name);
            continue;
        }
        if (verdict == kVerifyMatch) {
            result->matched = true;
            result->name = name;
            break;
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
        // A verification the relying party rejects changes nothing.
        if (size != 0 && result->value_checked) {
            result->template_updated = store_->WriteTemplate(result->name, updated.bytes(size), error);
            if (!result->template_updated) return false;
        }
    }
    result->cost = CostMark::Now(enclave_, link_).Since(start);
    Lift();
    NoteOutcome(result->matched ? "match" : "no match", result->matched);
    return true;
}

}  // namespace demo
