// What the server offers: the listing of its working directory and the download
// of one file from it. Everything that touches the file system is here.
#pragma once

#include <cstdint>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The names of the working directory's entries that a client may be offered:
// regular files (and anything else with the regular-file mode bit), not hidden,
// at most 255 bytes long, in directory order. Empty when the directory cannot be
// opened ("error: opendir()=<errno>" on standard error), cannot be read to its
// end ("error: readdir()=<errno>"), or holds none.
std::vector<std::string> list_files();

// Answers a list request whose header has been read: the names as one list
// message, or the error "unable to enumerate files" when there are none.
// True when the reply went out in full.
bool serve_list(int socket);

// Answers a file request whose header has been read; `name_size` bytes of name
// still wait on the connection (at most MAX_MESSAGE_LENGTH - 1). Sends the
// file's bytes as one file message, or an error message when the name cannot
// be served. True when the reply went out in full and the stream is still in
// step; false when the connection must be closed.
bool serve_file(int socket, std::uint32_t name_size);

constexpr std::string_view INACCESSIBLE = "file is inaccessible";
// A file whose size + 1 does not fit the 32-bit length field.
constexpr std::string_view TOO_LARGE = "file is too large";

// A file stream built on a descriptor the server has opened and checked itself.
using FileBuffer = __gnu_cxx::stdio_filebuf<char>;

// A file opened for a file reply, or the reason it is refused.
struct ServedFile {
    std::unique_ptr<FileBuffer> contents; // open at the start; null when refused
    std::uint64_t size = 0;               // the bytes the reply announces
    std::string_view refusal;             // the error text when refused
};

// Opens the file `name` names in the served directory for a file reply. It is
// refused with INACCESSIBLE when the name is not servable, when it cannot be
// opened, and when what was opened is not a regular file: a directory has no
// bytes to send, a device or pseudo-file has no size the header could announce,
// and a FIFO's reads would wait for a writer. A file too large to announce is
// refused with TOO_LARGE.
ServedFile open_served_file(const std::string& name);

// Whether `name` may be looked up in the served directory: not empty, not "."
// or "..", and without '/', so it always names an entry of that directory.
bool is_servable_name(std::string_view name);
