#include "platform/secure_wipe.h"

void secure_wipe(void* buffer, size_t length) {
    if (buffer == nullptr) return;
    volatile unsigned char* p = static_cast<volatile unsigned char*>(buffer);
    while (length-- != 0) *p++ = 0;
}
