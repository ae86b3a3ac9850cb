// The capture and verification road as a person meets it, through the ecalls:
// a touch captured with the finger on the sensor, accepted, and verified
// against a freshly enrolled template and against a full-size one (made of
// the device's own images of the finger, read back through image dumps),
// with the
// relying party's bound key. For each road it reports the enclave's CPU time
// (everything but the simulated host, bridge and sensor, which run inside the
// ocalls), the bytes that crossed USB, the time those bytes take on a
// full-speed link, and the ratio of the two; times are medians of several
// runs. With --instructions it runs itself under callgrind, collecting inside
// the ecalls and not inside the ocalls, and adds the enclave's instructions,
// the steady figure on a shared machine.
//
//   yv-road [--runs N] [--instructions]
//
// The impressions are made before anything is measured, so the synthetic
// fingers' own cost is not counted; the simulated clock moves with every
// transfer, so a capture reads as many frames wherever it runs.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "algorithm/feature_record.h"
#include "bench/full_size_template.h"
#include "enclave/enclave_interface.h"
#include "platform/provisioned_settings.h"
#include "platform/sgx_tseal.h"
#include "security/image_log_state.h"
#include "sim/bridge/sim_bridge.h"
#include "sim/fingers/synthetic_finger.h"
#include "sim/host/enclave_client.h"
#include "sim/host/sim_host.h"
#include "sim/sensor/sim_sensor.h"
#include "tools/demo/demo_session.h"
#include "tools/cli/arguments.h"
#include "tools/cli/counted.h"
#include "tools/cli/standard_streams.h"
#include "tools/demo/dump_authorisation.h"
#include "tools/dump/host_key.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define YV_ROAD_CALLGRIND 1
#else
#define YV_ROAD_CALLGRIND 0
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using Cost = demo::VerificationCost;

constexpr uint64_t kDevice = 0xB0;
constexpr uint16_t kFirmware = 0x1581;
constexpr uint32_t kPurposeVerify = 2;
constexpr uint32_t kPurposeEnroll = 3;
constexpr uint32_t kEnrollComplete = 2;
constexpr uint32_t kCaptureTimeoutMs = 3000;
constexpr uint64_t kFingerSeed = 3;
constexpr uint32_t kProbeTouch = 1000;
constexpr uint32_t kImpressions = 40;
constexpr uint32_t kPurposePlain = 1;
constexpr uint32_t kToolKeyBits = 2048;
constexpr char16_t kDumpCheckKey[] = u"\033:DUMP:CHECK:";

class Road {
public:
    Road() : bridge_(Options(), &sensor_), link_(&host_, &bridge_) {
        host_.DriveClock(1000, 1);
        host_.SetTransport(&link_);
    }
    ~Road() {
        (void)enclave_.DeviceDestroy();
        host_.SetTransport(nullptr);
    }

    bool Open() {
        uint32_t calibrated = 0;
        demo::SensorInformation info;
        std::string error;
        if (!enclave_.DeviceCreate(kFirmware, kDevice).ok() || !enclave_.InitDevice(&calibrated).ok() ||
            !(calibrated == 1 || enclave_.Calibration(&calibrated).ok()) ||
            !demo::ReadSensorInformation(enclave_, host_, &info, &error)) {
            return false;
        }
        template_room_ = info.template_room;
        return true;
    }

    // A fresh template of the finger, enrolled through the ecalls.
    bool Enrol(const std::vector<sim::GrayImage>& impressions, Bytes* sealed) {
        uint32_t size = 0;
        if (!enclave_.EnrollBegin(0, &size).ok()) return false;
        uint32_t step = 0;
        for (size_t t = 0; t < impressions.size() && step != kEnrollComplete; ++t) {
            uint32_t accepted = ~0u;
            if (!Touch(kPurposeEnroll, impressions[t]) || !enclave_.Accept(&accepted).ok() || accepted != 0) continue;
            if (!enclave_.EnrollUpdate(&step).ok()) return false;
        }
        sim::HostBuffer blob(template_room_);
        size = static_cast<uint32_t>(blob.size());
        if (step != kEnrollComplete || !enclave_.EnrollCommit(kIdentity, blob.address(), &size).ok()) return false;
        *sealed = blob.bytes(size);
        return true;
    }

