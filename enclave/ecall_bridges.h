/*
 * The ecall bridges: one per ecall, its argument the address of the ecall's
 * marshalling record in host memory, its result the SGX status. Each reads
 * the record once into enclave memory, checks every host pointer, copies the
 * input buffers in, calls the implementation, and copies the outputs back.
 */
#ifndef YV_ENCLAVE_ECALL_BRIDGES_H
#define YV_ENCLAVE_ECALL_BRIDGES_H

#include "platform/sgx_error.h"
#include "platform/sgx_urts.h"

sgx_status_t sgx_ecall_SGXNop(void* ms);
sgx_status_t sgx_ecall_SGXDeviceCreate(void* ms);
sgx_status_t sgx_ecall_SGXDeviceDestroy(void* ms);
sgx_status_t sgx_ecall_SGXDeviceInfo(void* ms);
sgx_status_t sgx_ecall_SGXClearData(void* ms);
sgx_status_t sgx_ecall_SGXInitDevice(void* ms);
sgx_status_t sgx_ecall_SGXFinalizeDevice(void* ms);
sgx_status_t sgx_ecall_SGXCalibration(void* ms);
sgx_status_t sgx_ecall_SGXGetImage(void* ms);
sgx_status_t sgx_ecall_SGXWaitFingerRemove(void* ms);
sgx_status_t sgx_ecall_SGXSetAbort(void* ms);
sgx_status_t sgx_ecall_SGXSetDetectMode(void* ms);
sgx_status_t sgx_ecall_SGXSetPowerOff(void* ms);
sgx_status_t sgx_ecall_SGXSetPowerState(void* ms);
sgx_status_t sgx_ecall_SGXAccept(void* ms);
sgx_status_t sgx_ecall_SGXVerifyBindKey(void* ms);
sgx_status_t sgx_ecall_SGXVerifyBegin(void* ms);
sgx_status_t sgx_ecall_SGXVerifySample(void* ms);
sgx_status_t sgx_ecall_SGXVerifyFinish(void* ms);
sgx_status_t sgx_ecall_SGXVerifyDiscard(void* ms);
sgx_status_t sgx_ecall_SGXEnrollBegin(void* ms);
sgx_status_t sgx_ecall_SGXEnrollUpdate(void* ms);
sgx_status_t sgx_ecall_SGXEnrollCheck(void* ms);
sgx_status_t sgx_ecall_SGXEnrollCommit(void* ms);
sgx_status_t sgx_ecall_SGXEnrollDiscard(void* ms);
sgx_status_t sgx_ecall_SGXSecureExchange(void* ms);
sgx_status_t sgx_ecall_SGXSecureImport(void* ms);
sgx_status_t sgx_ecall_SGXCheckVersionAndUpdate(void* ms);
sgx_status_t sgx_ecall_SGXResetDevice(void* ms);

/* The enclave as the host loads it: the 29 bridges in table order and the
 * static initialisation that runs at the first ecall. */
extern const sgx_enclave_image yv_enclave_image;

#endif
