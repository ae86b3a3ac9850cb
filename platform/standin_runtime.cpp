/*
 * Stand-in for both halves of the platform's call boundary: the untrusted
 * runtime's enclave registry (sgx_create_enclave's last step, after the
 * processor check of sgx_urts.cpp), sgx_destroy_enclave and ecall entry, and the
 * trusted runtime's ecall dispatch, sgx_ocall, sgx_ocalloc, sgx_ocfree,
 * sgx_is_within_enclave, sgx_is_outside_enclave and sgx_lfence. Both share
 * one per-thread record of which ocall table serves the current ecall and
 * whether an ocall is in progress, kept in the system's thread-local storage.
 */
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sgx_trts.h"
#include "platform/sgx_urts.h"
#include "platform/untrusted_memory.h"

namespace {

struct ThreadState {
    const sgx_ocall_table* ocall_table = nullptr;
    uint32_t ocall_depth = 0;
    std::vector<void*> ocalloc_frame;
};

thread_local ThreadState t_state;

struct LoadedEnclave {
    const sgx_enclave_image* image;
    std::once_flag init_once;
    sgx_status_t init_status = SGX_SUCCESS;
};

/* Loaded enclaves by id (id = index + 1). Entries are never removed, only
 * emptied, so a pointer read under the lock stays valid. */
std::mutex g_registry_mutex;
std::vector<std::unique_ptr<LoadedEnclave>> g_enclaves;

/* The loaded enclave and its image, read together under the lock; null when
 * the id is unknown or the enclave destroyed. */
LoadedEnclave* find_enclave(sgx_enclave_id_t eid, const sgx_enclave_image** image) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (eid == 0 || eid > g_enclaves.size() || g_enclaves[eid - 1]->image == nullptr) {
        return nullptr;
    }
    *image = g_enclaves[eid - 1]->image;
    return g_enclaves[eid - 1].get();
}

}  // namespace

int sgx_is_within_enclave(const void* addr, size_t size) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(addr);
    if (start + (size == 0 ? 0 : size - 1) < start) return 0;
    /* The enclave is every address but the host window. */
    return untrusted_overlaps(addr, size) ? 0 : 1;
}

int sgx_is_outside_enclave(const void* addr, size_t size) {
    return untrusted_contains(addr, size) ? 1 : 0;
}

void sgx_lfence() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ __volatile__("lfence" ::: "memory");
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

void* sgx_ocalloc(size_t size) {
    void* block = untrusted_alloc(size);
    if (block != nullptr) t_state.ocalloc_frame.push_back(block);
    return block;
}

void sgx_ocfree() {
    for (void* block : t_state.ocalloc_frame) untrusted_free(block);
    t_state.ocalloc_frame.clear();
}

sgx_status_t sgx_ocall(uint32_t index, void* ms) {
    const sgx_ocall_table* table = t_state.ocall_table;
    if (table == nullptr) return SGX_ERROR_UNEXPECTED;
    if (index >= table->count || table->functions[index] == nullptr) {
        return SGX_ERROR_INVALID_FUNCTION;
    }
    ++t_state.ocall_depth;
    const sgx_status_t status = table->functions[index](ms);
    --t_state.ocall_depth;
    return status;
}

sgx_status_t sgx_sim_register_enclave(const sgx_enclave_image* image, sgx_enclave_id_t* eid) {
    if (image == nullptr || eid == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    auto enclave = std::make_unique<LoadedEnclave>();
    enclave->image = image;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_enclaves.push_back(std::move(enclave));
    *eid = g_enclaves.size();
    return SGX_SUCCESS;
}

sgx_status_t sgx_destroy_enclave(sgx_enclave_id_t eid) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (eid == 0 || eid > g_enclaves.size() || !g_enclaves[eid - 1]) {
        return SGX_ERROR_INVALID_ENCLAVE_ID;
    }
    /* Kept allocated: a thread still inside may hold the pointer. */
    g_enclaves[eid - 1]->image = nullptr;
    return SGX_SUCCESS;
}

sgx_status_t sgx_ecall(sgx_enclave_id_t eid, uint32_t index,
                       const sgx_ocall_table* ocall_table, void* ms) {
    if (t_state.ocall_depth != 0) return SGX_ERROR_ECALL_NOT_ALLOWED;
    const sgx_enclave_image* image = nullptr;
    LoadedEnclave* enclave = find_enclave(eid, &image);
    if (enclave == nullptr) return SGX_ERROR_INVALID_ENCLAVE_ID;

    std::call_once(enclave->init_once, [enclave, image, ocall_table]() {
        if (image->initialise == nullptr) return;
        const sgx_ocall_table* saved = t_state.ocall_table;
        t_state.ocall_table = ocall_table;
        enclave->init_status = image->initialise();
        t_state.ocall_table = saved;
    });
    if (enclave->init_status != SGX_SUCCESS) return enclave->init_status;

    if (index >= image->ecall_count || image->ecalls[index] == nullptr) {
        return SGX_ERROR_INVALID_FUNCTION;
    }
    const sgx_ocall_table* saved = t_state.ocall_table;
    t_state.ocall_table = ocall_table;
    const sgx_status_t status = image->ecalls[index](ms);
    t_state.ocall_table = saved;
    return status;
}

const sgx_ocall_table* sgx_sim_bind_ocall_table(const sgx_ocall_table* table) {
    const sgx_ocall_table* previous = t_state.ocall_table;
    t_state.ocall_table = table;
    return previous;
}
