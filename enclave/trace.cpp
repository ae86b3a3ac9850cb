#include "enclave/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "enclave/host_calls.h"

uint32_t g_traceLevel = 0xFFFFFFFFu;
uint32_t g_traceFlags = 0xFFFFFFFFu;

namespace {

/* A token is "%!" up to the next "!"; "%!FUNC!" is the one of seven
 * characters with "FUNC" in its middle. */
constexpr size_t kFuncTokenLength = 7;

/* Rewrites the format into the buffer, tokens replaced. Answers the length
 * of the rewritten format, or SIZE_MAX when it would leave less than two
 * bytes of the buffer (one for its NUL, one for the line). */
size_t RewriteFormat(const char* function, uint32_t length, const char* format, char* buffer) {
    const size_t end = std::strlen(format);
    const size_t limit = TRACE_BUFFER_SIZE - 2;
    size_t w = 0;
    auto append = [&](const char* text, size_t n) {
        if (n > limit - w) return false;
        std::memcpy(buffer + w, text, n);
        w += n;
        return true;
    };
    for (size_t i = 0; i < end;) {
        if (format[i] == '%' && format[i + 1] == '!') {
            const char* close = std::strchr(format + i + 2, '!');
            if (close != nullptr) {
                const size_t token = static_cast<size_t>(close - (format + i)) + 1;
                const bool func =
                    token == kFuncTokenLength && std::memcmp(format + i + 2, "FUNC", 4) == 0;
                if (!(func ? append(function, length) : append("%X", 2))) return SIZE_MAX;
                i += token;
                continue;
            }
        }
        if (!append(format + i, 1)) return SIZE_MAX;
        ++i;
    }
    buffer[w] = '\0';
    return w;
}

}  // namespace

void Trace(const char* function, uint32_t length, const char* format, ...) {
    char buffer[TRACE_BUFFER_SIZE];
    char* line = buffer + TRACE_BUFFER_SIZE - 1; /* an empty line, unless formatting succeeds */
    *line = '\0';

    const size_t rewritten = RewriteFormat(function, length, format, buffer);
    if (rewritten != SIZE_MAX) {
        char* out = buffer + rewritten + 1;
        const size_t room = TRACE_BUFFER_SIZE - rewritten - 1;
        va_list values;
        va_start(values, format);
        const int n = std::vsnprintf(out, room, buffer, values);
        va_end(values);
        /* Like vsprintf_s, a line that does not fit leaves an empty one. */
        if (n < 0 || static_cast<size_t>(n) >= room) out[0] = '\0';
        line = out;
    }
    ocall_PrintString(line);
}
