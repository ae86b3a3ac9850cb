// Writes a fresh provisioning pair into a folder:
//   enclave.provisioning   compiled into the enclave (YV_PROVISIONING_ENCLAVE)
//   outside.provisioning   for the bridge firmware and the dump tool
//                          (YV_PROVISIONING_OUTSIDE)
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/provision/provisioning_generator.h"

namespace {

bool write_private_file(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wx");
    if (file == nullptr) return false;
    chmod(path.c_str(), 0600);
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}

void usage() {
    std::fprintf(stderr,
                 "usage: yv-provision [--test-only] FOLDER\n"
                 "Writes FOLDER/enclave.provisioning and FOLDER/outside.provisioning with new\n"
                 "keys; existing files are never overwritten.\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool test_only = false;
    const char* folder = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--test-only") == 0) {
            test_only = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || argv[i][0] == '-' || folder != nullptr) {
            usage();
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        } else {
            folder = argv[i];
        }
    }
    if (folder == nullptr) {
        usage();
        return 2;
    }
    provisioning_pair pair;
    if (!provisioning_generate(test_only, &pair)) {
        std::fprintf(stderr, "yv-provision: could not generate the keys\n");
        return 1;
    }
    const std::string base(folder);
    if (!write_private_file(base + "/enclave.provisioning", pair.enclave) ||
        !write_private_file(base + "/outside.provisioning", pair.outside)) {
        std::fprintf(stderr, "yv-provision: could not write new files in %s (do they exist already?)\n",
                     folder);
        return 1;
    }
    std::printf("wrote %s/enclave.provisioning and %s/outside.provisioning\n", folder, folder);
    return 0;
}
