/*
 * Holds the sensor driver's fourteen calibration values in fixed arrays inside one object, serves
 * the driver's named put and get callbacks from them, and moves them to and from the host under a
 * seal. Place finds a value's bytes by walking CALIBRATION_VALUES in table order: one-byte values
 * take consecutive 4-byte words, the others take consecutive frames, either in the clear array or
 * the enciphered one. StoreOnHost seals first, so the enciphered frames and the seal exist before
 * anything is written. FetchFromHost fills the words, the enciphered frames and the seal, and only
 * calibration_open writes the clear frames the driver reads.
 */
#include "enclave/calibration_store.h"

#include <algorithm>
#include <string_view>

#include "enclave/sensor_binding.h"
#include "platform/secure_wipe.h"

// The name the seal is stored under beside the values; it is always written and read at exactly
// CALIBRATION_SEAL_SIZE bytes.
const char16_t CALIBRATION_SEAL_NAME[] = u"calibration_seal";

namespace {

/* The set a driver callback was handed, as its context. */
CCalibrationSet* SetOf(uint64_t context) {
    // The context is the integer Context() made from a set's address, so a callback reaches the
    // very set whose Context() it was given.
    return reinterpret_cast<CCalibrationSet*>(static_cast<uintptr_t>(context));
}

}  // namespace

CCalibrationSet::~CCalibrationSet() {
    secure_wipe(m_frames, sizeof m_frames);
    secure_wipe(m_words, sizeof m_words);
}

uint8_t* CCalibrationSet::Place(const char16_t* name, uint32_t length, bool stored) {
    static_assert(CALIBRATION_VALUE_COUNT == kWordCount + 2, "twelve words and two frames");
    uint8_t* word = m_words;
    uint8_t* frame = stored ? m_enciphered : m_frames;
    // Offsets grow in table order, so the position of a value among the one-byte entries fixes its
    // word: the third one-byte value lies at m_words + 8, whichever frames come between.
    for (const calibration_value& value : CALIBRATION_VALUES) {
        const bool named = std::u16string_view(value.name) == name;
        if (value.length == 1) {
            // The driver's callbacks ask with length 1 and the host paths with kWordSize; any
            // other length gives null, which the callbacks turn into FALSE.
            if (named) return length == (stored ? kWordSize : 1) ? word : nullptr;
            word += kWordSize;
        } else {
            if (named) return length == value.length ? frame : nullptr;
            frame += value.length;
        }
    }
    return nullptr;
}

BOOL CCalibrationSet::PutByte(uint64_t context, const char16_t* name, uint8_t value) {
    // Callbacks always pass stored as false, so the driver only ever reaches the clear frames,
    // never the enciphered ones.
    uint8_t* word = SetOf(context)->Place(name, 1, false);
    if (word == nullptr) return FALSE;
    /* The host keeps the byte zero-extended, and the seal covers the word. */
    const uint8_t stored[kWordSize] = {value, 0, 0, 0};
    std::copy(stored, stored + kWordSize, word);
    return TRUE;
}

BOOL CCalibrationSet::PutData(uint64_t context, const char16_t* name, const uint8_t* buffer, uint32_t length) {
    uint8_t* frame = SetOf(context)->Place(name, length, false);
    if (frame == nullptr) return FALSE;
    std::copy(buffer, buffer + length, frame);
    return TRUE;
}

BOOL CCalibrationSet::GetByte(uint64_t context, const char16_t* name, uint8_t* value) {
    const uint8_t* word = SetOf(context)->Place(name, 1, false);
    if (word == nullptr) return FALSE;
    *value = word[0];
    return TRUE;
}

BOOL CCalibrationSet::GetData(uint64_t context, const char16_t* name, uint8_t* buffer, uint32_t length) {
    const uint8_t* frame = SetOf(context)->Place(name, length, false);
    if (frame == nullptr) return FALSE;
    std::copy(frame, frame + length, buffer);
    return TRUE;
}

bool CCalibrationSet::StoreOnHost(uint64_t device) {
    if (!calibration_seal(m_words, sizeof m_words, m_frames, kFramesSize, m_enciphered, m_seal)) return false;
    for (const calibration_value& value : CALIBRATION_VALUES) {
        const uint32_t length = value.length == 1 ? kWordSize : value.length;
        // Names and lengths come from the same table, so Place finds each entry; words go out as
        // they are, frames from m_enciphered.
        if (!CalibrationSetData(device, value.name, Place(value.name, length, true), length)) return false;
    }
    return CalibrationSetData(device, CALIBRATION_SEAL_NAME, m_seal, CALIBRATION_SEAL_SIZE) != FALSE;
}

CCalibrationSet::Fetch CCalibrationSet::FetchFromHost(uint64_t device) {
    /* Each entry must come back at exactly its size (CalibrationGetData). */
    for (const calibration_value& value : CALIBRATION_VALUES) {
        const uint32_t length = value.length == 1 ? kWordSize : value.length;
        if (!CalibrationGetData(device, value.name, Place(value.name, length, true), length)) {
            return Fetch::incomplete;
        }
    }
    if (!CalibrationGetData(device, CALIBRATION_SEAL_NAME, m_seal, CALIBRATION_SEAL_SIZE)) return Fetch::incomplete;
    // The seal is checked over the words and the enciphered frames; m_frames is written only when
    // it holds, so the driver never reads a frame that failed the check.
    return calibration_open(m_words, sizeof m_words, m_enciphered, kFramesSize, m_seal, m_frames) ? Fetch::opened
                                                                                                : Fetch::altered;
}
