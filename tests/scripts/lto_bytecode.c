/* CPUID in an object built for link-time optimisation alone: the object
 * holds the compiler's bytecode (GCC's in ELF sections beside no machine
 * code, clang's as LLVM bitcode, no ELF object at all), which the link turns
 * into code, so there is nothing to disassemble. Built by both compilers.
 * Never linked into anything. */
unsigned yv_probe_lto_cpuid(void) {
    unsigned eax = 0, ebx, ecx = 0, edx;
    __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    return eax ^ ebx ^ ecx ^ edx;
}
