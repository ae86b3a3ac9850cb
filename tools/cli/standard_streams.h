// What a command-line program prints reaches where its standard output
// leads, or the program says that it did not: a full disk, a file size
// limit or a closed descriptor under standard output makes the run fail
// ("PROGRAM: write error: No space left on device", exit status 1) as
// any other failed write does, never a silent exit status 0.
#ifndef YV_TOOLS_CLI_STANDARD_STREAMS_H
#define YV_TOOLS_CLI_STANDARD_STREAMS_H

namespace cli {

// Called first in main, once. A standard descriptor that is closed is
// taken by /dev/null, opened so that using it fails as a closed one
// does, so that no file the program opens later takes its number (and
// what is printed never lands in it). A file size limit makes a write
// that goes past it fail (EFBIG) rather than end the program, so that it
// fails as a full disk does: the file layer says so and removes its
// temporary. At the exit, standard output is flushed and closed, and a
// failure on the way is said on standard error with exit status 1.
void GuardStandardStreams(const char* program);

// Flushes standard output now, before a message on standard error, so
// that the two come in order; a failure is kept for the exit to say.
void FlushStandardOutput();

}  // namespace cli

#endif
