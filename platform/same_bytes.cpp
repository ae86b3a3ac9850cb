#include "platform/same_bytes.h"

/* The library's header declares its function without C linkage for C++. */
extern "C" {
#include <mbedtls/constant_time.h>
}

bool same_bytes(const uint8_t* a, const uint8_t* b, uint32_t length) {
    return mbedtls_ct_memcmp(a, b, length) == 0;
}
