// The protocol's extensions, which a server speaks when started with
// EXTENSIONS=1: a greeting that tells a client what the server offers, paths
// into subdirectories, a listing of one directory with each entry's kind, size
// and modification time, and reads of a byte range of a file of any size. As in
// wire.h: constants and encodings only, no I/O and no logging, shared by the
// server, the client, the benchmark and the fuzzer.
//
// Every integer is big-endian. A server without the extensions (an older one,
// or one started without the setting) takes the new request types for
// unexpected messages: it logs them and sends no reply. A client therefore
// finds out what it speaks by sending HELLO right before its first request,
// without waiting for it: the first reply is either the greeting (the
// extensions are there, and the reply to the request follows) or already the
// reply to the request (they are not).
#pragma once

#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The version of the extensions described here, sent in HELLO and its reply.
constexpr std::uint8_t EXTENSIONS_VERSION = 1;

// What a server offers, as bits of the greeting's feature field.
constexpr std::uint32_t FEATURE_PATHS = 1U;     // FILE, RANGE and DIRECTORY take paths
constexpr std::uint32_t FEATURE_DIRECTORY = 2U; // DIRECTORY requests
constexpr std::uint32_t FEATURE_RANGES = 4U;    // RANGE requests

// The longest path a request may carry, in bytes: the system's PATH_MAX less
// its terminating zero. Each component is at most MAX_LISTED_NAME bytes.
constexpr std::size_t MAX_PATH_LENGTH = 4095;

// The largest length field a server with the extensions accepts for a HELLO,
// DIRECTORY or RANGE request: the type byte, a RANGE request's two 64-bit
// fields and the longest path. FILE and LIST requests, and messages of any
// other type, stay bound by MAX_MESSAGE_LENGTH.
constexpr std::uint32_t MAX_EXTENDED_MESSAGE_LENGTH = 1 + 8 + 8 + MAX_PATH_LENGTH;

// The most file bytes one RANGE reply carries; a longer range is answered with
// its first MAX_RANGE_DATA bytes, and the client asks again for the rest.
constexpr std::uint64_t MAX_RANGE_DATA = std::uint64_t{1} << 30U;

// A DIRECTORY reply stops adding entries once its entries pass this many bytes,
// and says where the next page begins.
constexpr std::size_t DIRECTORY_PAGE_BYTES = std::size_t{1} << 20U;

// The error texts of the extended requests (besides "file is inaccessible",
// which answers a path that is refused, missing, unreadable or not a regular
// file, as it answers a name).
constexpr std::string_view RANGE_PAST_END = "range is past the end of the file";
constexpr std::string_view RANGE_INVALID = "range is invalid";
constexpr std::string_view DIRECTORY_INACCESSIBLE = "directory is inaccessible";
// A FILE, RANGE or DIRECTORY request that the server could not open for want
// of a descriptor (its own limit or the system's): nothing is wrong with the
// request, and it may pass if asked again a little later. A server without the
// extensions answers "file is inaccessible" there instead, as it always has.
constexpr std::string_view SERVER_BUSY = "server is busy";

// ---- Big-endian integers ----------------------------------------------------

template <typename Unsigned> void put_big_endian(std::string& out, Unsigned value)
{
    for (std::size_t shift = sizeof(Unsigned) * 8; shift > 0; shift -= 8) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> (shift - 8))));
    }
}

// Reads an integer from the front of `in` and drops its bytes. False, with
// `in` unchanged, when too few bytes are left.
template <typename Unsigned> bool take_big_endian(std::string_view& in, Unsigned& value)
{
    if (in.size() < sizeof(Unsigned)) {
        return false;
    }
    Unsigned result = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        result = static_cast<Unsigned>((result << 8U) | static_cast<std::uint8_t>(in[i]));
    }
    value = result;
    in.remove_prefix(sizeof(Unsigned));
    return true;
}

// ---- Paths --------------------------------------------------------------------

