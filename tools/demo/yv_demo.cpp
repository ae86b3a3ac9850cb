// yv-demo: the host side of the fingerprint device on this machine. It plays
// the untrusted host driver against a simulated USB bridge and sensor and a
// synthetic finger, talking to the enclave through its entry calls only,
// and keeps what a host driver keeps in a state folder.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/cli/arguments.h"
#include "tools/cli/standard_streams.h"
#include "tools/demo/demo_session.h"
#include "tools/demo/demo_store.h"
#include "tools/demo/interruption.h"
#include "tools/demo/output_folders.h"
#include "tools/demo/template_name.h"

namespace {

// The state folder used when --state is not given, a path relative to the working directory; Usage
// shows it as ./ followed by this name.
constexpr char kDefaultState[] = "yv-demo-state";
constexpr uint64_t kDefaultFinger = 1;
// The demonstration enrols kDefaultFinger and presents this one as the stranger it must reject.
constexpr uint64_t kOtherFinger = 2;
constexpr int kBarWidth = 32;
constexpr uint64_t kMaxFinger = 1000000;
// How many extra verifications the demonstration times; Usage prints the same count.
constexpr int kTimingRuns = 5;

// Touches still to be reported before the process ends itself; any negative value leaves it
// running. Set once from YV_DEMO_STOP_AFTER_TOUCHES in main and counted down in ReportStep.
int g_stop_after_touches = -1;  // test hook: end the process in the middle of an enrolment

// The help text, written to stdout for --help. The arguments after the text fill its placeholders
// in order, %d with kTimingRuns and %s with kDefaultState, so a placeholder that is added or moved
// needs its argument moved with it.
void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: yv-demo [--state DIR] [--pictures DIR] [--dump-files DIR]\n"
                 "               COMMAND [ARGUMENTS]\n"
                 "\n"
                 "The host side of the YV9XX fingerprint device, against a simulated USB bridge,\n"
                 "sensor and synthetic fingers. Fingers are numbered: --finger N picks one\n"
                 "(the same N is the same finger, each touch a new impression of it).\n"
                 "\n"
                 "commands:\n"
                 "  demo                    in a state folder where nothing is enrolled yet: enrol\n"
                 "                          finger 1, verify it and finger 2, time %d more\n"
                 "                          verifications of finger 1, and say what happened;\n"
                 "                          each template it stores is listed first, by its\n"
                 "                          SHA-256, in the state folder's demo-templates.sha256\n"
                 "  enroll NAME [--finger N] [--replace]\n"
                 "                          enrol finger N (default 1) under NAME; a NAME that is\n"
                 "                          enrolled already is refused, unless --replace asks\n"
                 "                          to put the new finger in its place (the old template\n"
                 "                          stays until the new enrolment is complete); a finger\n"
                 "                          enrolled under another name is refused, naming it\n"
                 "  verify [--finger N]     verify finger N against every enrolled finger\n"
                 "  list                    list the enrolled fingers\n"
                 "  delete NAME             forget an enrolled finger\n"
                 "  calibrate               calibrate the sensor again\n"
                 "  reset                   reset the USB bridge\n"
                 "  info                    show the sensor information\n"
                 "\n"
                 "options (each at most once):\n"
                 "  --state DIR       where the host keeps its data (default ./%s);\n"
                 "                    one run at a time: a run on a folder that another run is\n"
                 "                    using is refused, and so is a folder made by a build with\n"
                 "                    other provisioned keys\n"
                 "  --pictures DIR    save every captured image there as a PNG (4 times enlarged,\n"
                 "                    NNN-KIND-touchN.png), and for a run of several touches\n"
                 "                    (enroll, demo) a contact sheet of them with the finger\n"
                 "                    presented and the outcome (contact-sheet-touchN-M.png); a\n"
                 "                    verify leaves its one picture, its outcome said here\n"
                 "  --dump-files DIR  keep the image-dump exchange there for yv-dump: the device's\n"
                 "                    request (request.bin), the tool's accept (accept.bin), the\n"
                 "                    tool's key (dump-tool.key) and the encrypted image-dump\n"
                 "                    record of every capture (NNN-KIND-touchN.dump); later runs\n"
                 "                    of the same state folder add their records beside them\n"
                 "  --help            this text\n"
                 "\n"
                 "No file in a pictures or dump-files folder is ever replaced: a folder that\n"
                 "holds another state folder's pictures or dump files is refused (a pictures\n"
                 "folder is marked as its state folder's, in state-folder.id), and so is one\n"
                 "that is the state folder or lies inside it, by whatever path it is named.\n"
                 "\n"
                 "Exit status: 0 when the command did what it says; 1 when it failed, when no\n"
                 "enrolled template could be compared, when the relying party rejected a\n"
                 "verification, when the demonstration went wrong, or when a file of the run\n"
                 "or what it printed could not be written (each is said on the way); 2 for a\n"
                 "mistake on the command line; 130 or 143 for a run ended by SIGINT or\n"
                 "SIGTERM, which says what was kept (a write under way is finished first).\n",
                 kTimingRuns, kDefaultState);
}

