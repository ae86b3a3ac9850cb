/* The forbidden instructions that exist only outside 64-bit code, compiled as
 * 32-bit code: the enclave is 64-bit, but the check is to know them all.
 * Never linked into anything. */
void yv_probe_32bit_only(void) {
    __asm__ volatile("into\n"
                     "lds (%eax),%eax\n"
                     "les (%eax),%eax\n"
                     "pop %ds\n"
                     "pop %es\n"
                     "pop %ss\n"
                     "lcall $0x10,$0x1000\n"
                     "ljmp $0x10,$0x1000\n");
}
