/*
 * The provisioning record format: the one place where built-in key material
 * is written down. A record is text, one setting a line:
 *
 *   # comment
 *   role enclave
 *   tls.psk 0123...
 *
 * The role line names whose record it is (the enclave's, or the outside
 * parties'), every other line a setting and its bytes in hexadecimal. A
 * reader names every setting it expects with its exact size; a record is
 * accepted only when it holds each of them exactly once, at that size, and
 * nothing else.
 */
#ifndef YV_PLATFORM_PROVISIONING_RECORD_H
#define YV_PLATFORM_PROVISIONING_RECORD_H

#include <cstddef>
#include <cstdint>

struct provisioning_field {
    const char* name;
    size_t offset; /* where its bytes go in the output structure */
    size_t size;
};

/* Fills `out` from the record; false (with `out` wiped) when the record is
 * not exactly what the field table describes. */
bool provisioning_parse(const char* text, size_t length, const char* role,
                        const provisioning_field* fields, size_t field_count, uint8_t* out,
                        size_t out_size);

#endif
