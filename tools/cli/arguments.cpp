/*
 * Checks command-line words for the programs: whole and decimal numbers within a range, options
 * given once, and the two ways a program reports trouble. A failed number check returns false with
 * *error filled by Refuse, so every refusal reads the same way.
 */
#include "tools/cli/arguments.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tools/cli/standard_streams.h"

namespace cli {

namespace {

bool Refuse(std::string* error, const std::string& name, const std::string& text, const std::string& wanted) {
    *error = name + ": '" + text + "' is not " + wanted;
    return false;
}

}  // namespace

bool WholeNumber(const std::string& name, const std::string& text, uint64_t lo, uint64_t hi, uint64_t* value,
                 std::string* error, bool hex) {
    const std::string wanted = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    // Every character is checked here, since strtoull would take a sign
    // (and negate "-5" into a huge number), leading blanks, and with base 0
    // a leading 0 as octal.
    const bool hexadecimal = hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // The prefix comes off only when hex allows it and the text is longer than "0x"; "0x" alone
    // stays whole and fails the digit check.
    const std::string digits = hexadecimal ? text.substr(2) : text;
    const auto is_digit = [hexadecimal](unsigned char c) { return hexadecimal ? std::isxdigit(c) : std::isdigit(c); };
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return Refuse(error, name, text, wanted);
    errno = 0;
    const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, hexadecimal ? 16 : 10);
    // errno catches a value beyond unsigned long long, and the range does the rest: with lo 1 and
    // hi 10, both "0" and "11" are refused.
    if (errno != 0 || parsed < lo || parsed > hi) return Refuse(error, name, text, wanted);
    *value = parsed;
    return true;
}

bool DecimalNumber(const std::string& name, const std::string& text, double lo, double hi, double* value,
                   std::string* error) {
    std::ostringstream range;
    range << "a number from " << lo << " to " << hi;
    // Plain decimal notation only: no sign, no blanks, no hexadecimal, no
    // infinity.
    const bool digits = !text.empty() && ((text[0] >= '0' && text[0] <= '9') || text[0] == '.') &&
                        text.find_first_of("xX") == std::string::npos;
    // A leading digit or point shuts out signs, blanks, "inf" and "nan"; an x anywhere shuts out
    // hexadecimal such as "0x1p3", which strtod would take.
    if (!digits) return Refuse(error, name, text, range.str());
    errno = 0;
    char* end = nullptr;
    // end must reach the terminator, so "2.5s" is refused; errno and isfinite catch an overflow
    // such as "1e999".
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < lo || parsed > hi)
        return Refuse(error, name, text, range.str());
    *value = parsed;
    return true;
}

bool OnceEach::Take(const std::string& option, std::string* error) {
    // insert reports false when the option is already in the set, so the first Take of "--out"
    // succeeds and the second fails.
    if (given_.insert(option).second) return true;
    *error = option + " is given twice";
    return false;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

int Misuse(const char* program, const std::string& why) {
    std::fprintf(stderr, "%s: %s (%s --help shows the usage)\n", program, why.c_str(), program);
    return 2;
}

int Fail(const char* program, const std::string& why) {
    FlushStandardOutput();
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return 1;
}

}  // namespace cli
