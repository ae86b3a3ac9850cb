/*
 * State of the secure image log: the global image_log_state with its accept
 * context, the two image-dump hooks that the capture code calls, and the
 * CImageLog base class through which the device object owns it all.
 *
 * The log starts off: both hooks answer 0 until an authorised host tool has
 * switched dumps on, and again after a reset. The exchange that switches
 * them on and the functions they then point at are in security/image_log.h.
 */
#ifndef YV_SECURITY_IMAGE_LOG_STATE_H
#define YV_SECURITY_IMAGE_LOG_STATE_H

#include <cstdint>

#include "enclave/win_types.h"
#include "security/crypto_helpers.h"

/* Masks the capture code asks IsDumpEnabled about, and the dump names. */
constexpr uint32_t DUMP_GET_IMAGE = 0x01000000;  /* stored image after a capture */
constexpr uint32_t DUMP_BOOT_RAW = 0x10000000;   /* boot-scan data as the bridge returned it */
constexpr uint32_t DUMP_BOOT_IMAGE = 0x20000000; /* the boot-scan image */
constexpr uint32_t DUMP_BOOT_FAIL = 0x40000000;  /* boot-scan image of a failed check */
constexpr char16_t DUMP_NAME_GET_IMAGE[] = u"GetImage";
constexpr char16_t DUMP_NAME_BOOT_RAW[] = u"bootRaw";
constexpr char16_t DUMP_NAME_BOOT_IMAGE[] = u"bootImage";
constexpr char16_t DUMP_NAME_BOOT_FAIL[] = u"bootFail";

/* What the device key exchange learns from an accept container. */
struct accept_context {
    uint8_t key_tag[16];                 /* written into every dump record */
    uint32_t descriptor_size;            /* 24 once a key is held */
    rsa_key_descriptor* descriptor;      /* the host tool's RSA key, owned; null when none */
    const uint8_t* signer_public_key;    /* 64 bytes, or null: then the second built-in key */
};

struct image_log_state_t {
    uint32_t dump_flags;     /* from "\e:DUMP:FLAGS:"; 0: no dumps */
    uint64_t device_handle;  /* the host's handle, for every named-data call */
    accept_context accept;
};

/* One instance, for the one device object; reached only through the device,
 * whose operations run one at a time under its call lock, and which is built
 * and deleted only while no call is inside it. */
extern image_log_state_t image_log_state;

typedef BOOL (*is_dump_enabled_hook)(uint32_t mask);
typedef BOOL (*dump_image_hook)(const char16_t* name, const uint8_t* pixels, uint32_t width,
                                uint32_t height);

/* The hooks the capture code calls. */
extern is_dump_enabled_hook IsDumpEnabled;
extern dump_image_hook DumpImage;

/* What the hooks point at while the log is off. */
BOOL NoDumpEnabled(uint32_t mask);
BOOL NoDumpImage(const char16_t* name, const uint8_t* pixels, uint32_t width, uint32_t height);

class CImageLog {
public:
    /* Clears the state; the signer is the first built-in dump-authorisation
     * key. The hooks are not touched. */
    CImageLog();
    /* Frees the held key and clears the state (signer none); the hooks are
     * not touched but answer 0 with the state cleared. */
    virtual ~CImageLog();

    /* Answers the dump-authorisation exchange the host left under
     * "\e:DUMP:CHECK:" for this device (security/image_log.h). Failures
     * reach the host only as "\e:DUMP:RESULT:"; answers 1. */
    BOOL Init(uint64_t device_handle);

    /* Switches dumps off: hooks back to the answer-0 functions, key freed,
     * state cleared, signer none (from then on the second built-in key
     * authorises). Answers 1. */
    BOOL Reset();

    CImageLog(const CImageLog&) = delete;
    CImageLog& operator=(const CImageLog&) = delete;
};

#endif
