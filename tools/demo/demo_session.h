// One run of the demonstration host: the untrusted driver's side of the
// device, played against the simulated bridge and sensor through the ecalls
// alone. It loads what the state folder keeps, brings the device up
// (calibrating a sensor that has no stored calibration), and offers the
// operations a host driver offers: enrol, verify, calibrate, reset and the
// sensor information. A state folder that another build's provisioned keys
// made is refused, and so is a pictures or dump-files folder whose files
// this run's could replace. A damaged state file that can be mended (a
// sealed key sealed again, a touch counter counted afresh, a flash erased,
// a provisioning mark written again) is mended and said, with what that
// means.
#ifndef YV_TOOLS_DEMO_DEMO_SESSION_H
#define YV_TOOLS_DEMO_DEMO_SESSION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/bridge/sim_bridge.h"
#include "sim/host/enclave_client.h"
#include "sim/host/sim_host.h"
#include "sim/image_file.h"
#include "sim/sensor/sim_sensor.h"
#include "tools/demo/demo_store.h"
#include "tools/demo/pictures.h"
#include "tools/dump/host_key.h"

namespace demo {

struct SessionOptions {
    std::string pictures;    // folder for a PNG of every capture; empty: none
    std::string dump_files;  // folder for the image-dump exchange and records; empty: none
    // What the user should know beside the answer to the command: a file
    // that could not be written, a key sealed afresh. One sentence a call.
    std::function<void(const std::string&)> note;
};

// What the enclave said after one enrolment touch.
struct EnrollStep {
    uint32_t touch = 0;          // the touch number of the synthetic finger
    bool captured = false;       // the sensor delivered an image
    std::string no_image;        // why it did not, in a few words
    int32_t accept = 0;          // the accept result (0 taken, 6 poor quality, < 0 no features)
    int32_t update = 0;          // the enrolment step's result (1, 2, 4 or an error)
    uint32_t counted = 0;        // touches the enrolment has counted so far
    uint32_t needed = 0;         // touches it needs
    std::string picture;         // the PNG written, if any
};

// What a verification cost the enclave beside what its USB traffic takes:
// the CPU time of the ecalls less that of the ocalls inside them (the host,
// bridge and sensor work in the ocalls), and every byte that crossed the
// link, timed at the most a full-speed link carries.
struct VerificationCost {
    static constexpr double kFullSpeedBytesPerSecond = 1216000.0;
    double enclave_ms = 0;
    uint64_t usb_bytes = 0;
    double UsbMs() const { return usb_bytes * 1000.0 / kFullSpeedBytesPerSecond; }
};

// An enrolled template that could not be compared with the sample (or
// checked against a new template), and why.
struct SkippedTemplate {
    std::string name;
    std::string reason;
};

// An enrolled template whose file bears another name than the one it was
// enrolled under: a copied or renamed file. Known only of a template the
// enclave opened, which vouches for the name sealed with it.
struct MisnamedTemplate {
    std::string path;      // its file
    std::string enrolled;  // the name it was enrolled under
};
// "PATH holds a template enrolled under another name, 'NAME': a copied or
// renamed file".
std::string MisnamedSentence(const MisnamedTemplate& misnamed);

struct VerifyResult {
    uint32_t touch = 0;              // the touch number of the synthetic finger
    uint64_t frames = 0;             // sensor frames the capture read
    bool captured = false;           // a usable image, accepted as a sample
    std::string no_image;            // why there is none, in a few words
    bool matched = false;
    std::string name;                // the matching finger: the name its template was enrolled under
    std::string held_in;             // the file of that template, when the file bears another name
    bool value_checked = false;      // the authentication value is what the relying party expects
    bool template_updated = false;   // the enclave improved the template, and it was stored
    std::string not_stored;          // why an improved template could not be stored
    std::vector<std::string> compared;     // templates compared without a match, by the names enrolled under
    std::vector<SkippedTemplate> skipped;  // templates that could not be compared
    std::vector<MisnamedTemplate> misnamed;  // templates compared whose files bear another name
    std::string picture;
    VerificationCost cost;  // from the capture to the end of the verification
};

// The files of the image-dump exchange and the records that this run wrote
// in the dump-files folder.
struct DumpFilesKept {
    static constexpr uint32_t kExchangeFiles = 3;  // the request, the accept, the tool's key
    uint32_t exchange_files = 0;    // written by this run
    bool earlier_exchange = false;  // the folder holds an earlier run's exchange, for the same key
    uint32_t records = 0;
};

struct SensorInformation {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t template_room = 0;  // bytes the host keeps for one sealed template
};

// What a state folder's provisioning mark says of it: made with this
// build's provisioned keys, not marked yet (a new folder, or one from before
// folders were marked), damaged (no mark at all), made with another build's
// keys, or not readable. `error` says it in a sentence for the last three.
enum class Provisioning { kOurs, kUnmarked, kDamaged, kOther, kFailed };
Provisioning ReadProvisioning(const StateStore& store, std::string* error);

// The device's sensor information record, read through the DeviceInfo ecall
// (the host frees the record it was handed).
bool ReadSensorInformation(sim::EnclaveClient& enclave, sim::SimHost& host, SensorInformation* info,
                           std::string* error);

// A link that takes time: every transfer moves the host's clock by a
// millisecond plus a microsecond a byte, as a USB link would. It counts the
// bytes that cross it, either way.
class TimedLink : public sim::UsbTransport {
public:
    TimedLink(sim::SimHost* host, sim::UsbTransport* bridge) : host_(host), bridge_(bridge) {}
    bool Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length, uint32_t timeout_ms,
               uint32_t* transferred) override;
    bool Read(uint64_t device, uint32_t pipe, uint8_t* data, uint32_t length, uint32_t timeout_ms,
              uint32_t* transferred) override;
    uint64_t bytes() const { return bytes_; }

private:
    sim::SimHost* host_;
    sim::UsbTransport* bridge_;
    uint64_t bytes_ = 0;
};

