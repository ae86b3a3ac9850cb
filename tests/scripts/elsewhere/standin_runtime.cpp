/* An object named like one of the platform's stand-ins that may call the
 * system, built from another folder: it is not that stand-in, and its calls
 * into the system are listed like any other. Never linked into anything. */
#include <sys/syscall.h>
#include <unistd.h>

long yv_probe_standin_namesake() { return syscall(SYS_getpid) + getpid(); }
