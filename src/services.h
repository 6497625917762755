// What the server offers: the listing of its working directory and the download
// of one file from it. Everything that touches the file system is here.
#pragma once

#include "socket.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The names of the working directory's entries that a client may be offered:
// regular files (and anything else with the regular-file mode bit), not hidden,
// at most 255 bytes long, in directory order. Empty when the directory cannot be
// opened ("error: opendir()=<errno>" on standard error), cannot be read to its
// end ("error: readdir()=<errno>"), or holds none.
std::vector<std::string> list_files();

// The largest list payload a reply can carry: its size + 1 must fit the 32-bit
// length field.
constexpr std::uint64_t MAX_LIST_PAYLOAD = 0xfffffffeU;

// Builds the payload of a list reply for the names list_files gives, in their
// order: for each a length byte and the name, back to back across the blocks of
// `payload` (each block at most 1 MiB, so the payload is never copied as it
// grows). False, with `payload` empty, when list_files would be empty for a
// failure, when the entries would pass `limit` bytes ("error: serve_list: the
// names exceed the length field" in the protocol log), and when `connection`
// has been closed meanwhile (SIGTERM), which is looked at every few hundred
// entries so that a large directory does not hold up the end of the process;
// so is a SIGTERM that has come meanwhile.
bool build_list(int connection, std::vector<std::string>& payload, std::uint64_t limit);

// Whether a list cut short by build_list was given up because the process is
// stopping or `connection` was closed under it: there is nobody to answer.
bool list_given_up(int connection);

constexpr std::string_view INACCESSIBLE = "file is inaccessible";
// A list request when there is nothing to list, or too much for one reply.
constexpr std::string_view NO_FILES = "unable to enumerate files";
// A file whose size + 1 does not fit the 32-bit length field.
constexpr std::string_view TOO_LARGE = "file is too large";

// A file opened for a file reply, or the reason it is refused.
struct ServedFile {
    OwnedFd contents;         // open; null when refused
    std::uint64_t size = 0;   // the bytes the reply announces
    std::string_view refusal; // the error text when refused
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
