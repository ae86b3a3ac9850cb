/* Machine code kept as a constant array in a code section: the section is
 * executable (the assembler marks every .text section so, and the link puts
 * it with the code), but the bytes stand under a data symbol, where the
 * disassembler shows them as data. A program linked with it runs the CPUID
 * they hold. Never linked into anything. */
__attribute__((section(".text.yv_probe_code_as_data"), used))
const unsigned char yv_probe_code_as_data[] = {
    0x31, 0xc0, /* xor %eax,%eax */
    0x0f, 0xa2, /* cpuid */
    0xc3,       /* ret */
};