// Reports `why` under the program's name through cli::Fail; every caller returns its result as the
// process's exit status.
int Fail(const std::string& why) { return cli::Fail("yv-demo", why); }

// A command-line mistake: one line on stderr pointing at --help, and status 2, which the help text
// promises for such mistakes.
int UsageError(const std::string& why) {
    std::fprintf(stderr, "yv-demo: %s (see yv-demo --help)\n", why.c_str());
    return 2;
}

// Accepts only a whole number from 1 to kMaxFinger. The last output of cli::WholeNumber is not
// used, because Parse gives its own sentence naming the range.
bool ParseFinger(const std::string& text, uint64_t* finger) {
    std::string unused;
    return cli::WholeNumber("--finger", text, 1, kMaxFinger, finger, &unused);
}

// The enrolment progress as kBarWidth characters, rounded down: 3 of 12 touches counted gives
// 3*32/12 = 8 '#' and then 24 '.'. It needs `needed` above zero and `counted` no larger than it.
std::string Bar(uint32_t counted, uint32_t needed) {
    const int filled = static_cast<int>(counted * kBarWidth / needed);
    return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
}

// The sentence after a touch's bar, decided in order: no image at all, then any nonzero accept
// code (one of them has its own sentence), then the update code. An update code that is not listed
// is shown by its number.
std::string TouchNote(const demo::EnrollStep& step) {
    if (!step.captured) return "no image (" + step.no_image + "); touch again";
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

// Session::Enroll calls this once per touch. It prints the touch number, the bar, and the share
// counted in percent (3 of 12 gives 25%), then the picture's path when one was saved.
void ReportStep(const demo::EnrollStep& step) {
    /* A person counts touches from 1; the finger's impressions from 0. */
    std::printf("  touch %-4u %s %3u%%  %s\n", step.touch + 1, Bar(step.counted, step.needed).c_str(),
                step.counted * 100 / step.needed, TouchNote(step).c_str());
    if (!step.picture.empty()) std::printf("             picture: %s\n", step.picture.c_str());
    // Flushed at every touch, so that each touch's line is out before the next one starts, and
    // before the hook below can end the process.
    cli::FlushStandardOutput();
    // Test hook. With the count at 2, the first two touches take it to 1 and then 0, and the third
    // takes it to -1, so the process ends with status 3 right after the third touch is reported.
    // std::_Exit runs no destructors or atexit handlers, so the enrolment is left unfinished.
    if (g_stop_after_touches >= 0 && --g_stop_after_touches < 0) std::_Exit(3);
}

// What the user should know beside the command's answer, in order with it.
void Note(const std::string& text) {
    // stdout is flushed before stderr is written, so answer text still in the buffer stays ahead
    // of the note when both streams go to one terminal or file.
    cli::FlushStandardOutput();
    std::fprintf(stderr, "yv-demo: %s\n", text.c_str());
}

// Each name in single quotes, joined by a comma and a space: names a and b give 'a', 'b'. An empty
// list gives an empty string.
std::string Names(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "'" : ", '") + names[i] + "'";
    return text;
}