// Whether `path` may name something below the served directory: one or more
// components separated by single '/', none empty (so no leading, trailing or
// doubled '/'), none "." or "..", none longer than MAX_LISTED_NAME, no zero
// byte, at most MAX_PATH_LENGTH bytes in all; and, when there are two or more
// components, none beginning with '.' (hidden directories such as .git are
// never entered, and nothing hidden is reached below the top). A single
// component keeps the rule of a plain name: anything but "", "." and "..",
// hidden names included. Such a path cannot leave the served directory except
// through a symbolic link, which is followed as a name's link is.
inline bool is_valid_path(std::string_view path)
{
    if (path.empty() || path.size() > MAX_PATH_LENGTH || path.find('\0') != std::string_view::npos) {
        return false;
    }
    const bool nested = path.find('/') != std::string_view::npos;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > MAX_LISTED_NAME ||
            (nested && part.front() == '.')) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

// ---- HELLO (type 2) -----------------------------------------------------------
//
// Request payload: the highest version the client speaks (1 byte); a server
// ignores any bytes after it. Reply (type 2): the version the server speaks
// (1 byte), its feature bits (4 bytes), the largest length field it accepts
// for an extended request (4 bytes).

constexpr std::size_t HELLO_REPLY_SIZE = 1 + 4 + 4;

struct Greeting {
    std::uint8_t version = EXTENSIONS_VERSION;
    std::uint32_t features = 0;
    std::uint32_t max_request = MAX_EXTENDED_MESSAGE_LENGTH;
};

inline std::string encode_greeting(const Greeting& greeting)
{
    std::string out;
    put_big_endian(out, greeting.version);
    put_big_endian(out, greeting.features);
    put_big_endian(out, greeting.max_request);
    return out;
}

// False when the payload is shorter than a greeting; bytes after it are ignored.
inline bool decode_greeting(std::string_view payload, Greeting& greeting)
{
    return take_big_endian(payload, greeting.version) && take_big_endian(payload, greeting.features) &&
           take_big_endian(payload, greeting.max_request);
}

// ---- A file's version -----------------------------------------------------------
//
// What identifies the contents of a file as they stand: its size, its
// modification time (seconds since the epoch, signed, then nanoseconds) and
// its file serial number (inode). A client that fetches a file in several
// ranges compares the version of every reply with the first, and starts over
// when any field differs.

constexpr std::size_t FILE_VERSION_SIZE = 8 + 8 + 4 + 8;

struct FileVersion {
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;
    std::uint64_t serial = 0;
    bool operator==(const FileVersion&) const = default;
};

inline void put_version(std::string& out, const FileVersion& version)
{
    put_big_endian(out, version.size);
    put_big_endian(out, static_cast<std::uint64_t>(version.mtime_seconds));
    put_big_endian(out, version.mtime_nanoseconds);
    put_big_endian(out, version.serial);
}

inline bool take_version(std::string_view& in, FileVersion& version)
{
    std::uint64_t seconds = 0;
    if (in.size() < FILE_VERSION_SIZE) {
        return false;
    }
    take_big_endian(in, version.size);
    take_big_endian(in, seconds);
    take_big_endian(in, version.mtime_nanoseconds);
    take_big_endian(in, version.serial);
    version.mtime_seconds = static_cast<std::int64_t>(seconds);
    return true;
}

// ---- RANGE (type 4) -------------------------------------------------------------
//
// Request payload: offset (8 bytes), length (8 bytes), then the path (the rest
// of the payload, no terminator). Reply (type 4): the file's version
// (FILE_VERSION_SIZE bytes), the offset of the first byte sent (8 bytes), then
// the file's bytes from that offset: min(length, size - offset, MAX_RANGE_DATA)
// of them, so the length field is 1 + RANGE_REPLY_HEADER_SIZE + that count. A
// length of 0, or an offset equal to the size, sends the version alone.
// Errors: RANGE_PAST_END when offset > size; RANGE_INVALID when offset +
// length passes 2^64 - 1; "file is inaccessible" as for a name.

constexpr std::size_t RANGE_REQUEST_FIXED = 8 + 8;
constexpr std::size_t RANGE_REPLY_HEADER_SIZE = FILE_VERSION_SIZE + 8;

struct RangeRequest {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string_view path;
};

inline std::string encode_range_request(std::uint64_t offset, std::uint64_t length, std::string_view path)
{
    std::string out;
    put_big_endian(out, offset);
    put_big_endian(out, length);
    out.append(path);
    return out;
}

// False when the payload is shorter than the two fields; the path may be empty
// (and is then refused by is_valid_path).
inline bool decode_range_request(std::string_view payload, RangeRequest& request)
{
    if (!take_big_endian(payload, request.offset) || !take_big_endian(payload, request.length)) {
        return false;
    }
    request.path = payload;
    return true;
}

