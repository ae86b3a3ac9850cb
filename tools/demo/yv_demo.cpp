// yv-demo: the host side of the fingerprint device on this machine. It plays
// the untrusted host driver against a simulated USB bridge and sensor and a
// synthetic finger, talking to the enclave through its entry calls only,
// and keeps what a host driver keeps in a state folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/demo/demo_session.h"
#include "tools/demo/demo_store.h"

namespace {

constexpr char kDefaultState[] = "yv-demo-state";
constexpr uint64_t kDefaultFinger = 1;
constexpr uint64_t kOtherFinger = 2;
constexpr int kBarWidth = 32;
constexpr int kTimingRuns = 5;

int g_stop_after_touches = -1;  // test hook: end the process in the middle of an enrolment

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: yv-demo [--state DIR] [--pictures DIR] COMMAND [ARGUMENTS]\n"
                 "\n"
                 "The host side of the YV9XX fingerprint device, against a simulated USB bridge,\n"
                 "sensor and synthetic fingers. Fingers are numbered: --finger N picks one\n"
                 "(the same N is the same finger, each touch a new impression of it).\n"
                 "\n"
                 "commands:\n"
                 "  demo                    enrol finger 1, verify it and finger 2, and say what happened\n"
                 "  enroll NAME [--finger N]  enrol finger N (default 1) under NAME\n"
                 "  verify [--finger N]     verify finger N against every enrolled finger\n"
                 "  list                    list the enrolled fingers\n"
                 "  delete NAME             forget an enrolled finger\n"
                 "  calibrate               calibrate the sensor again\n"
                 "  reset                   reset the USB bridge\n"
                 "  info                    show the sensor information\n"
                 "\n"
                 "options:\n"
                 "  --state DIR     where the host keeps its data (default ./%s)\n"
                 "  --pictures DIR  save every captured image there as a PNG (4 times enlarged),\n"
                 "                  and a contact sheet of all the touches with their outcomes\n"
                 "  --help          this text\n",
                 kDefaultState);
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "yv-demo: %s\n", why.c_str());
    return 1;
}

int UsageError(const std::string& why) {
    std::fprintf(stderr, "yv-demo: %s (see yv-demo --help)\n", why.c_str());
    return 2;
}

bool ParseFinger(const std::string& text, uint64_t* finger) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value == 0 || value > 1000000) return false;
    *finger = value;
    return true;
}

std::string Bar(uint32_t counted, uint32_t needed) {
    const int filled = static_cast<int>(counted * kBarWidth / needed);
    return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
}

std::string TouchNote(const demo::EnrollStep& step) {
    if (!step.captured) return "no image (the finger was not seen well enough); touch again";
    if (step.accept == 6) return "image of poor quality; touch again";
    if (step.accept != 0) return "no usable features in this image; touch again";
    switch (step.update) {
        case 1:
        case 2: return "taken";
        case 4: return "taken (much like an earlier touch)";
        case -1: return "too few features; touch again";
        case -8: return "the same as an earlier touch; move the finger a little";
        default: return "refused (" + std::to_string(step.update) + "); touch again";
    }
}

void ReportStep(const demo::EnrollStep& step) {
    /* A person counts touches from 1; the finger's impressions from 0. */
    std::printf("  touch %-4u %s %3u%%  %s\n", step.touch + 1, Bar(step.counted, step.needed).c_str(),
                step.counted * 100 / step.needed, TouchNote(step).c_str());
    if (!step.picture.empty()) std::printf("             picture: %s\n", step.picture.c_str());
    std::fflush(stdout);
    if (g_stop_after_touches >= 0 && --g_stop_after_touches < 0) std::_Exit(3);
}

bool OpenSession(demo::Session* session, std::string* error) {
    bool calibrated_now = false;
    if (!session->Open(&calibrated_now, error)) return false;
    if (calibrated_now) std::printf("The sensor had no stored calibration: calibrated it.\n");
    return true;
}