// The interruption sentence is set before the session starts, so a signal during any touch says
// what is lost. `replacing` changes only that sentence. Returns 0, or Fail's status with the
// session's error.
int Enroll(demo::Session& session, const std::string& name, uint64_t finger, bool replacing = false) {
    demo::interruption::Doing("during the enrolment of '" + name + "': that enrolment is not kept; what was enrolled "
                              "before it is kept" + (replacing ? " ('" + name + "' as it was)" : ""));
    std::printf("Enrolling finger %llu as '%s': touch the sensor %u times.\n",
                static_cast<unsigned long long>(finger), name.c_str(), demo::Session::kTouchesToEnroll);
    std::string error;
    if (!session.Enroll(name, finger, ReportStep, &error)) return Fail(error);
    std::printf("Enrolled '%s': its template is sealed by the enclave and kept by the host.\n", name.c_str());
    return 0;
}

std::string Frames(uint64_t frames) {
    return std::to_string(frames) + (frames == 1 ? " sensor frame" : " sensor frames");
}

// The verdict of a verification that matched no template: what was
// compared, and what could not be.
int NoMatch(const demo::VerifyResult& result, uint64_t finger) {
    // There are three cases. With nothing skipped, it is a plain no match and status 0. With
    // templates skipped and none compared, there is no verdict and status 1. With some compared
    // and some skipped, both lists are named and the status is still 0. Verify has already printed
    // the reasons for the skips.
    const unsigned long long number = finger;
    if (result.skipped.empty()) {
        std::printf("Finger %llu: no match with any enrolled finger.\n", number);
        return 0;
    }
    std::vector<std::string> skipped;
    for (const demo::SkippedTemplate& t : result.skipped) skipped.push_back(t.name);
    if (result.compared.empty()) {
        std::printf("Finger %llu: no verdict: no enrolled template could be compared (said above).\n", number);
        return 1;
    }
    std::printf("Finger %llu: no match with %s; %s could not be compared (said above).\n", number,
                Names(result.compared).c_str(), Names(skipped).c_str());
    return 0;
}

// The templates whose files bear another name than the one they carry.
// Only the enclave can vouch for that name (a changed byte keeps the
// template from opening at all), so the sentence holds either way: such a
// file never verifies under its own name.
void ListMisnamed(const demo::StateStore& store, const std::vector<std::string>& names) {
    // This passes over a template that cannot be read, one whose blob gives no name (SealedName is
    // empty), and one whose carried name equals its file's name.
    for (const std::string& name : names) {
        demo::Bytes sealed;
        std::string unread;
        if (store.ReadTemplate(name, &sealed, &unread) != demo::ReadOutcome::kRead) continue;
        const std::string carried = demo::SealedName(sealed);
        if (carried.empty() || carried == name) continue;
        // The carried name goes through ShownName because its bytes come straight from the file.
        Note(store.TemplatePath(name) + " carries the name '" + demo::ShownName(carried) +
             "': a copied or renamed file (or a damaged one), which never verifies as '" + name + "'");
    }
}

// What an interruption of a verification costs.
std::string DuringVerification(uint64_t finger) {
    return "during a verification of finger " + std::to_string(finger) +
           ": it has no verdict; what was enrolled is kept";
}

