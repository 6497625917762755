// The message format shared by the server and its clients: constants and the
// header encoding, with no I/O and no logging, so a client can include it alone.
//
// Every message is a 4-byte big-endian length field, a 1-byte type and a
// payload of length - 1 bytes. The length counts the type byte plus the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// -Wshadow reports FILE as shadowing the C library's FILE, though as a scoped
// enumerator it is only ever named Type::FILE.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Type : std::uint8_t {
    FILE = 0,      // request: payload is a file name; reply: the file's bytes
    LIST = 1,      // request: no payload; reply: name entries
    HELLO = 2,     // with the extensions (extensions.h): what the server offers
    DIRECTORY = 3, // with the extensions: one directory's entries with their metadata
    RANGE = 4,     // with the extensions: a byte range of a file named by path
    SIGNATURE = 5, // with the extensions: a file's content hashes (signature.h)
    ERROR = 255,   // reply only: payload is an error text
};
#pragma GCC diagnostic pop

// The largest length field accepted from a client. A request carries at most a
// file name, and 299 bytes is more than any name the served directory can hold.
constexpr std::uint32_t MAX_MESSAGE_LENGTH = 300;

// A name entry in a list reply is a length byte followed by the name.
constexpr std::size_t MAX_LISTED_NAME = 255;

constexpr std::size_t LENGTH_FIELD_SIZE = 4;
constexpr std::size_t HEADER_SIZE = LENGTH_FIELD_SIZE + 1;

using LengthField = std::array<std::uint8_t, LENGTH_FIELD_SIZE>;

constexpr LengthField encode_length(std::uint32_t length)
{
    return {static_cast<std::uint8_t>(length >> 24U), static_cast<std::uint8_t>(length >> 16U),
            static_cast<std::uint8_t>(length >> 8U), static_cast<std::uint8_t>(length)};
}

constexpr std::uint32_t decode_length(const LengthField& field)
{
    return (std::uint32_t{field[0]} << 24U) | (std::uint32_t{field[1]} << 16U) |
           (std::uint32_t{field[2]} << 8U) | std::uint32_t{field[3]};
}
