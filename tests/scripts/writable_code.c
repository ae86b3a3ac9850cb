/* A section both writable and executable: the code in it can be rewritten
 * at run time and then run, out of the check's sight (the link gives it a
 * segment that is writable and executable). Never linked into anything. */
__attribute__((section(".yv_probe_patched,\"awx\",@progbits#")))
void yv_probe_patched(void) {}
