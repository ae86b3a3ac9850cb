// Writes a fresh provisioning pair into a folder:
//   enclave.provisioning   compiled into the enclave (YV_PROVISIONING_ENCLAVE)
//   outside.provisioning   for the bridge firmware and the dump tool
//                          (YV_PROVISIONING_OUTSIDE)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "tools/cli/arguments.h"
#include "tools/cli/run_files.h"
#include "tools/cli/standard_streams.h"
#include "tools/provision/provisioning_generator.h"

namespace {

// The usage line is shared by the help text and by the message printed when FOLDER is missing.
constexpr char kUsage[] = "usage: yv-provision [--test-only] FOLDER\n";

void Help() {
    std::printf(
        "%s"
        "Writes a fresh provisioning pair with new keys: FOLDER/enclave.provisioning,\n"
        "built into the enclave, and FOLDER/outside.provisioning, for the bridge firmware\n"
        "and the dump tool. A build takes them with\n"
        "  -DYV_PROVISIONING_ENCLAVE=FOLDER/enclave.provisioning\n"
        "  -DYV_PROVISIONING_OUTSIDE=FOLDER/outside.provisioning\n"
        "FOLDER is made when it does not exist (readable by its owner only, as are the\n"
        "files); existing files are never written over.\n"
        "\n"
        "  --test-only   mark both records as test material (default: not marked)\n"
        "  --help        this text\n",
        kUsage);
}

int Misuse(const std::string& why) { return cli::Misuse("yv-provision", why); }

// The folder and any missing parents; the keys' own folder for its owner
// alone.
bool MakeFolder(const std::string& folder, std::string* error) {
    struct stat s;
    // An existing folder is accepted as it is: its mode is left unchanged, so the owner-only rule
    // applies only to folders this tool makes.
    if (stat(folder.c_str(), &s) == 0) {
        if (S_ISDIR(s.st_mode)) return true;
        *error = folder + " is not a folder";
        return false;
    }
    // The search starts at index 1 so that the leading '/' of an absolute path does not yield an
    // empty prefix; for "a/b/c" the prefixes made are "a", "a/b", then the whole "a/b/c" once find
    // returns npos.
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        // Parents get 0777, which the umask reduces, and only the last component gets 0700; EEXIST
        // is tolerated so that existing parents are walked through.
        if (mkdir(part.c_str(), at == std::string::npos ? 0700 : 0777) != 0 && errno != EEXIST) {
            *error = "cannot make the folder " + part + ": " + std::strerror(errno);
            return false;
        }
        if (at == std::string::npos) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    cli::GuardStandardStreams("yv-provision");
    bool test_only = false;
    std::string folder;
    cli::Arguments args(argc, argv);
    cli::OnceEach once;
    std::string arg, error;
    // Help is honoured wherever it appears and ends the run at once, even after other arguments.
    while (args.Next(&arg)) {
        if (cli::IsHelp(arg)) {
            Help();
            return 0;
        }
        if (arg == "--test-only") {
            // A repeated --test-only fails here, through the error that once.Take reports.
            if (!once.Take(arg, &error)) return Misuse(error);
            test_only = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return Misuse("unknown option '" + arg + "'");
        } else if (!folder.empty()) {
            return Misuse("one FOLDER only ('" + folder + "', then '" + arg + "')");
        } else {
            folder = arg;
        }
    }
    // Exit status 2 is used for a missing FOLDER, with a pointer to --help.
    if (folder.empty()) {
        std::fprintf(stderr, "%s(yv-provision --help says more)\n", kUsage);
        return 2;
    }
    if (!MakeFolder(folder, &error)) {
        return cli::Fail("yv-provision", error);
    }
    const std::string enclave = folder + "/enclave.provisioning";
    const std::string outside = folder + "/outside.provisioning";
    cli::RunFiles files(false, "a provisioning file is never written over");
    // Both outputs are checked before any key exists, so a refused path stops the run before keys
    // are generated.
    if (!files.Output(enclave, &error) || !files.Output(outside, &error)) {
        return cli::Fail("yv-provision", error);
    }
    provisioning_pair pair;
    if (!provisioning_generate(test_only, &pair)) {
        std::fprintf(stderr, "yv-provision: could not generate the keys\n");
        return 1;
    }
    // Key material: for the owner's eyes only.
    if (!files.Write(enclave, pair.enclave.data(), pair.enclave.size(), true, &error)) {
        return cli::Fail("yv-provision", error);
    }
    // Half a pair is no use to anyone: without the outside file, no enclave file.
    if (!files.Write(outside, pair.outside.data(), pair.outside.size(), true, &error)) {
        // The enclave file is already written at this point, so it is deleted here, and the result
        // of that delete is not checked.
        std::remove(enclave.c_str());
        return cli::Fail("yv-provision", error);
    }
    std::printf("wrote %s and %s\n", enclave.c_str(), outside.c_str());
    return 0;
}
