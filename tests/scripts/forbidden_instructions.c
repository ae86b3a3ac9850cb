/* One of each instruction that enclave code must not contain, plain and
 * behind prefixes, so that the check of the enclave's archives is shown to
 * find every one of them (probe_findings.txt lists them). Never linked into
 * anything. Forms the assembler will not write are given as bytes. */

/* Instructions the processor hands to the host. */
void yv_probe_host_decides(void) {
    __asm__ volatile("cpuid\n"
                     "getsec\n"
                     "rdpmc\n"
                     "rdtsc\n"
                     "rdtscp\n"
                     "sgdt (%rax)\n"
                     "sidt (%rax)\n"
                     "sldt %eax\n"
                     "str %eax\n"
                     "str (%rax)\n"
                     "vmcall\n"
                     "vmfunc\n");
}

/* Port input and output. */
void yv_probe_ports(void) {
    __asm__ volatile("in (%dx),%al\n"
                     "in $0x60,%eax\n"
                     "insb (%dx),%es:(%rdi)\n"
                     "insl (%dx),%es:(%rdi)\n"
                     "out %al,(%dx)\n"
                     "out %eax,$0x60\n"
                     "outsb %ds:(%rsi),(%dx)\n"
                     "outsw %ds:(%rsi),(%dx)\n");
}

/* Descriptor-table loads. */
void yv_probe_descriptor_tables(void) {
    __asm__ volatile("lgdt (%rax)\n"
                     "lidt (%rax)\n");
}

/* Far transfers and loads of segment registers. */
void yv_probe_segments(void) {
    __asm__ volatile("lcall *(%rax)\n"
                     "ljmp *(%rax)\n"
                     "lretl\n"
                     "lretq\n"
                     "lretq $8\n"
                     "iretl\n"
                     "iretq\n"
                     "mov %eax,%ds\n"
                     "mov (%rax),%es\n"
                     "mov %eax,%fs\n"
                     "mov %eax,%gs\n"
                     "mov %eax,%ss\n"
                     "pop %fs\n"
                     "pop %gs\n"
                     "lfs (%rax),%eax\n"
                     "lgs (%rax),%eax\n"
                     "lss (%rax),%eax\n");
}

/* Ways out to the operating system. INTO is not an instruction in 64-bit
 * code: its byte decodes as nothing, which the check reports as well (the
 * 32-bit probe holds a real one). */
void yv_probe_leaves(void) {
    __asm__ volatile("syscall\n"
                     "sysenter\n"
                     "int $0x80\n"
                     ".byte 0xcd, 0x03\n" /* INT 3 in its INT n form */
                     ".byte 0xf1\n"       /* INT1 */
                     ".byte 0xce\n");     /* INTO */
}

/* Prefixes in front of forbidden instructions: operand and address size,
 * segment overrides, repeat and lock, REX. */
void yv_probe_prefixed(void) {
    __asm__ volatile("data16 cpuid\n"
                     "cs rdtsc\n"
                     ".byte 0xf3, 0x0f, 0x05\n"             /* repz syscall */
                     ".byte 0xf0, 0x0f, 0x05\n"             /* lock syscall */
                     ".byte 0x48, 0x0f, 0x34\n"             /* rex.W sysenter */
                     ".byte 0x2e, 0x3e, 0x66, 0x0f, 0x31\n" /* cs ds data16 rdtsc */
                     ".byte 0xf3, 0x0f, 0x01, 0xd4\n"       /* repz vmfunc */
                     ".byte 0x67, 0xe4, 0x60\n"             /* addr32 in */
                     "rep insb (%dx),%es:(%rdi)\n"
                     ".byte 0x66, 0x48, 0xcf\n"             /* data16 iretq */
                     ".byte 0x48, 0xff, 0x18\n"             /* rex.W lcall */
                     ".byte 0x66, 0xcb\n"                   /* lretw */
                     ".byte 0x66, 0x8e, 0xd8\n");           /* mov %ax,%ds */
}
