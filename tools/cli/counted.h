// A count with its noun, for the programs' messages: "1 finger", "2 fingers".
#ifndef YV_TOOLS_CLI_COUNTED_H
#define YV_TOOLS_CLI_COUNTED_H

#include <cstdint>
#include <string>

namespace cli {

inline std::string Counted(uint64_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace cli

#endif
