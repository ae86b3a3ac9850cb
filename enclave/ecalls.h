/*
 * The implementation layer of the ecalls: one function per ecall, its
 * arguments the record's fields in order, its result the u32 stored at
 * offset 0 of the record. Ecalls 3 to 28 answer 0 when there is no device,
 * and 0 without any effect when the host left out an output the operation
 * must write. Ecall 2 answers 0, and leaves the device as it is, while
 * another call is inside the device: the host may ask again once that call
 * has ended (an abort ends a capture or a finger-removal wait).
 */
#ifndef YV_ENCLAVE_ECALLS_H
#define YV_ENCLAVE_ECALLS_H

#include <cstdint>

void ecall_SGXNop(uint32_t value0, uint32_t value1);
uint32_t ecall_SGXDeviceCreate(uint16_t firmware_version, uint64_t device_handle);
uint32_t ecall_SGXDeviceDestroy();
uint32_t ecall_SGXDeviceInfo(uint64_t* info_address);
uint32_t ecall_SGXClearData(uint32_t flags);
uint32_t ecall_SGXInitDevice(uint32_t* calibrated);
uint32_t ecall_SGXFinalizeDevice();
uint32_t ecall_SGXCalibration(uint32_t* calibrated);
uint32_t ecall_SGXGetImage(uint32_t purpose, uint32_t* quality, uint32_t timeout_ms,
                           uint32_t* result);
uint32_t ecall_SGXWaitFingerRemove();
uint32_t ecall_SGXSetAbort(uint32_t abort);
uint32_t ecall_SGXSetDetectMode(uint32_t enable);
uint32_t ecall_SGXSetPowerOff(uint32_t unused);
uint32_t ecall_SGXSetPowerState(uint32_t off);
uint32_t ecall_SGXAccept(uint32_t* reserved, uint32_t* result);
uint32_t ecall_SGXVerifyBindKey(const uint8_t* key, uint32_t length, uint64_t sealed_address,
                                uint32_t* size);
uint32_t ecall_SGXVerifyBegin(const uint8_t* secure_id, uint32_t id_length,
                              const uint8_t* sealed_key, uint32_t key_length);
uint32_t ecall_SGXVerifySample(const uint8_t* sealed, uint32_t length, uint32_t* result);
uint32_t ecall_SGXVerifyFinish(uint64_t auth_value_address, uint64_t sealed_address,
                               uint32_t* size);
uint32_t ecall_SGXVerifyDiscard();
uint32_t ecall_SGXEnrollBegin(uint64_t secure_id_address, uint32_t* size);
uint32_t ecall_SGXEnrollUpdate(uint32_t* result);
uint32_t ecall_SGXEnrollCheck(const uint8_t* sealed, uint32_t length, uint32_t* result);
uint32_t ecall_SGXEnrollCommit(const uint8_t* identity, uint32_t length, uint64_t sealed_address,
                               uint32_t* size);
uint32_t ecall_SGXEnrollDiscard();
uint32_t ecall_SGXSecureExchange(const uint8_t* data, uint32_t length, const uint8_t* data65,
                                 uint64_t value0, uint32_t* inout0, uint64_t value1,
                                 uint32_t* inout1, uint64_t value2);
uint32_t ecall_SGXSecureImport(const uint8_t* data, uint32_t length, uint64_t value);
uint32_t ecall_SGXCheckVersionAndUpdate(const uint8_t* image, uint32_t length, uint32_t* flag,
                                        uint32_t* update);
uint32_t ecall_SGXResetDevice();

#endif
