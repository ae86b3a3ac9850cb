/*
 * The untrusted runtime stand-in's loader: before it loads an enclave it
 * asks the processor (CPUID, which only code outside an enclave may execute)
 * for the instructions the enclave's code executes without asking. This file
 * is an archive of its own, outside the enclave's.
 */
#include <cpuid.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/sgx_urts.h"

namespace {

constexpr unsigned kFeatureLeaf = 1;

/* Bits of CPUID leaf 1's ECX, in the order a sentence names them. */
struct EnclaveInstruction {
    const char* name;
    uint32_t ecx_bit;
};
constexpr EnclaveInstruction kEnclaveInstructions[] = {
    {"AES-NI", 25},    /* every AES of the enclave */
    {"PCLMULQDQ", 1},  /* GCM's hash */
    {"RDRAND", 30},    /* the random source */
};

std::atomic<bool> g_faked{false};
std::atomic<uint32_t> g_fake_ecx{0};

uint32_t processor_features() {
    if (g_faked.load()) return g_fake_ecx.load();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(kFeatureLeaf, &eax, &ebx, &ecx, &edx) ? ecx : 0;
}

}  // namespace

std::string sgx_sim_missing_instructions(uint32_t cpuid_leaf1_ecx) {
    std::string missing[sizeof kEnclaveInstructions / sizeof kEnclaveInstructions[0]];
    size_t count = 0;
    for (const EnclaveInstruction& instruction : kEnclaveInstructions) {
        if ((cpuid_leaf1_ecx >> instruction.ecx_bit & 1u) == 0) missing[count++] = instruction.name;
    }
    std::string sentence;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) sentence += i + 1 == count ? " and " : ", ";
        sentence += missing[i];
    }
    return sentence;
}

void sgx_sim_fake_processor_features(const uint32_t* cpuid_leaf1_ecx) {
    if (cpuid_leaf1_ecx != nullptr) g_fake_ecx.store(*cpuid_leaf1_ecx);
    g_faked.store(cpuid_leaf1_ecx != nullptr);
}

void sgx_sim_require_enclave_processor() {
    const std::string missing = sgx_sim_missing_instructions(processor_features());
    if (missing.empty()) return;
    std::fprintf(stderr,
                 "The enclave cannot run on this processor: it lacks %s, which every processor with SGX has.\n",
                 missing.c_str());
    std::exit(EXIT_FAILURE);
}

sgx_status_t sgx_create_enclave(const sgx_enclave_image* image, sgx_enclave_id_t* eid) {
    sgx_sim_require_enclave_processor();
    return sgx_sim_register_enclave(image, eid);
}