// Verifies one touch of `finger` and prints the skipped and misnamed templates, the picture, the
// touch's cost and the verdict. Status 0 for a checked match or a plain no match. Status 1 for no
// usable image, no comparable template, or a value the relying party rejects. Fail's status when
// the session fails or an improved template is not stored.
int Verify(demo::Session& session, uint64_t finger, bool* matched = nullptr, demo::VerifyResult* out = nullptr) {
    demo::interruption::Doing(DuringVerification(finger));
    demo::VerifyResult result;
    std::string error;
    if (!session.Verify(finger, &result, &error)) return Fail(error);
    for (const demo::SkippedTemplate& t : result.skipped) {
        std::printf("  (template '%s' could not be compared: %s)\n", t.name.c_str(), t.reason.c_str());
    }
    for (const demo::MisnamedTemplate& t : result.misnamed) std::printf("  (%s)\n", demo::MisnamedSentence(t).c_str());
    if (!result.picture.empty()) std::printf("  picture: %s\n", result.picture.c_str());
    // With no usable image, `matched` and `out` are left untouched.
    if (!result.captured) {
        std::printf("  touch %u, %s read\n", result.touch + 1, Frames(result.frames).c_str());
        std::printf("Finger %llu: no usable image (%s); touch again.\n", static_cast<unsigned long long>(finger),
                    result.no_image.c_str());
        return 1;
    }
    // The last figure divides the enclave's CPU milliseconds by the time UsbMs() gives the USB
    // traffic at full speed: 2 ms against 4 ms prints 0.50.
    std::printf("  touch %u, %s read: enclave %.2f ms of CPU time; USB %llu bytes, %.2f ms at full speed "
                "(enclave/USB %.2f)\n",
                result.touch + 1, Frames(result.frames).c_str(), result.cost.enclave_ms,
                static_cast<unsigned long long>(result.cost.usb_bytes), result.cost.UsbMs(),
                result.cost.enclave_ms / result.cost.UsbMs());
    // A template held under another file's name is said with its file.
    const std::string matched_name = "'" + demo::ShownName(result.name) + "'" +
                                     (result.held_in.empty() ? "" : " (its template is in " + result.held_in + ")");
    // A match whose authentication value fails the relying party's check is printed as a
    // rejection. Its status 1 comes from the function's last line.
    if (result.matched && !result.value_checked) {
        std::printf("Finger %llu: MATCH with %s, but the authentication value DOES NOT CHECK OUT with the\n"
                    "relying party's key: the relying party rejects this verification, and nothing was stored.\n",
                    static_cast<unsigned long long>(finger), matched_name.c_str());
    } else if (result.matched) {
        std::printf("Finger %llu: MATCH with %s. Authentication value checked by the relying party.%s\n",
                    static_cast<unsigned long long>(finger), matched_name.c_str(),
                    result.template_updated ? " The template was improved." : "");
    }
    // The outputs are set before the no-match and storage cases return, so a caller learns the
    // verdict even when the result comes back through NoMatch.
    if (matched != nullptr) *matched = result.matched;
    if (out != nullptr) *out = result;
    if (!result.matched) return NoMatch(result, finger);
    // Reached only on a match. A failure to store the improved template takes precedence over the
    // value check.
    if (!result.not_stored.empty()) {
        return Fail("the improved template of '" + demo::ShownName(result.name) +
                    "' could not be stored (the stored one stays as it was): " + result.not_stored);
    }
    return result.value_checked ? 0 : 1;
}

