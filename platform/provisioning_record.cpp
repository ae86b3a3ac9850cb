/*
 * Parses a line-based text record into a caller's byte struct, guided by a table of names, offsets
 * and sizes. Each line splits into a first word and a trimmed rest. Blank lines and lines whose
 * word starts with '#' are skipped. A single "role" line must name the expected role. Every other
 * word must be a table name, appear once, and carry exactly twice its size in hex digits, decoded
 * at its offset. The record passes only with the role and every field present; otherwise the entry
 * point zeroes the whole output.
 */
#include "platform/provisioning_record.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '\n' is absent because parse already cut lines there; '\r' counts, so a CRLF line end trims
// away.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

/* Splits a line into its first word and the rest, both trimmed. */
void split(const char* line, size_t length, std::string_view* word, const char** rest,
           size_t* rest_length) {
    size_t i = 0;
    while (i < length && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < length && !is_blank(line[i])) ++i;
    *word = std::string_view(line + start, i - start);
    while (i < length && is_blank(line[i])) ++i;
    // Only the ends of the rest are trimmed: a blank inside a hex value stays and makes its decode
    // fail.
    size_t end = length;
    while (end > i && is_blank(line[end - 1])) --end;
    *rest = line + i;
    *rest_length = end - i;
}

bool decode_hex(const char* hex, size_t length, uint8_t* out, size_t size) {
    // A 4-byte field takes exactly 8 digits; 7 or 9 refuse the record.
    if (length != 2 * size) return false;
    for (size_t i = 0; i < size; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Either case is accepted: "aB" gives 0xAB.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool parse(const char* text, size_t length, const char* role, const provisioning_field* fields,
           size_t field_count, uint8_t* out, size_t out_size) {
    std::vector<bool> seen(field_count, false);
    bool role_seen = false;
    size_t pos = 0;
    while (pos < length) {
        const char* line = text + pos;
        const void* newline = std::memchr(line, '\n', length - pos);
        const size_t line_length =
            newline ? static_cast<size_t>(static_cast<const char*>(newline) - line) : length - pos;
        // For a last line with no newline, pos ends one past length and the loop stops.
        pos += line_length + 1;

        std::string_view word;
        const char* rest;
        size_t rest_length;
        split(line, line_length, &word, &rest, &rest_length);
        if (word.empty() || word[0] == '#') continue;

        if (word == "role") {
            if (role_seen || std::string_view(rest, rest_length) != role) return false;
            role_seen = true;
            continue;
        }
        size_t k = 0;
        while (k < field_count && word != fields[k].name) ++k;
        // An unknown name or a second line for the same name refuses the record.
        if (k == field_count || seen[k]) return false;
        // The offset is checked first so that out_size - offset cannot wrap.
        if (fields[k].offset > out_size || fields[k].size > out_size - fields[k].offset) return false;
        // A failed decode may leave earlier bytes written; the caller wipes them.
        if (!decode_hex(rest, rest_length, out + fields[k].offset, fields[k].size)) return false;
        seen[k] = true;
    }
    if (!role_seen) return false;
    for (bool s : seen) {
        if (!s) return false;
    }
    return true;
}

}  // namespace

bool provisioning_parse(const char* text, size_t length, const char* role,
                        const provisioning_field* fields, size_t field_count, uint8_t* out,
                        size_t out_size) {
    if (text == nullptr || role == nullptr || fields == nullptr || out == nullptr) return false;
    if (parse(text, length, role, fields, field_count, out, out_size)) return true;
    // The library's zeroize, so no partly decoded key survives a refused record.
    mbedtls_platform_zeroize(out, out_size);
    return false;
}
