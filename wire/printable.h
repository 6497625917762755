// How untrusted bytes (requested names, error texts) are shown in logs and on
// terminals, so that what is shown can be read back unambiguously and cannot
// act on the terminal: valid UTF-8 text stays as it is; every byte below 0x20,
// 0x7f, the backslash, each byte of a C1 control character's UTF-8 encoding
// (U+0080 to U+009F, which some terminals obey as escapes), of the zero-width
// characters U+200B to U+200F and of the bidirectional controls U+202A to
// U+202E and U+2066 to U+2069 (which let one name pass for another on screen:
// "gpj.exe" shown as "exe.jpg"), and every byte that
// is not part of valid UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, cut sequences, stray continuation bytes) is written as \xNN, one per
// byte. Shared by the server and its client, with no I/O of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0
// when none does there. The ranges are those of Unicode's table of well-formed
// byte sequences, which leave out overlong forms, surrogates and values above
// U+10FFFF.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

// Whether the three-byte sequence at text[at] is one of the invisible or
// reordering characters above: E2 80 8B-8F, E2 80 AA-AE, E2 81 A6-A9.
inline bool is_hidden_format_character(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (byte(0) != 0xe2) {
        return false;
    }
    if (byte(1) == 0x80) {
        return (byte(2) >= 0x8b && byte(2) <= 0x8f) || (byte(2) >= 0xaa && byte(2) <= 0xae);
    }
    return byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9;
}

inline std::string printable_name(std::string_view name)
{
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string printable;
    printable.reserve(name.size());
    std::size_t at = 0;
    while (at < name.size()) {
        const std::size_t length = utf8_sequence_length(name, at);
        const auto lead = static_cast<unsigned char>(name[at]);
        bool shown = false;
        if (length == 1) {
            shown = lead >= 0x20 && lead != 0x7f && lead != '\\';
        } else if (length == 2) {
            // c2 80 to c2 9f encode U+0080 to U+009F.
            shown = lead != 0xc2 || static_cast<unsigned char>(name[at + 1]) > 0x9f;
        } else if (length == 3) {
            shown = !is_hidden_format_character(name, at);
        } else {
            shown = length > 3;
        }
        const std::size_t count = length == 0 ? 1 : length;
        if (shown) {
            printable.append(name.substr(at, count));
        } else {
            for (std::size_t i = at; i < at + count; ++i) {
                const auto byte = static_cast<unsigned char>(name[i]);
                printable += "\\x";
                printable += DIGITS[byte >> 4U];
                printable += DIGITS[byte & 0xfU];
            }
        }
        at += count;
    }
    return printable;
}