// The demo command: enrol finger 1 as finger-1, verify it, verify finger 2, time kTimingRuns more
// verifications, then sum up. Any step's nonzero status ends the demonstration at once, before the
// summary.
int Demonstrate(demo::Session& session) {
    std::printf("== 1. Enrol finger %llu ==\n", static_cast<unsigned long long>(kDefaultFinger));
    if (int rc = Enroll(session, "finger-1", kDefaultFinger)) return rc;
    std::printf("\n== 2. Verify the same finger ==\n");
    // Verify sets these on every path that returns 0, so the summary always sees each touch's real
    // verdict.
    bool same = false;
    if (int rc = Verify(session, kDefaultFinger, &same)) return rc;
    std::printf("\n== 3. Verify a different finger ==\n");
    bool other = true;
    // For Verify, a match here is no error: a wrongly accepted finger 2 returns 0 and is judged in
    // the summary.
    if (int rc = Verify(session, kOtherFinger, &other)) return rc;

    std::printf("\n== 4. Cost of one verification: the enclave beside its USB link ==\n");
    std::printf("%d more touches of finger %llu, for the timing alone (\"timing\" on the contact sheet):\n",
                kTimingRuns, static_cast<unsigned long long>(kDefaultFinger));
    std::vector<demo::VerificationCost> runs;
    // The loop calls Session::Verify directly under the label "timing". Each of these touches
    // prints one line, and their verdicts do not change the status.
    demo::interruption::Doing("during the timing verifications: they change nothing; what was enrolled is kept");
    for (int i = 0; i < kTimingRuns; ++i) {
        demo::VerifyResult r;
        std::string error;
        if (!session.Verify(kDefaultFinger, &r, &error, "timing")) return Fail(error);
        const std::string outcome = !r.captured ? "no usable image (" + r.no_image + ")"
                                    : r.matched ? "match" : "no match";
        std::printf("  timing touch %u, %s read: %s", r.touch + 1, Frames(r.frames).c_str(), outcome.c_str());
        // Only a captured touch has a cost worth timing. A touch with no usable image is listed
        // but left out of the median.
        if (r.captured) {
            std::printf("; enclave %.2f ms, USB %llu bytes", r.cost.enclave_ms,
                        static_cast<unsigned long long>(r.cost.usb_bytes));
            runs.push_back(r.cost);
        }
        std::printf("\n");
    }
    if (!runs.empty()) {
        // Sorted by enclave time alone. With 5 costs the median is runs[2], the third smallest;
        // with 4 it is runs[2], the higher of the middle two. Its USB bytes and ratio belong to
        // that same run.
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
    // Status 0 only when finger 1 was recognised and finger 2 was rejected.
    return same && !other ? 0 : 1;
}

// What the run wrote in the dump-files folder, in one sentence.
std::string DumpFilesSentence(const demo::DumpFilesKept& kept, const std::string& folder) {
    // For example, the full exchange and 3 records give "The image-dump exchange and 3 image-dump
    // records of this run are in DIR (for yv-dump)." A single record alone gives "1 image-dump
    // record of this run is in DIR", in the singular.
    std::vector<std::string> parts;
    if (kept.exchange_files == demo::DumpFilesKept::kExchangeFiles) {
        parts.push_back("the image-dump exchange");
    } else if (kept.exchange_files > 0) {
        parts.push_back("part of the image-dump exchange");
    }
    if (kept.records > 0) {
        parts.push_back(std::to_string(kept.records) +
                        (kept.records == 1 ? " image-dump record" : " image-dump records"));
    }
    // This run wrote nothing. An earlier exchange, if any, is named, so the folder is not taken
    // for empty. Otherwise the failures were already noted.
    if (parts.empty() && kept.earlier_exchange) {
        return folder + " holds the image-dump exchange of an earlier run; this run added no image-dump record to it.";
    }
    if (parts.empty()) return "No image-dump file of this run could be written in " + folder + " (said above).";
    std::string sentence = parts[0] + (parts.size() > 1 ? " and " + parts[1] : "");
    // Only a leading letter changes case; a sentence that starts with a record count is left as it
    // is.
    sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    // Plural when two parts are joined or there are several records; the exchange alone takes
    // "is".
    const bool several = parts.size() > 1 || kept.records > 1;
    return sentence + " of this run " + (several ? "are" : "is") + " in " + folder +
           (kept.earlier_exchange ? ", beside the image-dump exchange of an earlier run" : "") + " (for yv-dump).";
}

// The parsed command line. `finger` holds kDefaultFinger until --finger replaces it, so only
// `finger_given` tells Check that --finger was written.
struct CommandLine {
    std::string state = kDefaultState;
    std::string pictures;
    std::string dump_files;
    std::string command;
    std::vector<std::string> operands;
    uint64_t finger = kDefaultFinger;
    bool finger_given = false;
    bool replace = false;
    bool help = false;
};

// The words of the command line, each option at most once; false with the
// mistake in a sentence.
bool Parse(int argc, char** argv, CommandLine* line, std::string* error) {
    cli::OnceEach given;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help is answered at once, and the words after it are left unread. A mistake before it
        // has already returned false.
        if (arg == "--help" || arg == "-h") {
            line->help = true;
            return true;
        }
        const bool folder = arg == "--state" || arg == "--pictures" || arg == "--dump-files";
        if ((folder || arg == "--finger" || arg == "--replace") && !given.Take(arg, error)) return false;
        if (folder) {
            if (i + 1 == argc) {
                *error = arg + " needs a folder";
                return false;
            }
            const std::string value = argv[++i];
            // An empty value is refused here, so an empty pictures or dump-files path later always
            // means the option was not given.
            if (value.empty()) {
                *error = arg + " needs a folder, and '' names none";
                return false;
            }
            (arg == "--state" ? line->state : arg == "--pictures" ? line->pictures : line->dump_files) = value;
        } else if (arg == "--finger") {
            // A missing value and an out-of-range one get the same sentence.
            if (i + 1 == argc || !ParseFinger(argv[i + 1], &line->finger)) {
                *error = "--finger needs a finger number from 1 to " + std::to_string(kMaxFinger);
                return false;
            }
            ++i;
            line->finger_given = true;
        } else if (arg == "--replace") {
            line->replace = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option '" + arg + "'";
            return false;
        } else if (line->command.empty()) {
            // A lone '-' is not an option. Like any other word, it becomes the command, or an
            // operand once there is a command.
            line->command = arg;
        } else {
            line->operands.push_back(arg);
        }
    }
    return true;
}

