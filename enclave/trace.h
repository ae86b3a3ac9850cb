/*
 * Trace lines for the host's log. Formats carry WPP-style tokens: "%!FUNC!"
 * becomes the calling function's name, any other "%!...!" token (such as
 * "%!HRESULT!" or "%!STATUS!") one value in upper-case hexadecimal; the
 * remaining conversions are printf's. Two global gates, a level and a flag
 * mask, decide at each call site whether a line is made at all.
 */
#ifndef YV_ENCLAVE_TRACE_H
#define YV_ENCLAVE_TRACE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr uint32_t TRACE_LEVEL_ERROR = 2;
constexpr uint32_t TRACE_LEVEL_INFORMATION = 4;
constexpr uint32_t TRACE_LEVEL_VERBOSE = 5;

/* Bridge controller, TLS channel, boot scan, capture and abort lines. */
constexpr uint32_t TRACE_FLAG_DEVICE = 0x8;
/* Device state and sample guards, the accept line, the image log. */
constexpr uint32_t TRACE_FLAG_SGX = 0x10000;

/* Size of the one stack buffer that holds the rewritten format and the line. */
constexpr size_t TRACE_BUFFER_SIZE = 512;

/* Both gates start fully open; nothing in the enclave changes them. */
extern uint32_t g_traceLevel;
extern uint32_t g_traceFlags;

inline bool TraceEnabled(uint32_t level, uint32_t flag) {
    return g_traceLevel >= level && (g_traceFlags & flag) != 0;
}

/* Formats one line into a 512-byte stack buffer and sends it with ocall 0.
 * `function` is the caller's name, class-qualified for methods, `length` its
 * character count. A line that does not fit is sent empty. */
void Trace(const char* function, uint32_t length, const char* format, ...);

/* "Class::Method" out of a compiler's decorated function signature. clang
 * names an anonymous namespace "(anonymous namespace)": neither its
 * parenthesis nor its space ends the name. */
constexpr std::string_view TRACE_ANONYMOUS_NAMESPACE = "(anonymous namespace)";
constexpr size_t TRACE_ANONYMOUS_SPACE = 10; /* the space's offset in it */

constexpr std::string_view TraceFunctionName(std::string_view signature) {
    size_t open = signature.find('(');
    while (open != std::string_view::npos &&
           signature.substr(open, TRACE_ANONYMOUS_NAMESPACE.size()) == TRACE_ANONYMOUS_NAMESPACE) {
        open = signature.find('(', open + TRACE_ANONYMOUS_NAMESPACE.size());
    }
    const std::string_view head = signature.substr(0, open);
    size_t space = head.rfind(' ');
    while (space != std::string_view::npos && space >= TRACE_ANONYMOUS_SPACE &&
           head.substr(space - TRACE_ANONYMOUS_SPACE, TRACE_ANONYMOUS_NAMESPACE.size()) ==
               TRACE_ANONYMOUS_NAMESPACE) {
        space = space == TRACE_ANONYMOUS_SPACE ? std::string_view::npos
                                               : head.rfind(' ', space - TRACE_ANONYMOUS_SPACE - 1);
    }
    return space == std::string_view::npos ? head : head.substr(space + 1);
}

/* The qualified name of the enclosing function, for lines traced on its
 * behalf by a helper. */
#define TRACE_FUNCTION_NAME() TraceFunctionName(__PRETTY_FUNCTION__)

/* A gated trace line under the given function name. */
#define TRACE_LINE_AS(name, level, flag, ...)                                         \
    do {                                                                              \
        if (TraceEnabled((level), (flag))) {                                          \
            const std::string_view yv_trace_name_ = (name);                           \
            Trace(yv_trace_name_.data(), static_cast<uint32_t>(yv_trace_name_.size()), \
                  __VA_ARGS__);                                                       \
        }                                                                             \
    } while (0)

/* A line sent whatever the gates hold, under the given function name. */
#define TRACE_ALWAYS_AS(name, ...)                                                    \
    do {                                                                              \
        const std::string_view yv_trace_name_ = (name);                               \
        Trace(yv_trace_name_.data(), static_cast<uint32_t>(yv_trace_name_.size()),     \
              __VA_ARGS__);                                                           \
    } while (0)

/* A gated trace line naming the enclosing function. */
#define TRACE_LINE(level, flag, ...) TRACE_LINE_AS(TRACE_FUNCTION_NAME(), level, flag, __VA_ARGS__)

/* A line sent whatever the gates hold, naming the enclosing function. */
#define TRACE_ALWAYS(...) TRACE_ALWAYS_AS(TRACE_FUNCTION_NAME(), __VA_ARGS__)

#endif
