/*
 * The secure image log: the dump-authorisation exchange that
 * CImageLog::Init answers at every device initialisation, the functions the
 * image-dump hooks point at once dumps are on, and the two callbacks through
 * which dump records are wrapped for the host tool's key and stored.
 *
 * The exchange, under named host data of the device ("\e" is ESC):
 *   "\e:DUMP:CHECK:"  u32 0              -> a request container under "\e:DUMP:REQUEST:"
 *                     u32 2, accept      -> verified and kept sealed under
 *                                           "\e:DUMP:CERTIFICATE:"; result under "\e:DUMP:RESULT:"
 *                     u32 3, certificate -> verified again and the u32 under "\e:DUMP:FLAGS:"
 *                                           read; non-zero flags switch dumps on; result as above
 * Records go to "\e:DUMP:FILE:" followed by the dump name.
 */
#ifndef YV_SECURITY_IMAGE_LOG_H
#define YV_SECURITY_IMAGE_LOG_H

#include <cstdint>

#include "enclave/win_types.h"
#include "security/image_log_state.h"

constexpr char16_t DUMP_KEY_CHECK[] = u"\033:DUMP:CHECK:";
constexpr char16_t DUMP_KEY_REQUEST[] = u"\033:DUMP:REQUEST:";
constexpr char16_t DUMP_KEY_CERTIFICATE[] = u"\033:DUMP:CERTIFICATE:";
constexpr char16_t DUMP_KEY_RESULT[] = u"\033:DUMP:RESULT:";
constexpr char16_t DUMP_KEY_FLAGS[] = u"\033:DUMP:FLAGS:";
constexpr char16_t DUMP_KEY_FILE_PREFIX[] = u"\033:DUMP:FILE:";

/* The commands a host leaves under "\e:DUMP:CHECK:". */
constexpr uint32_t DUMP_COMMAND_REQUEST = 0;
constexpr uint32_t DUMP_COMMAND_ACCEPT = 2;
constexpr uint32_t DUMP_COMMAND_CERTIFICATE = 3;
/* The most a "\e:DUMP:CHECK:" value may hold, command included. */
constexpr uint32_t DUMP_CHECK_MAX_SIZE = 2048;
/* Characters of a "\e:DUMP:FILE:" key, terminator included. */
constexpr uint32_t DUMP_FILE_KEY_CHARS = 256;
/* RSA-OAEP with SHA-256 wraps at most the modulus size minus this. */
constexpr uint32_t RSA_OAEP_SHA256_OVERHEAD = 2 * 32 + 2;

/* What the hooks point at while dumps are on. They carry the names of the
 * global hooks they serve, hence their own namespace. */
namespace image_log {
/* 1 when the dump flags share a bit with the mask. */
BOOL IsDumpEnabled(uint32_t mask);
/* One image record for the host tool's key; 0 while no key is held. */
BOOL DumpImage(const char16_t* name, const uint8_t* pixels, uint32_t width, uint32_t height);
}  // namespace image_log

/* The dump record's key-wrap callback: RSA-OAEP under the accepted key. The
 * context is the image_log_state. */
BOOL EncryptKeyCallback(void* context, const uint8_t* input, uint32_t input_length,
                        uint8_t* output, uint32_t output_capacity, uint32_t* output_length);
/* The dump record's writer: stores the record under "\e:DUMP:FILE:" + name. */
BOOL WriteFileCallback(void* context, const char16_t* name, const uint8_t* data, uint32_t length);

#endif
