/* Instructions an enclave may execute, beside names and operands that look
 * like forbidden ones, none of which the check is to list. Never linked into
 * anything. */

/* Functions whose names are forbidden mnemonics or begin with one. */
int in_range(int value) { return value >= 0 && value < 100; }
int str(int value) { return value + 1; }

int yv_probe_calls_by_name(int value) { return in_range(value) + str(value); }

/* A function of this file alone named like a symbol that another object
 * takes from outside (unlisted_symbols.c): it gives that object nothing. */
__attribute__((used)) static long time(void) { return 0; }

/* What the enclave's cryptography runs on. */
void yv_probe_crypto(void) {
    __asm__ volatile("aesenc %xmm1,%xmm0\n"
                     "aesenclast %xmm1,%xmm0\n"
                     "aesdec %xmm1,%xmm0\n"
                     "aesdeclast %xmm1,%xmm0\n"
                     "aesimc %xmm1,%xmm0\n"
                     "aeskeygenassist $1,%xmm1,%xmm0\n"
                     "pclmulqdq $0x11,%xmm1,%xmm0\n"
                     "rdrand %rax\n"
                     "rdseed %rax\n");
}

/* Segment registers read, or used as overrides, never loaded; the
 * debugger's breakpoint; mnemonics that begin or end like forbidden ones;
 * prefixed instructions that are allowed. */
void yv_probe_near_misses(void) {
    __asm__ volatile("mov %ds,%eax\n"
                     "mov %fs:0x28,%rax\n"
                     "mov %eax,%fs:(%rbx)\n"
                     "push %fs\n"
                     "int3\n"
                     "insertps $0,%xmm1,%xmm0\n"
                     "pminsb %xmm1,%xmm0\n"
                     "pminsw %xmm1,%xmm0\n"
                     "rep stosb %al,%es:(%rdi)\n"
                     "lock xadd %eax,(%rbx)\n"
                     /* data16 cs nopw 0x0(%rax,%rax,1), the compiler's padding */
                     ".byte 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0\n"
                     "lfence\n");
}
