/*
 * Result codes of the fingerprint algorithm library. Functions answer 0 (or
 * a count or length) on success and one of these on failure.
 */
#ifndef YV_ALGORITHM_ALGO_ERRORS_H
#define YV_ALGORITHM_ALGO_ERRORS_H

#include <cstdint>

constexpr int32_t ALGO_OK = 0;
constexpr int32_t ALGO_ERR_NO_MEMORY = -1000;       /* no memory for an image or a record */
constexpr int32_t ALGO_ERR_BAD_RECORD = -1001;      /* record content out of range or in a bad form */
constexpr int32_t ALGO_ERR_BAD_PARAMETER = -1001;   /* filter option outside its table, images of unequal size */
constexpr int32_t ALGO_ERR_MISSING_ARGUMENT = -1002;
constexpr int32_t ALGO_ERR_NO_SENSOR_SET = -1002;   /* set_sensor_params: type without a set */
constexpr int32_t ALGO_ERR_SEAL_ARGUMENT = -1007;   /* missing argument to sealing */
constexpr int32_t ALGO_ERR_SIZE = -1008;            /* record size out of range */
constexpr int32_t ALGO_ERR_WORK_MEMORY = -1009;     /* no memory for a work buffer */
constexpr int32_t ALGO_ERR_BAD_WRAPPER = -1010;     /* bad sealed wrapper, marker or template header */
constexpr int32_t ALGO_ERR_CHECKSUM = -1025;        /* enrol template checksum mismatch */
constexpr int32_t ALGO_ERR_BAD_PROBE = -1027;       /* probe feature record that does not parse */
constexpr int32_t ALGO_ERR_NO_TEMPLATE_RECORD = -1028; /* no record for the easy-mode counter */

#endif
