// How untrusted bytes (requested names, error texts) are shown in logs and on
// terminals: control bytes (below 0x20, and 0x7f) as \xNN, so that they cannot
// forge lines or move a cursor; every other byte as it is. Shared by the server
// and its client, with no I/O of its own.
#pragma once

#include <string>
#include <string_view>

inline std::string printable_name(std::string_view name)
{
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string printable;
    printable.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            printable += "\\x";
            printable += DIGITS[byte >> 4U];
            printable += DIGITS[byte & 0xfU];
        } else {
            printable += c;
        }
    }
    return printable;
}
