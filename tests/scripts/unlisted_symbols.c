/* Functions a trusted runtime does not give: the time of day (what mbed TLS
 * asks for when it is built with MBEDTLS_HAVE_TIME) and the environment.
 * Never linked into anything. */
#include <stdlib.h>
#include <time.h>

long yv_probe_now(void) { return (long)time(0); }

const char* yv_probe_setting(void) { return getenv("YV_PROBE"); }
