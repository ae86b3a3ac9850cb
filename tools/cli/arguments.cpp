#include "tools/cli/arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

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
    // strtoull would take a sign (and negate "-5" into a huge number) or
    // leading blanks: only digits are a number here.
    const bool digits = !text.empty() && text[0] >= '0' && text[0] <= '9';
    if (!digits) return Refuse(error, name, text, wanted);
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 0 : 10);
    if (errno != 0 || *end != '\0' || parsed < lo || parsed > hi) return Refuse(error, name, text, wanted);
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
    if (!digits) return Refuse(error, name, text, range.str());
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < lo || parsed > hi)
        return Refuse(error, name, text, range.str());
    *value = parsed;
    return true;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

}  // namespace cli