int Enroll(demo::Session& session, const std::string& name, uint64_t finger) {
    std::printf("Enrolling finger %llu as '%s': touch the sensor %u times.\n",
                static_cast<unsigned long long>(finger), name.c_str(), demo::Session::kTouchesToEnroll);
    std::string error;
    if (!session.Enroll(name, finger, ReportStep, &error)) return Fail(error);
    std::printf("Enrolled '%s': its template is sealed by the enclave and kept by the host.\n", name.c_str());
    return 0;
}

int Verify(demo::Session& session, uint64_t finger, bool* matched = nullptr, demo::VerifyResult* out = nullptr) {
    demo::VerifyResult result;
    std::string error;
    if (!session.Verify(finger, &result, &error)) return Fail(error);
    for (const std::string& name : result.skipped) {
        std::printf("  (template '%s' is damaged or from another machine: skipped)\n", name.c_str());
    }
    if (!result.picture.empty()) std::printf("  picture: %s\n", result.picture.c_str());
    if (!result.captured) {
        std::printf("Finger %llu: no usable image; touch again.\n", static_cast<unsigned long long>(finger));
        return 1;
    }
    std::printf("  enclave: %.2f ms of CPU time; USB: %llu bytes, %.2f ms at full speed (enclave/USB %.2f)\n",
                result.cost.enclave_ms, static_cast<unsigned long long>(result.cost.usb_bytes), result.cost.UsbMs(),
                result.cost.enclave_ms / result.cost.UsbMs());
    if (result.matched) {
        std::printf("Finger %llu: MATCH with '%s'. Authentication value %s.%s\n",
                    static_cast<unsigned long long>(finger), result.name.c_str(),
                    result.value_checked ? "checked by the relying party" : "DOES NOT CHECK OUT",
                    result.template_updated ? " The template was improved." : "");
    } else {
        std::printf("Finger %llu: no match with any enrolled finger.\n", static_cast<unsigned long long>(finger));
    }
    if (matched != nullptr) *matched = result.matched;
    if (out != nullptr) *out = result;
    return result.matched && !result.value_checked ? 1 : 0;
}

