/*
 * Linked into every program of the build: the enclave's code executes AES-NI,
 * PCLMULQDQ and RDRAND without asking, so a program that runs any of it (a
 * white-box test, a benchmark, a tool) checks the processor before main, and
 * says which instruction is missing rather than dying of an illegal
 * instruction somewhere later.
 */
#include "platform/sgx_urts.h"

namespace {

__attribute__((constructor)) void check_processor_before_main() { sgx_sim_require_enclave_processor(); }

}  // namespace
