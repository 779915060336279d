/*
 * Escapes text byte by byte for a JSON string, or one UTF-8 sequence at a time for display, where
 * DecodeUtf8 tells how many bytes belong together and ShownText then escapes or copies them.
 * Neither keeps state; both return a new string.
 */
#include "protocol/outside_text.h"

#include <cstdint>
#include <cstdio>

namespace sgpanel {

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be
                // negative there, count as below 0x20 and be escaped.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

namespace {

// The code point of the UTF-8 sequence at the start of `text` and its length; length 0 when the bytes
// there are no valid sequence (RFC 3629: shortest form only, no surrogates, nothing past U+10FFFF).
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view text) {
    // Reads text[0] unchecked, so the caller must pass at least one byte.
    const auto b = static_cast<unsigned char>(text[0]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || n > text.size())
        return {0, 0};
    if (n == 1)
        return {b, 1};
    // Keeps the lead byte's payload bits: for 0xC2 0x85, n is 2, the mask 0x1F, and 2 << 6 | 5
    // gives U+0085.
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0) != 0x80)
            return {0, 0};
        c = c << 6 | (next & 0x3F);
    }
    // Indexed by length: 0xC0 0xAF decodes to 0x2F, below 0x80, and is refused as overlong.
    constexpr char32_t Smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < Smallest[n] || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
        return {0, 0};
    return {c, n};
}

}  // namespace

std::string ShownText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, n] = DecodeUtf8(text.substr(i));
        char escaped[16];
        if (n == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += escaped;
            // Steps over one byte only, so a valid sequence right after a bad byte is still read
            // from its start.
            ++i;
            continue;
        }
        switch (c) {
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\x1b':
                out += "\\e";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
                    out += escaped;
                } else if (c >= 0x80 && c <= 0x9F) {
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out.append(text.substr(i, n));
                }
        }
        i += n;
    }
    return out;
}

}  // namespace sgpanel
