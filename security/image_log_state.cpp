/*
 * Defines the single image_log_state, the two hooks, which start at the answer-FALSE functions,
 * and the CImageLog lifetime around them. The constructor zeroes the state and sets the first
 * provisioned signer key; the destructor and Reset free the held key and zero everything, and
 * Reset also sends both hooks back to the off functions.
 */
#include "security/image_log_state.h"

#include <cstring>

#include "platform/provisioned_settings.h"

image_log_state_t image_log_state;

is_dump_enabled_hook IsDumpEnabled = NoDumpEnabled;
dump_image_hook DumpImage = NoDumpImage;

namespace {

/* Frees the held key and zeroes the whole state, signer included. */
void ClearImageLogState() {
    // Freed before the memset, which would otherwise lose the pointer.
    rsa_free_key_descriptor(image_log_state.accept.descriptor);
    std::memset(&image_log_state, 0, sizeof image_log_state);
}

}  // namespace

BOOL NoDumpEnabled(uint32_t) { return FALSE; }

BOOL NoDumpImage(const char16_t*, const uint8_t*, uint32_t, uint32_t) { return FALSE; }

CImageLog::CImageLog() {
    std::memset(&image_log_state, 0, sizeof image_log_state);
    image_log_state.accept.signer_public_key = provisioned().dump_auth_public_key_1;
}

CImageLog::~CImageLog() { ClearImageLogState(); }

BOOL CImageLog::Reset() {
    IsDumpEnabled = NoDumpEnabled;
    DumpImage = NoDumpImage;
    ClearImageLogState();
    return TRUE;
}
