/* One of each instruction that enclave code must not contain, so that the
 * check of the enclave's archives is shown to find every one of them. Never
 * linked into anything. */
void yv_forbidden_instructions_probe(void) {
    __asm__ volatile("cpuid" ::: "eax", "ebx", "ecx", "edx");
    __asm__ volatile("rdtsc" ::: "eax", "edx");
    __asm__ volatile("rdtscp" ::: "eax", "ecx", "edx");
    __asm__ volatile("syscall" ::: "rcx", "r11", "memory");
    __asm__ volatile("sysenter" ::: "memory");
    __asm__ volatile("int $0x80" ::: "memory");
    /* A debugger's breakpoint is allowed in a debug enclave: not counted. */
    __asm__ volatile("int3");
}