// The command and what goes with it; false with the mistake.
bool Check(const CommandLine& line, std::string* error) {
    static const char* const kCommands[] = {"demo",      "enroll", "verify", "list",
                                            "delete",    "calibrate", "reset", "info"};
    const std::string& command = line.command;
    // enroll and delete take exactly one operand, the name; every other command takes none.
    const size_t operands = command == "enroll" || command == "delete" ? 1 : 0;
    // The checks run in this order, and the first that fails is the one reported.
    // ValidTemplateName is checked only for enroll, so a name given to delete is not checked here.
    if (command.empty()) {
        *error = "no command given";
    } else if (std::none_of(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return command == c; })) {
        *error = "unknown command '" + command + "'";
    } else if (line.operands.size() != operands) {
        *error = "wrong arguments for '" + command + "'";
    } else if (line.replace && command != "enroll") {
        *error = "--replace goes with 'enroll' alone";
    } else if (line.finger_given && command != "enroll" && command != "verify") {
        *error = "--finger goes with 'enroll' and 'verify' alone";
    } else if (command == "enroll" && !demo::ValidTemplateName(line.operands[0])) {
        *error = "a finger's name is 1 to 32 letters, digits, '-' or '_'";
    }
    // Valid exactly when no check wrote a sentence, which needs `error` to arrive empty.
    return error->empty();
}

}  // namespace