// ---- DIRECTORY (type 3) ---------------------------------------------------------
//
// Request payload: a cookie (8 bytes; 0 for the first page), then the path of
// the directory (the rest of the payload; empty for the served directory
// itself). Reply (type 3): a flag byte (1 when more pages follow, 0 for the
// last), the cookie that asks for the next page (8 bytes; opaque to the client,
// sent back as it came; 0 on the last page), then entries back to back, none
// or more: kind (1 byte: ENTRY_FILE or ENTRY_DIRECTORY), size (8 bytes; 0 for a
// directory), modification time (8 bytes of signed seconds, 4 of nanoseconds),
// the path's length (2 bytes) and the entry's path relative to the served
// directory (the requested path, '/', the name). Listed are the entries whose
// names do not begin with '.' that are regular files (following symbolic
// links, as a plain list does) or directories that are not symbolic links (so a
// link cannot make the tree endless). A path that is refused, missing or not a
// directory gets DIRECTORY_INACCESSIBLE.

constexpr std::uint8_t ENTRY_FILE = 'f';
constexpr std::uint8_t ENTRY_DIRECTORY = 'd';
constexpr std::size_t DIRECTORY_REQUEST_FIXED = 8;
constexpr std::size_t DIRECTORY_PAGE_HEADER_SIZE = 1 + 8;
constexpr std::size_t ENTRY_FIXED_SIZE = 1 + 8 + 8 + 4 + 2;

struct DirectoryRequest {
    std::uint64_t cookie = 0;
    std::string_view path;
};

struct Entry {
    std::uint8_t kind = ENTRY_FILE;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;
    std::string_view path;
};

inline std::string encode_directory_request(std::uint64_t cookie, std::string_view path)
{
    std::string out;
    put_big_endian(out, cookie);
    out.append(path);
    return out;
}

inline bool decode_directory_request(std::string_view payload, DirectoryRequest& request)
{
    if (!take_big_endian(payload, request.cookie)) {
        return false;
    }
    request.path = payload;
    return true;
}

inline void put_page_header(std::string& out, bool more, std::uint64_t cookie)
{
    put_big_endian(out, static_cast<std::uint8_t>(more ? 1 : 0));
    put_big_endian(out, more ? cookie : std::uint64_t{0});
}

inline bool take_page_header(std::string_view& in, bool& more, std::uint64_t& cookie)
{
    std::uint8_t flag = 0;
    if (in.size() < DIRECTORY_PAGE_HEADER_SIZE) {
        return false;
    }
    take_big_endian(in, flag);
    take_big_endian(in, cookie);
    more = flag != 0;
    return flag <= 1;
}

// Appends one entry; the caller keeps the path within MAX_PATH_LENGTH.
inline void put_entry(std::string& out, const Entry& entry)
{
    put_big_endian(out, entry.kind);
    put_big_endian(out, entry.size);
    put_big_endian(out, static_cast<std::uint64_t>(entry.mtime_seconds));
    put_big_endian(out, entry.mtime_nanoseconds);
    put_big_endian(out, static_cast<std::uint16_t>(entry.path.size()));
    out.append(entry.path);
}

// Reads the entry at the front of `in` and drops its bytes; `entry.path`
// points into `in`'s bytes. False when the bytes end inside an entry or its
// kind is unknown. The path itself is not checked: a client checks it with
// is_valid_path (and that it lies in the directory it asked for) before use.
inline bool take_entry(std::string_view& in, Entry& entry)
{
    std::uint64_t seconds = 0;
    std::uint16_t length = 0;
    std::string_view rest = in;
    if (!take_big_endian(rest, entry.kind) || !take_big_endian(rest, entry.size) ||
        !take_big_endian(rest, seconds) || !take_big_endian(rest, entry.mtime_nanoseconds) ||
        !take_big_endian(rest, length) || rest.size() < length ||
        (entry.kind != ENTRY_FILE && entry.kind != ENTRY_DIRECTORY)) {
        return false;
    }
    entry.mtime_seconds = static_cast<std::int64_t>(seconds);
    entry.path = rest.substr(0, length);
    rest.remove_prefix(length);
    in = rest;
    return true;
}