int Demonstrate(demo::Session& session) {
    std::printf("== 1. Enrol finger %llu ==\n", static_cast<unsigned long long>(kDefaultFinger));
    if (int rc = Enroll(session, "finger-1", kDefaultFinger)) return rc;
    std::printf("\n== 2. Verify the same finger ==\n");
    bool same = false;
    if (int rc = Verify(session, kDefaultFinger, &same)) return rc;
    std::printf("\n== 3. Verify a different finger ==\n");
    bool other = true;
    if (int rc = Verify(session, kOtherFinger, &other)) return rc;

    std::printf("\n== 4. Cost of one verification: the enclave beside its USB link ==\n");
    std::vector<demo::VerificationCost> runs;
    for (int i = 0; i < kTimingRuns; ++i) {
        demo::VerifyResult r;
        std::string error;
        if (!session.Verify(kDefaultFinger, &r, &error)) return Fail(error);
        if (r.captured) runs.push_back(r.cost);
    }
    if (!runs.empty()) {
        std::sort(runs.begin(), runs.end(), [](const demo::VerificationCost& a, const demo::VerificationCost& b) {
            return a.enclave_ms < b.enclave_ms;
        });
        const demo::VerificationCost& median = runs[runs.size() / 2];
        std::printf("  median of %zu: the enclave's code %.2f ms of CPU time; its USB traffic %llu bytes,\n"
                    "  %.2f ms at full speed: the enclave takes %.2f of the link's time\n",
                    runs.size(), median.enclave_ms, static_cast<unsigned long long>(median.usb_bytes), median.UsbMs(),
                    median.enclave_ms / median.UsbMs());
    }

    std::printf("\nWhat happened: finger %llu was enrolled from %u touches; the enclave sealed its\n"
                "template, which only this (simulated) machine's enclave can open. Finger %llu was\n"
                "then %s, and finger %llu was %s.\n",
                static_cast<unsigned long long>(kDefaultFinger), demo::Session::kTouchesToEnroll,
                static_cast<unsigned long long>(kDefaultFinger), same ? "recognised" : "NOT recognised",
                static_cast<unsigned long long>(kOtherFinger), other ? "WRONGLY accepted" : "rejected");
    return same && !other ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string state = kDefaultState;
    std::string pictures;
    std::vector<std::string> args;
    if (const char* stop = std::getenv("YV_DEMO_STOP_AFTER_TOUCHES")) g_stop_after_touches = std::atoi(stop);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--state" || arg == "--pictures") {
            if (i + 1 == argc) return UsageError(arg + " needs a folder");
            (arg == "--state" ? state : pictures) = argv[++i];
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) return UsageError("no command given");
    const std::string command = args[0];
    uint64_t finger = kDefaultFinger;
    std::vector<std::string> rest;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--finger") {
            if (i + 1 == args.size() || !ParseFinger(args[i + 1], &finger)) {
                return UsageError("--finger needs a finger number from 1 to 1000000");
            }
            ++i;
        } else {
            rest.push_back(args[i]);
        }
    }

    demo::StateStore store(state);
    const size_t operands = command == "enroll" || command == "delete" ? 1 : 0;
    if (rest.size() != operands) return UsageError("wrong arguments for '" + command + "'");

    // Commands on the state folder alone.
    if (command == "list" || command == "delete") {
        if (!store.Exists()) return Fail("no state folder at " + state + " (nothing enrolled yet)");
        if (command == "delete") {
            std::string error;
            if (!store.DeleteTemplate(rest[0], &error)) return Fail(error);
            std::printf("Deleted '%s'.\n", rest[0].c_str());
            return 0;
        }
        const auto names = store.TemplateNames();
        if (names.empty()) std::printf("No finger is enrolled.\n");
        for (const std::string& name : names) std::printf("%s\n", name.c_str());
        return 0;
    }
    static const char* const kDeviceCommands[] = {"demo", "enroll", "verify", "calibrate", "reset", "info"};
    if (std::none_of(std::begin(kDeviceCommands), std::end(kDeviceCommands),
                     [&](const char* c) { return command == c; })) {
        return UsageError("unknown command '" + command + "'");
    }
    if (command == "enroll" && !demo::ValidTemplateName(rest[0])) {
        return UsageError("a finger's name is 1 to 32 letters, digits, '-' or '_'");
    }
    if (command == "verify" && store.TemplateNames().empty()) {
        return Fail(store.Exists() ? "no finger is enrolled yet; enrol one first"
                                   : "no state folder at " + state + " (nothing enrolled yet)");
    }

    demo::Session session(&store, demo::SessionOptions{pictures});
    std::string error;
    if (!OpenSession(&session, &error)) return Fail(error);
    int rc = 0;
    if (command == "demo") {
        rc = Demonstrate(session);
    } else if (command == "enroll") {
        rc = Enroll(session, rest[0], finger);
    } else if (command == "verify") {
        rc = Verify(session, finger);
    } else if (command == "calibrate") {
        if (!session.Calibrate(&error)) return Fail(error);
        std::printf("Calibrated the sensor.\n");
    } else if (command == "reset") {
        if (!session.Reset(&error)) return Fail(error);
        std::printf("The bridge was reset and the device brought up again.\n");
    } else if (command == "info") {
        demo::SensorInformation info;
        if (!session.Info(&info, &error)) return Fail(error);
        std::printf("Sensor: %s\nImage: %u x %u pixels\nRoom for one sealed template: %u bytes\n",
                    info.name.c_str(), info.width, info.height, info.template_room);
    }
    const std::string sheet = session.WriteContactSheet(&error);
    if (!sheet.empty()) std::printf("Every touch of this run, with its outcome: %s\n", sheet.c_str());
    if (!session.Close(&error)) return Fail(error);
    return rc;
}
