/* Code in sections that carry no executable flag, which the link puts with
 * the code all the same: the default link script maps every .text.* and
 * .gnu.linkonce.t.* input section into the executable .text, whatever its
 * flags. The build takes the flag off .text.yv_probe_unflagged after
 * compiling (the assembler sets it on every .text.* section); the "#" ending
 * the other section names makes the assembler read the compiler's own flags
 * as a comment. Never linked into anything. */

/* CPUID and SYSCALL in a .text.* section without the flag. */
__attribute__((section(".text.yv_probe_unflagged")))
void yv_probe_unflagged(void) {
    __asm__ volatile("cpuid\n"
                     "syscall\n");
}

/* A plain C function in a .gnu.linkonce.t.* section without the flag. */
__attribute__((section(".gnu.linkonce.t.yv_probe_linkonce,\"a\",@progbits#")))
unsigned long long yv_probe_linkonce(void) {
    unsigned int processor;
    return __builtin_ia32_rdtscp(&processor);
}

/* A constructor in such a section: .init_array calls it before main. */
unsigned long long yv_probe_start_time;

__attribute__((constructor, section(".gnu.linkonce.t.yv_probe_before_main,\"a\",@progbits#")))
void yv_probe_before_main(void) {
    yv_probe_start_time = __builtin_ia32_rdtsc();
}
