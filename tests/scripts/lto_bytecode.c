/* CPUID in an object built for link-time optimisation (compiled with -flto
 * alone, no machine code beside): the object holds the compiler's bytecode,
 * which the link turns into code, so there is nothing to disassemble. Never
 * linked into anything. */
unsigned yv_probe_lto_cpuid(void) {
    unsigned eax = 0, ebx, ecx = 0, edx;
    __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    return eax ^ ebx ^ ecx ^ edx;
}
