// The trace formatter. What reaches it from outside are the values of its
// lines (results, sizes and states that hosts and bridges bring about); the
// formats and function names are the enclave's own. The target still runs
// arbitrary formats, names and values through it, limited to those whose
// rewritten form printf may take (tokens, %d, %u, %x, %X, %%; no '%' in a
// name), and checks each line that reaches the host against a reference
// made here from the rules: tokens rewritten, "%!FUNC!" the name, the
// rewritten format within 510 characters and the line within what is left
// of the 512-byte buffer, or else an empty line.
//
// Input: the name's length and bytes, 32 values, then the format.
#include <cstdio>
#include <cstring>
#include <string>

#include "enclave/trace.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr uint32_t kValues = 32;

bool IsConversion(char c) { return c == 'd' || c == 'u' || c == 'x' || c == 'X'; }

/* The format as the rules rewrite it: a token ("%!" up to the next "!")
 * becomes the name when it is "%!FUNC!", else "%X"; a "%!" without a later
 * "!" is copied as it stands. */
std::string Rewrite(const std::string& name, const std::string& format) {
    std::string rewritten;
    for (size_t i = 0; i < format.size();) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '!') {
            const size_t close = format.find('!', i + 2);
            if (close != std::string::npos) {
                const bool func = close - i + 1 == 7 && format.compare(i + 2, 4, "FUNC") == 0;
                rewritten += func ? name : std::string("%X");
                i = close + 1;
                continue;
            }
        }
        rewritten += format[i++];
    }
    return rewritten;
}

/* Whether printf may be given the rewritten format with kValues unsigned
 * values: only %d, %u, %x, %X and %%, at most kValues conversions. The
 * enclave's own formats are all of that kind. */
bool PrintfSafe(const std::string& rewritten) {
    uint32_t conversions = 0;
    for (size_t i = 0; i < rewritten.size(); ++i) {
        if (rewritten[i] != '%') continue;
        const char next = i + 1 < rewritten.size() ? rewritten[i + 1] : '\0';
        if (next == '%') {
            ++i;
        } else if (IsConversion(next)) {
            ++i;
            if (++conversions > kValues) return false;
        } else {
            return false;
        }
    }
    return true;
}

/* The line the rules give. */
std::string Reference(const std::string& rewritten, const uint32_t* v) {
    if (rewritten.size() > TRACE_BUFFER_SIZE - 2) return "";
    const size_t room = TRACE_BUFFER_SIZE - rewritten.size() - 1;
    char line[4096];
    const int n = std::snprintf(line, sizeof line, rewritten.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                                v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20],
                                v[21], v[22], v[23], v[24], v[25], v[26], v[27], v[28], v[29], v[30], v[31]);
    if (n < 0 || static_cast<size_t>(n) >= room) return "";
    return std::string(line, static_cast<size_t>(n));
}

void Run(fuzz::Reader& in) {
    std::string name;
    for (uint8_t b : in.Take(in.U16() % 700)) name += b == '%' || b == 0 ? '_' : static_cast<char>(b);
    uint32_t v[kValues];
    for (uint32_t& value : v) value = in.U32();
    std::string format;
    for (uint8_t b : in.Rest()) {
        if (b == 0) break;
        format += static_cast<char>(b);
    }
    /* Formats the enclave could not have written are not run. */
    const std::string rewritten = Rewrite(name, format);
    if (!PrintfSafe(rewritten)) return;

    sim::SimHost host;
    test::ScopedOcallTable binding(sim::SimHost::OcallTable());
    Trace(name.data(), static_cast<uint32_t>(name.size()), format.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6],
          v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22],
          v[23], v[24], v[25], v[26], v[27], v[28], v[29], v[30], v[31]);
    const std::vector<std::string> lines = host.LogLines();
    FUZZ_CHECK(lines.size() == 1);
    FUZZ_CHECK(lines[0].size() < TRACE_BUFFER_SIZE);
    if (lines[0] != Reference(rewritten, v)) fuzz::Fail("the line differs from the reference");
}

Bytes Input(const std::string& name, std::initializer_list<uint32_t> values, const std::string& format) {
    fuzz::Writer w;
    w.U16(static_cast<uint16_t>(name.size())).Put(Bytes(name.begin(), name.end()));
    uint32_t i = 0;
    for (uint32_t value : values) {
        w.U32(value);
        ++i;
    }
    for (; i < kValues; ++i) w.U32(0);
    w.Put(Bytes(format.begin(), format.end()));
    return w.bytes();
}

std::vector<Bytes> Seeds() {
    /* Lines of the enclave, as its call sites write them. */
    return {
        Input("CSGXDeviceImp::SGXAccept", {3}, "%!FUNC! invalid state_%d"),
        Input("CSGXDeviceImp::EnableBootScan", {0x80004001}, "%!FUNC! EnableBootScan( Enable ) = %!HRESULT!"),
        Input("CSGXDeviceImp::SGXGetImage", {3, 1}, "%!FUNC! CheckPOA( q = %d ) - %d"),
        Input("CImageLog::Init", {0xFFFFFFFF}, "PushResult %d"),
        Input("X", {7, 8}, "%!STATUS! %% %!"),
        Input(std::string(505, 'n'), {}, "%!FUNC!%!FUNC!"),
        Input("CSGXDeviceImp::SGXGetImage", {1, 2, 3}, std::string(300, 'a') + "%d %X %u" + std::string(200, 'b')),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::Initialise(Seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    Run(in);
    return 0;
}
