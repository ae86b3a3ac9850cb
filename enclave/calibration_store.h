/*
 * The calibration set on its way between the sensor driver and the host.
 * The driver stores and loads its fourteen values through callbacks; the
 * device hands it callbacks that keep them in a CCalibrationSet, which the
 * device seals onto the host after a calibration and fills from the host,
 * before the driver loads anything, only when the seal holds for every byte.
 * So no driver field ever takes a value the enclave did not make.
 *
 * On the host the set keeps the fourteen names and sizes a host driver has
 * always stored: each one-byte value as a 4-byte little-endian word, in the
 * clear; "vdm_bk" and "bad_pixel" 3990 bytes each, now enciphered; and one
 * more name, "calibration_seal", with the seal (security/calibration_seal.h)
 * over the twelve words and both frames. A set stored without a seal (by an
 * earlier enclave) is not loaded: the device calibrates once more.
 */
#ifndef YV_ENCLAVE_CALIBRATION_STORE_H
#define YV_ENCLAVE_CALIBRATION_STORE_H

#include <cstdint>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"
#include "enclave/win_types.h"
#include "security/calibration_seal.h"

/* The seal's name among the host's named data. */
extern const char16_t CALIBRATION_SEAL_NAME[];

class CCalibrationSet {
public:
    /* What the host's copy of the set turned out to be. */
    enum class Fetch {
        opened,      /* every entry there, the seal holds: the set is here in the clear */
        incomplete,  /* an entry missing or of another size (a set stored before seals, say) */
        altered,     /* the seal does not hold */
    };

    CCalibrationSet() = default;
    ~CCalibrationSet();
    CCalibrationSet(const CCalibrationSet&) = delete;
    CCalibrationSet& operator=(const CCalibrationSet&) = delete;

    /* The driver's callbacks, with Context() as their context: they put
     * values into and get them out of this set only. */
    uint64_t Context() { return reinterpret_cast<uintptr_t>(this); }
    static BOOL PutByte(uint64_t context, const char16_t* name, uint8_t value);
    static BOOL PutData(uint64_t context, const char16_t* name, const uint8_t* buffer, uint32_t length);
    static BOOL GetByte(uint64_t context, const char16_t* name, uint8_t* value);
    static BOOL GetData(uint64_t context, const char16_t* name, uint8_t* buffer, uint32_t length);

    /* Seals the set and writes its fifteen entries, the seal last; false at
     * the first that fails (a set stored in part does not open). */
    bool StoreOnHost(uint64_t device);
    /* Reads the fifteen entries and opens the set. */
    Fetch FetchFromHost(uint64_t device);

private:
    static constexpr uint32_t kWordSize = 4; /* a one-byte value as the host keeps it */
    static constexpr uint32_t kWordCount = 12;
    static constexpr uint32_t kFramesSize = 2 * SENSOR_FRAME_SIZE;

    /* Where the value of `name` (of `length` bytes) lies here: its word or
     * its frame; null for any other name or length. With `stored`, where it
     * lies as the host keeps it (the frames enciphered). */
    uint8_t* Place(const char16_t* name, uint32_t length, bool stored);

    uint8_t m_words[kWordCount * kWordSize] = {};
    uint8_t m_frames[kFramesSize] = {};
    uint8_t m_enciphered[kFramesSize] = {};
    uint8_t m_seal[CALIBRATION_SEAL_SIZE] = {};
};

#endif
