/*
 * text_escape.h: the one escaped form of names and lines that leave the daemon as text (log
 * and journal lines, syslog, the trace file, fwctl's output), and its reverse for fwctl's
 * input, so that a name copied from any of them names the same bytes again.
 *
 * Form: printable ASCII (0x20 to 0x7e) stands for itself, except the backslash, written "\\";
 * every other byte is "\xHH" (two lower-case hex digits). The escaped form is printable ASCII
 * throughout, so it can neither end a line nor drive a terminal. unescape() takes exactly
 * that form ("\xHH" with either case of digits) and refuses any other backslash sequence.
 * Header-only: the host library, the daemon and fwctl share it.
 */
#ifndef TARVO_HOST_TEXT_ESCAPE_H
#define TARVO_HOST_TEXT_ESCAPE_H

#include <optional>
#include <string>
#include <string_view>

namespace serkad::text {

constexpr bool plain_byte(unsigned char c) {
    return c >= 0x20 && c <= 0x7e && c != '\\';
}

/* Appends the escaped form of `s` to `out`. */
inline void append_escaped(std::string &out, std::string_view s) {
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : s) {
        if (plain_byte(c)) {
            out += static_cast<char>(c);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
}

inline std::string escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_escaped(out, s);
    return out;
}

/* True when `s` has no byte that escaping would change. */
inline bool is_plain(std::string_view s) {
    for (unsigned char c : s)
        if (!plain_byte(c)) return false;
    return true;
}

/* Escapes `s` unless it is plain already (the common case costs no copy). */
inline std::string_view escaped_view(std::string_view s, std::string &storage) {
    if (is_plain(s)) return s;
    storage = escaped(s);
    return storage;
}

struct Unescaped {
    std::optional<std::string> bytes;
    std::string error; /* what is wrong, when bytes is empty */
};

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The bytes that the escaped form `s` stands for. */
inline Unescaped unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        if (i + 3 < s.size() && s[i + 1] == 'x' && hex_value(s[i + 2]) >= 0 &&
            hex_value(s[i + 3]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 2]) * 16 + hex_value(s[i + 3]));
            i += 3;
            continue;
        }
        return {std::nullopt, "bad escape at byte " + std::to_string(i + 1) +
                                  ": a backslash starts only \\\\ or \\xHH"};
    }
    return {std::move(out), {}};
}

}  // namespace serkad::text

#endif