    // Images as the device keeps them, read back as the authorised dump tool
    // reads them: image dumps on for these touches (purpose plain), then off.
    bool CaptureImages(const std::vector<sim::GrayImage>& impressions, std::vector<Bytes>* images) {
        dump_tool::HostKey key;
        std::string error;
        if (!key.Generate(kToolKeyBits, &error) ||
            !demo::AuthoriseDumps(host_, enclave_, kDevice, key, DUMP_GET_IMAGE, &error)) {
            std::fprintf(stderr, "yv-road: %s\n", error.c_str());
            return false;
        }
        for (const sim::GrayImage& impression : impressions) {
            sim::GrayImage image;
            if (Touch(kPurposePlain, impression) &&
                demo::TakeDumpedImage(host_, kDevice, DUMP_NAME_GET_IMAGE, key, &image, &error)) {
                images->push_back(image.pixels);
            }
        }
        host_.EraseData(kDevice, kDumpCheckKey);
        uint32_t calibrated = 0;
        return enclave_.FinalizeDevice().ok() && enclave_.InitDevice(&calibrated).ok();
    }

    // A template sealed as the enclave seals one around the algorithm's
    // record: the platform stand-in under the enclave shares this process.
    static Bytes Seal(const Bytes& record) {
        const uint32_t size = sgx_calc_sealed_data_size(static_cast<uint32_t>(kIdentity.size()),
                                                        static_cast<uint32_t>(record.size()));
        Bytes blob(size);
        if (sgx_seal_data(static_cast<uint32_t>(kIdentity.size()), kIdentity.data(), static_cast<uint32_t>(record.size()),
                          record.data(), size, reinterpret_cast<sgx_sealed_data_t*>(blob.data())) != SGX_SUCCESS) {
            return {};
        }
        return blob;
    }

    // The relying party's key, bound once.
    bool BindKey() {
        const Bytes key(32, 0x52);
        uint32_t size = 0;
        if (!enclave_.VerifyBindKey(key, 0, &size).ok()) return false;
        sim::HostBuffer blob(size);
        if (!enclave_.VerifyBindKey(key, blob.address(), &size).ok()) return false;
        sealed_key_ = blob.bytes(size);
        return true;
    }

    // One verification of the probe against `sealed`; false unless it
    // matched.
    bool Verify(const sim::GrayImage& probe, const Bytes& sealed, Cost* cost) {
        const demo::CostMark start = demo::CostMark::Now(enclave_, link_);
        sensor_.PlaceFinger(probe);
        uint32_t quality = 0, captured = 0, accepted = ~0u, result = ~0u;
        bool matched = enclave_.GetImage(kPurposeVerify, &quality, kCaptureTimeoutMs, &captured).ok() &&
                       captured == 1 && enclave_.Accept(&accepted).ok() && accepted == 0 &&
                       enclave_.VerifyBegin(Bytes(32, 0x1D), sealed_key_).ok() &&
                       enclave_.VerifySample(sealed, &result).ok() && result == 0;
        if (matched) {
            sim::HostBuffer value(32);
            sim::HostBuffer updated(template_room_);
            uint32_t size = static_cast<uint32_t>(updated.size());
            matched = enclave_.VerifyFinish(value.address(), updated.address(), &size).ok();
        } else {
            (void)enclave_.VerifyDiscard();
        }
        *cost = demo::CostMark::Now(enclave_, link_).Since(start);
        return matched;
    }

    // The finger leaves before the next touch: not part of the road.
    void Lift() {
        sensor_.LiftFinger();
        (void)enclave_.WaitFingerRemove();
    }

private:
    static inline const Bytes kIdentity = {'r', 'o', 'a', 'd'};

    static sim::BridgeOptions Options() {
        sim::BridgeOptions options;
        options.firmware_version = kFirmware;
        return options;
    }

    bool Touch(uint32_t purpose, const sim::GrayImage& impression) {
        sensor_.PlaceFinger(impression);
        uint32_t quality = 0, result = 0;
        const bool taken = enclave_.GetImage(purpose, &quality, kCaptureTimeoutMs, &result).ok() && result == 1;
        sensor_.LiftFinger();
        (void)enclave_.WaitFingerRemove();
        return taken;
    }