int main(int argc, char** argv) {
    // Set up before anything can be printed. Interruption handling starts before any folder is
    // touched.
    cli::GuardStandardStreams("yv-demo");
    demo::interruption::Start();
    // std::atoi gives 0 for text that is not a number, and 0 ends the process at the first
    // reported touch; a negative value leaves the hook off.
    if (const char* stop = std::getenv("YV_DEMO_STOP_AFTER_TOUCHES")) g_stop_after_touches = std::atoi(stop);
    CommandLine line;
    std::string error;
    // Parse and Check mistakes both exit with status 2 through UsageError, before any folder is
    // read.
    if (!Parse(argc, argv, &line, &error)) return UsageError(error);
    if (line.help) {
        Usage(stdout);
        return 0;
    }
    if (!Check(line, &error)) return UsageError(error);
    const std::string& command = line.command;
    const std::string& state = line.state;

    demo::StateStore store(state);
    // Listing reads the folder alone: every file in it is replaced whole,
    // so a run that holds it changes nothing a listing could see half done.
    if (command == "list") {
        // A missing folder is reported as nothing enrolled, with status 0, and list never creates
        // one.
        if (store.Missing()) {
            std::printf("No finger is enrolled (there is no state folder at %s yet).\n", state.c_str());
            return 0;
        }
        if (const std::string problem = store.Problem(); !problem.empty()) return Fail(problem);
        // The mark is checked as every other command checks it; a damaged
        // one is said, and left for a run that changes the folder to mend.
        switch (demo::ReadProvisioning(store, &error)) {
            case demo::Provisioning::kOther:
            case demo::Provisioning::kFailed: return Fail(error);
            case demo::Provisioning::kDamaged:
                Note(error + ": the next run that uses the folder marks it as this build's");
                break;
            case demo::Provisioning::kOurs:
            case demo::Provisioning::kUnmarked: break;
        }
        const auto names = store.TemplateNames();
        if (names.empty()) std::printf("No finger is enrolled.\n");
        for (const std::string& name : names) std::printf("%s\n", name.c_str());
        // These notes go to stderr after the listing, which leaves stdout to the names or to the
        // sentence that there are none.
        ListMisnamed(store, names);
        return 0;
    }
    // The other commands change the folder: one run at a time. Deleting and
    // verifying need a folder that is there already. A run refused for its
    // output folders makes nothing, not even a new state folder.
    const bool needs_folder = command == "delete" || command == "verify";
    // For delete and verify, Problem checks the folder whether or not it exists, and Create never
    // gives them a new one. The other commands check only a folder that exists.
    if (needs_folder || !store.Missing()) {
        if (const std::string problem = store.Problem(); !problem.empty()) return Fail(problem);
    }
    if (const std::string problem = demo::OutputFoldersProblem(store, line.pictures, line.dump_files);
        !problem.empty()) {
        return Fail(problem);
    }
    // Create comes before Lock, so even a brand-new folder is held before anything is read from
    // it.
    if (!needs_folder && !store.Create(&error)) return Fail(error);
    if (!store.Lock(&error)) return Fail(error);
    // delete needs no session: it returns before any device is opened.
    if (command == "delete") {
        if (!store.DeleteTemplate(line.operands[0], &error)) return Fail(error);
        std::printf("Deleted '%s'.\n", line.operands[0].c_str());
        return 0;
    }
    // Read under the lock, so the checks below see the folder as this run will use it.
    const std::vector<std::string> enrolled = store.TemplateNames();
    if (command == "verify" && enrolled.empty()) return Fail("no finger is enrolled yet; enrol one first");
    // Without --replace, an existing name is refused before any touch is taken.
    if (command == "enroll" && !line.replace && store.HasTemplate(line.operands[0])) {
        return Fail("'" + line.operands[0] + "' is enrolled already; enrol under another name, or add --replace to "
                    "put this finger in its place");
    }
    if (command == "demo" && !enrolled.empty()) {
        return Fail("the demonstration needs a state folder where no finger is enrolled, for its result to mean "
                    "anything, and " + state + " holds " + Names(enrolled) +
                    "; give it a new folder with --state");
    }

    // The demonstration lists the templates it stores, so that a folder it
    // left can be told from one where a person enrolled fingers.
    if (command == "demo") store.MarkTemplatesIn(demo::state_file::kDemoTemplates);

    // The session gets the two output folders, each empty when not given, and Note, so its own
    // notes flush stdout first too.
    demo::Session session(&store, demo::SessionOptions{line.pictures, line.dump_files, Note});
    bool calibrated_now = false;
    // Opening may calibrate the sensor, which it reports through calibrated_now. A failure to open
    // ends the run before the command runs.
    if (!session.Open(&calibrated_now, &error)) return Fail(error);
    // For calibrate this sentence is left out, because that command reports the calibration itself
    // below.
    if (calibrated_now && command != "calibrate") {
        std::printf("The sensor had no stored calibration the enclave accepts (none yet, or one it did not "
                    "seal): calibrated it.\n");
    }
    // The command's status. demo, enroll and verify set it and still go on to the contact sheet
    // and Close. A failure of calibrate, reset or info returns at once.
    int rc = 0;
    if (command == "demo") {
        rc = Demonstrate(session);
    } else if (command == "enroll") {
        // The replacing flag is true only when --replace meets an existing template; --replace
        // with a new name is an ordinary enrolment.
        rc = Enroll(session, line.operands[0], line.finger, line.replace && store.HasTemplate(line.operands[0]));
    } else if (command == "verify") {
        rc = Verify(session, line.finger);
    } else if (command == "calibrate") {
        // A sensor without a stored calibration was calibrated just now.
        if (!calibrated_now && !session.Calibrate(&error)) return Fail(error);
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
    demo::interruption::Doing("after the command had finished: what it did is kept");
    // Empty when no sheet was made, and then nothing is printed about one.
    const std::string sheet = session.WriteContactSheet();
    if (!sheet.empty()) std::printf("Every touch of this run, with its outcome: %s\n", sheet.c_str());
    if (!line.dump_files.empty()) {
        std::printf("%s\n", DumpFilesSentence(session.dump_files_kept(), line.dump_files).c_str());
    }
    // A failure to close overrides the command's status.
    if (!session.Close(&error)) return Fail(error);
    // Files that could not be written turn a successful run into status 1, but keep any nonzero
    // status the command already had.
    if (const uint32_t lost = session.files_not_written()) {
        Note(std::to_string(lost) + (lost == 1 ? " file" : " files") +
             " of this run could not be written (said above)");
        if (rc == 0) rc = 1;
    }
    return rc;
}
