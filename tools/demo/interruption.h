// SIGINT and SIGTERM, taken by a thread of their own rather than a signal
// handler: the run ends between two writes of its files, never in the
// middle of one, says what the interruption cost (what is kept, what is
// not) and ends with the shell's status for the signal (128 + its number).
#ifndef YV_TOOLS_DEMO_INTERRUPTION_H
#define YV_TOOLS_DEMO_INTERRUPTION_H

#include <string>

namespace demo {
namespace interruption {

// Blocks the two signals in this thread and every thread it starts, and
// starts the thread that waits for them. A signal that was ignored when the
// program started stays ignored.
void Start();

// What an interruption from now on means, for the sentence after
// "interrupted (SIGINT) ": "during the enrolment of 'bob': ...".
void Doing(const std::string& what);

// Held while a file is written, and while a write and what it means change
// together: an interruption waits until it is let go. Writes may nest.
class Writing {
public:
    Writing();
    ~Writing();
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
};

}  // namespace interruption
}  // namespace demo

#endif
