// Argument checks shared by the command-line programs: a number is taken
// only when the whole text is one and it lies in the option's range, and a
// refusal names the option, what it was given and what it takes.
#ifndef YV_TOOLS_CLI_ARGUMENTS_H
#define YV_TOOLS_CLI_ARGUMENTS_H

#include <cstdint>
#include <set>
#include <string>

namespace cli {

// A whole number from lo to hi, decimal, or with `hex` also hexadecimal
// after 0x or 0X; a leading 0 is still decimal (010 is ten, never octal);
// no sign, no blanks, nothing after it. False with "NAME: 'TEXT' is not a
// whole number from LO to HI" in *error.
bool WholeNumber(const std::string& name, const std::string& text, uint64_t lo, uint64_t hi, uint64_t* value,
                 std::string* error, bool hex = false);

// A decimal number (such as 2.5) from lo to hi.
bool DecimalNumber(const std::string& name, const std::string& text, double lo, double hi, double* value,
                   std::string* error);

// --help or -h.
bool IsHelp(const std::string& arg);

// A wrong command line on stderr, "PROGRAM: WHY (PROGRAM --help shows the
// usage)"; answers the exit status 2.
int Misuse(const char* program, const std::string& why);
// A failure on stderr, "PROGRAM: WHY", after what the program has printed so
// far; answers the exit status 1.
int Fail(const char* program, const std::string& why);

// The options a command line has given so far, each taken once: a second
// one would otherwise stand silently in place of the first.
class OnceEach {
public:
    // False with "OPTION is given twice" when it was given before.
    bool Take(const std::string& option, std::string* error);
    bool Given(const std::string& option) const { return given_.count(option) != 0; }

private:
    std::set<std::string> given_;
};

// Steps through argv[1 ..]; Value() takes the word after an option.
class Arguments {
public:
    Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool Next(std::string* arg) {
        if (next_ >= argc_) return false;
        *arg = argv_[next_++];
        return true;
    }
    // False with "OPTION needs a value" when the option is the last word.
    bool Value(const std::string& option, std::string* value, std::string* error) {
        if (next_ >= argc_) {
            *error = option + " needs a value";
            return false;
        }
        *value = argv_[next_++];
        return true;
    }

private:
    int argc_;
    char** argv_;
    int next_ = 1;
};

}  // namespace cli

#endif
