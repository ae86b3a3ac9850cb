/* Code in sections whose names hold a space. The disassembler is handed a
 * section by its name, and the one listing of sections that shows such a
 * name whole cuts every name at 256 characters: the short name is read and
 * its code checked, while the long one, whose space comes past the cut, is
 * listed as code the check cannot see. Never linked into anything. */

__attribute__((section("\".text.yv_probe spaced\"")))
void yv_probe_spaced(void) { __asm__ volatile("cpuid\n"); }

__attribute__((section("\".text.yv_probe_long_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx past the cut\"")))
void yv_probe_past_the_cut(void) { __asm__ volatile("cpuid\n"); }