// Where the enclave's time and the link's bytes stand; the difference of
// two is a VerificationCost.
struct CostMark {
    uint64_t ecall_ns = 0;
    uint64_t ocall_ns = 0;
    uint64_t usb_bytes = 0;
    static CostMark Now(const sim::EnclaveClient& enclave, const TimedLink& link);
    VerificationCost Since(const CostMark& start) const;
};

class Session {
public:
    static constexpr uint32_t kTouchesToEnroll = 16;

    Session(StateStore* store, SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Brings the device up; `calibrated` tells whether it had to calibrate.
    bool Open(bool* calibrated_now, std::string* error);
    // Saves what the host keeps and lets the device go.
    bool Close(std::string* error);

    bool Calibrate(std::string* error);
    bool Reset(std::string* error);
    bool Info(SensorInformation* info, std::string* error);
    // Refused when the new template is a duplicate of an enrolled one
    // (other than `name`'s own, which it replaces).
    bool Enroll(const std::string& name, uint64_t finger, const std::function<void(const EnrollStep&)>& report,
                std::string* error);
    // `kind` names the touch on the contact sheet and in the picture's name.
    bool Verify(uint64_t finger, VerifyResult* result, std::string* error, const char* kind = "verify");
    // With pictures and two touches or more: one sheet of every touch of the
    // session, each with its outcome, written into the pictures folder; its
    // path, or empty.
    std::string WriteContactSheet();
    const std::vector<SheetTouch>& sheet() const { return sheet_; }

    // Pictures, dump files and the contact sheet that could not be written
    // (each was noted), and the dump files written.
    uint32_t files_not_written() const { return files_not_written_; }
    const DumpFilesKept& dump_files_kept() const { return dump_files_kept_; }

private:
    static constexpr uint64_t kDevice = 0xD5;
    static constexpr uint16_t kFirmwareVersion = 0x1581;

    bool Save(std::string* error);
    // Refuses a state folder that other provisioned keys made; marks one
    // that carries no mark yet, or a damaged one (said), as this build's.
    bool CheckProvisioning(std::string* error);
    // A touch counter that is not a count is said, and starts again from 0.
    bool CheckTouchCounter(std::string* error);
    bool LoadMachine(std::string* error);
    // The relying party's key and its sealed copy; `stored` tells whether
    // the sealed copy came from the state folder rather than the enclave.
    bool RelyingPartyKey(Bytes* key, Bytes* sealed, bool* stored, std::string* error);
    bool SealRelyingPartyKey(const Bytes& key, Bytes* sealed, std::string* error);
    bool StartDumps(std::string* error);
    // The dump tool's key of the state folder (made when there is none),
    // and the bytes of its file.
    bool LoadToolKey(Bytes* file, std::string* error);
    // Takes the dump-files folder for the tool's key (whose file is
    // `key_file`), or refuses one that holds another key.
    bool ClaimDumpFolder(const Bytes& key_file, std::string* error);
    // Marks the pictures folder as this state folder's, or refuses one of
    // another's; a counter behind this folder's own pictures goes on past them.
    bool ClaimPicturesFolder(std::string* error);
    void Note(const std::string& text) const;
    void NotWritten(const std::string& error);
    // A new file in an output folder, never over one that is there; false
    // when it was not written (and noted).
    bool WriteOutputFile(const std::string& path, const Bytes& bytes, const std::string& what);
    // The finger on the sensor and a capture for `purpose`; why there is no
    // image, or empty when one was taken. Its picture is saved.
    std::string Capture(uint32_t purpose, const char* kind, uint64_t finger, uint32_t touch, std::string* picture);
    // The finger lifted and its removal awaited.
    void Lift();
    // The image just taken, into `entry` and saved enlarged; its path, or
    // empty when it could not be had or written.
    std::string SavePicture(uint32_t touch, const char* kind, SheetTouch* entry);
    // The outcome of the last touch captured, for the contact sheet.
    void NoteOutcome(const std::string& outcome, bool good, const std::string& detail = "");
    // What a comparison of the enclave's with an enrolled template answered.
    enum class Comparison { kGone, kYes, kNo, kNotCompared };
    // Reads the template of `name` and hands it to `compare` (the duplicate
    // check or the verification), whose answer `yes` or `no` it maps; any
    // other answer, a failed call or a template that cannot be read is
    // kNotCompared, with `why`. kGone: the template was deleted meanwhile.
    // A template compared (yes or no) is one the enclave opened: `misnamed`
    // tells whether it was enrolled under another name than its file's,
    // and which.
    Comparison CompareWithTemplate(const std::string& name,
                                   const std::function<sim::EcallResult(const Bytes&, uint32_t*)>& compare,
                                   uint32_t yes, uint32_t no, std::string* why, MisnamedTemplate* misnamed);
    // The duplicate check of a complete enrolment against every enrolled
    // template but `name`'s: the name the one it duplicates was enrolled
    // under, or empty. A copy of `name`'s own template under another
    // file's name is no other finger's.
    std::string EnrolledDuplicate(const std::string& name);

    StateStore* store_;
    SessionOptions options_;
    sim::SimHost host_;
    sim::SimSensor sensor_;
    sim::SimBridge bridge_;
    TimedLink link_;
    sim::EnclaveClient enclave_;
    std::unique_ptr<dump_tool::HostKey> tool_key_;
    bool open_ = false;
    uint32_t images_taken_ = 0;
    uint32_t files_not_written_ = 0;
    DumpFilesKept dump_files_kept_;
    std::vector<SheetTouch> sheet_;
    uint32_t template_room_ = 0;
};

}  // namespace demo

#endif
