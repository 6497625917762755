// What the server offers: the listing of its working directory and the download
// of one file from it. Everything that touches the file system is here.
#pragma once

#include "socket.h"

#include "extensions.h"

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

// A file opened for a file or range reply, or the reason it is refused.
struct ServedFile {
    OwnedFd contents;         // open; null when refused
    FileVersion version;      // its size (the bytes a file reply announces), mtime and serial
    std::string_view refusal; // the error text when refused
};

// How a request names a file: a plain name of the served directory, or (with
// the extensions) a path below it, checked by is_valid_path.
enum class Naming {
    NAME,
    PATH,
};

// Opens the file `name` names in the served directory. It is refused with
// INACCESSIBLE when the name is not servable (is_servable_name, or
// is_valid_path for Naming::PATH), when it cannot be opened, and when what was
// opened is not a regular file: a directory has no bytes to send, a device or
// pseudo-file has no size the header could announce, and a FIFO's reads would
// wait for a writer. Symbolic links are followed. Any size is accepted: the
// caller refuses what its reply cannot announce.
ServedFile open_served_file(const std::string& name, Naming naming);

// Whether a file reply's 32-bit length field can announce `size` bytes; a
// larger file is refused with TOO_LARGE.
bool fits_file_reply(std::uint64_t size);

// One page of the directory `path` (empty for the served directory) for a
// DIRECTORY request, from the position `cookie` (0 for the first page): the
// reply's payload (page header and entries, extensions.h) in `page`, the count
// of its entries in `entries`. Entries are added until they pass
// DIRECTORY_PAGE_BYTES or DIRECTORY_SCAN_LIMIT directory entries have been
// looked at, so a page's size and the time it takes are bounded whatever the
// directory holds; the cookie of the next page is the directory's own position
// after the last entry looked at. Listed are regular files (following links)
// and directories that are not links, whose names do not begin with '.' and
// whose paths fit MAX_PATH_LENGTH. False (DIRECTORY_INACCESSIBLE) when the path
// is refused by is_valid_path or names a hidden directory at any depth (a
// component beginning with '.', ".git" alone included), cannot be opened as a
// directory, or cannot be read ("error: readdir()=N" in the log).
bool directory_page(std::string_view path, std::uint64_t cookie, std::string& page, std::size_t& entries);

constexpr unsigned DIRECTORY_SCAN_LIMIT = 65536;

// Whether `name` may be looked up in the served directory: not empty, not "."
// or "..", and without '/', so it always names an entry of that directory.
bool is_servable_name(std::string_view name);