    uint32_t template_room_ = 0;  // bytes kept for one sealed template
    sim::SimHost host_;
    sim::SimSensor sensor_;
    sim::SimBridge bridge_;
    demo::TimedLink link_;
    sim::EnclaveClient enclave_;
    Bytes sealed_key_;
};

struct Row {
    std::string name;
    std::vector<Cost> runs;
    double instructions = -1;  // millions; negative: not counted
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The enclave's instructions of each road, from callgrind's dumps: this
// program again, under callgrind, collecting inside ecalls but not inside
// ocalls, with a dump after each road.
std::map<std::string, double> CountInstructions(const char* self) {
    std::map<std::string, double> counted;
    char folder[] = "/tmp/yv-road-XXXXXX";
    if (mkdtemp(folder) == nullptr) return counted;
    const std::string out = std::string(folder) + "/callgrind.out";
    const pid_t child = fork();
    if (child == 0) {
        const std::string file = "--callgrind-out-file=" + out;
        execlp("valgrind", "valgrind", "-q", "--tool=callgrind", "--toggle-collect=sgx_ecall(*", "--toggle-collect=sgx_ocall(*",
               file.c_str(), self, "--runs", "1", "--dumps", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "yv-road: --instructions: this program under callgrind did not complete\n");
        return counted;
    }
    for (int part = 1; part < 16; ++part) {
        std::ifstream dump(out + "." + std::to_string(part));
        if (!dump) break;
        std::string line, name;
        double total = -1;
        while (std::getline(dump, line)) {
            const std::string trigger = "desc: Trigger: Client Request: ";
            if (line.rfind(trigger, 0) == 0) name = line.substr(trigger.size());
            if (line.rfind("summary: ", 0) == 0) total = std::strtod(line.c_str() + 9, nullptr);
        }
        if (!name.empty() && total >= 0) counted[name] = total / 1e6;
        std::remove((out + "." + std::to_string(part)).c_str());
    }
    std::remove(out.c_str());
    rmdir(folder);
    return counted;
}

constexpr int kDefaultRuns = 7;
constexpr uint64_t kMaxRuns = 1000;

// Whether a program of that name is on the PATH, as execlp would find it.
bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (size_t start = 0;;) {
        const size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end - start);
        if (access(((folder.empty() ? "." : folder) + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

void Help() {
    std::printf(
        "usage: yv-road [--runs N] [--instructions]\n"
        "Measures the capture and verification road through the enclave's entry calls:\n"
        "a synthetic finger is enrolled, then one touch is captured and verified\n"
        "against the fresh template and against a full-size one. For each road it\n"
        "prints the enclave's CPU time (median of the runs), the bytes that crossed USB,\n"
        "the time those bytes take on a full-speed link, and the ratio of the two.\n"
        "\n"
        "  --runs N          verifications of each road, 1 to %llu (default %d)\n"
        "  --instructions    also count the enclave's instructions of each road by\n"
        "                    running this program again under callgrind (needs\n"
        "                    valgrind, or it exits with status 1; default: not counted)\n"
        "  --help            this text\n",
        static_cast<unsigned long long>(kMaxRuns), kDefaultRuns);
}

}  // namespace

int main(int argc, char** argv) {
    cli::GuardStandardStreams("yv-road");
    int runs = kDefaultRuns;
    bool instructions = false;
    bool dumps = false;  // under callgrind: a dump after each road
    cli::Arguments args(argc, argv);
    cli::OnceEach once;
    std::string arg, value, error;
    while (args.Next(&arg)) {
        uint64_t n = 0;
        if (cli::IsHelp(arg)) {
            Help();
            return 0;
        }
        if ((arg == "--runs" || arg == "--instructions" || arg == "--dumps") && !once.Take(arg, &error)) {
            std::fprintf(stderr, "yv-road: %s\n", error.c_str());
            return 2;
        }
        if (arg == "--runs") {
            if (!args.Value(arg, &value, &error) || !cli::WholeNumber(arg, value, 1, kMaxRuns, &n, &error)) {
                std::fprintf(stderr, "yv-road: %s\n", error.c_str());
                return 2;
            }
            runs = static_cast<int>(n);
        } else if (arg == "--instructions") {
            instructions = true;
        } else if (arg == "--dumps") {
            dumps = true;
        } else {
            std::fprintf(stderr, "yv-road: unknown argument '%s' (--help lists the options)\n", arg.c_str());
            return 2;
        }
    }
    // Found missing before the runs rather than after them.
    if (instructions && !OnPath("valgrind")) {
        std::fprintf(stderr, "yv-road: --instructions needs valgrind, whose callgrind counts the instructions, "
                             "and there is none on the PATH (scripts/setup.sh installs it)\n");
        return 1;
    }
    if (!provisioned_settings_load()) return 1;

    const sim::fingers::MasterFinger finger = sim::fingers::MakeMasterFinger(kFingerSeed);
    std::vector<sim::GrayImage> impressions;
    for (uint32_t t = 0; t < kImpressions; ++t) impressions.push_back(sim::fingers::MakeImpression(finger, t));
    const sim::GrayImage probe = sim::fingers::MakeImpression(finger, kProbeTouch);

    Road road;
    Bytes fresh;
    if (!road.Open() || !road.Enrol(impressions, &fresh) || !road.BindKey()) {
        std::fprintf(stderr, "yv-road: the device could not be brought up and enrolled\n");
        return 1;
    }
    // The full-size template: 40 sub-templates of the device's own images of
    // the finger, pruned to the size limit, as the enclave seals templates.
    // The device has initialised the library for the sensor.
    std::vector<Bytes> images;
    if (!road.CaptureImages(impressions, &images) || images.size() < kImpressions) {
        std::fprintf(stderr, "yv-road: the device's images could not be read back\n");
        return 1;
    }
    enroll_template* grown = bench::FullSizeTemplate(images);
    const Bytes full = Road::Seal(bench::PackedTemplate(grown));
    template_free(grown);
    std::vector<Row> rows = {{"first verification after enrolment", {}, -1}, {"verification, full-size template", {}, -1}};
    const Bytes* templates[] = {&fresh, &full};
    for (int run = 0; run < runs; ++run) {
        for (size_t r = 0; r < rows.size(); ++r) {
            Cost cost;
#if YV_ROAD_CALLGRIND
            if (dumps) CALLGRIND_ZERO_STATS;
#endif
            const bool matched = road.Verify(probe, *templates[r], &cost);
#if YV_ROAD_CALLGRIND
            if (dumps) CALLGRIND_DUMP_STATS_AT(rows[r].name.c_str());
#endif
            road.Lift();
            if (!matched) {
                std::fprintf(stderr, "yv-road: %s: no match\n", rows[r].name.c_str());
                return 1;
            }
            rows[r].runs.push_back(cost);
        }
    }
    if (dumps) return 0;
    if (instructions) {
        const std::map<std::string, double> counted = CountInstructions(argv[0]);
        for (Row& row : rows) {
            auto it = counted.find(row.name);
            if (it == counted.end()) {
                std::fprintf(stderr, "yv-road: --instructions: callgrind counted no instructions for '%s'\n",
                             row.name.c_str());
                return 1;
            }
            row.instructions = it->second;
        }
    }

    std::printf("%-36s %12s %12s %10s %11s %13s\n", "road (median of runs)", "enclave ms", "instructions", "USB bytes",
                "USB ms", "enclave/USB");
    for (const Row& row : rows) {
        std::vector<double> times;
        for (const Cost& c : row.runs) times.push_back(c.enclave_ms);
        const double enclave = Median(times);
        const Cost& last = row.runs.back();
        char counted[32] = "-";
        if (row.instructions >= 0) std::snprintf(counted, sizeof counted, "%.1f M", row.instructions);
        std::printf("%-36s %12.2f %12s %10llu %11.2f %13.2f\n", row.name.c_str(), enclave, counted,
                    static_cast<unsigned long long>(last.usb_bytes), last.UsbMs(), enclave / last.UsbMs());
    }
    std::printf("(%s; templates of %zu and %zu bytes sealed; USB time at %.0f bytes a second of bulk data)\n",
                cli::Counted(static_cast<uint64_t>(runs), "run", "runs").c_str(), fresh.size(), full.size(),
                Cost::kFullSpeedBytesPerSecond);
    return 0;
}
