/*
 * The seal of the calibration set the device keeps on the host. The host
 * must neither read the frames nor change any byte of the set: a background
 * the host could write would draw into every frame the sensor sends, and one
 * it could read would hand it what lay on the sensor.
 *
 * The set is sealed as a whole with AES-128-GCM: the values kept in the
 * clear are authenticated, the secret part (the frames) is enciphered. Every
 * set has a key of its own, derived from the platform's seal key (signer
 * policy) with a fresh random key identifier, the seal's nonce, and then
 * through SP 800-108 with the label "CalibrationSet": a key that only this
 * signer's enclaves on this platform can derive, and never the key of a
 * sealed blob. With a key per set the GCM nonce is fixed.
 *
 * The seal itself is the key identifier followed by the tag.
 */
#ifndef YV_SECURITY_CALIBRATION_SEAL_H
#define YV_SECURITY_CALIBRATION_SEAL_H

#include <cstdint>

constexpr uint32_t CALIBRATION_SEAL_NONCE_SIZE = 32;
constexpr uint32_t CALIBRATION_SEAL_TAG_SIZE = 16;
constexpr uint32_t CALIBRATION_SEAL_SIZE = CALIBRATION_SEAL_NONCE_SIZE + CALIBRATION_SEAL_TAG_SIZE;

/* Enciphers `secret` into `enciphered` (the same length, another buffer)
 * and makes the seal over it and `clear`. False, with nothing to store, when
 * no random nonce or key could be had. */
bool calibration_seal(const uint8_t* clear, uint32_t clear_length, const uint8_t* secret,
                      uint32_t secret_length, uint8_t* enciphered, uint8_t seal[CALIBRATION_SEAL_SIZE]);

/* Deciphers `enciphered` into `secret` when the seal holds for every byte of
 * `clear` and `enciphered`; false otherwise, with `secret` all zero. */
bool calibration_open(const uint8_t* clear, uint32_t clear_length, const uint8_t* enciphered,
                      uint32_t secret_length, const uint8_t seal[CALIBRATION_SEAL_SIZE], uint8_t* secret);

#endif
