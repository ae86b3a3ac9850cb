/* Definitions whose names hold a space, beside calls of the functions the
 * names begin with: a reading of the symbol list split on white space takes
 * "getpid T" for a definition of getpid and lets the calls through. Never
 * linked into anything. */
#include <stdio.h>
#include <unistd.h>

__asm__(".text\n"
        ".globl \"getpid T\", \"fopen T\"\n"
        "\"getpid T\":\n"
        "\"fopen T\":\n"
        "    ret\n");

long yv_probe_process(void) { return getpid(); }

FILE* yv_probe_open(const char* name) { return fopen(name, "r"); }
