// What the server offers from the file system: the flat list of its working
// directory (made a step at a time, see ListBuild), a file opened for a file
// or range reply by name or, with the extensions, by path below it, and a page
// of a directory's entries for a DIRECTORY request. Everything that touches
// the file system is here; the replies are made and sent by the connection
// (protocol.h), which never waits on any of it for long.
#pragma once

#include "socket.h"

#include "extensions.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>

// The names of the working directory's entries that a client may be offered:
// regular files (and anything else with the regular-file mode bit), not hidden,
// at most 255 bytes long, in directory order. Empty when the directory cannot be
// opened ("error: opendir()=<errno>" on standard error), cannot be read to its
// end ("error: readdir()=<errno>"), or holds none.
std::vector<std::string> list_files();

// The largest list payload a reply can carry: its size + 1 must fit the 32-bit
// length field.
constexpr std::uint64_t MAX_LIST_PAYLOAD = 0xfffffffeU;

// A list reply is made in steps of at most LIST_STEP_ENTRIES directory
// entries (each looked up with stat) and about LIST_STEP_TIME, so that however
// large the directory, and however slow its file system, a step is short and
// the other connections of the process are served between two steps.
constexpr unsigned LIST_STEP_ENTRIES = 512;
constexpr std::chrono::milliseconds LIST_STEP_TIME{5};

// The longest list kept in memory from the pass that counts it. A list up to
// this size is sent as that one pass found it; a longer one is read again, a
// step at a time, as its bytes go out, so that what a list holds in the server
// is bounded whatever the directory holds and however slowly it is read.
constexpr std::uint64_t LIST_KEPT_BYTES = std::uint64_t{1} << 20U;

struct DirCloser {
    void operator()(DIR* directory) const;
};
// An open directory stream, closed with its owner.
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// What a step of a list did.
enum class ListStep {
    MORE,   // call again
    DONE,   // complete
    FAILED, // given up on; the reason is in the protocol log
};

// A list reply being made, for the names list_files gives, in their order:
// first counted (count_list), then, when it is too long to have been kept,
// read again as it is sent (reread_list, next_list_entries).
struct ListBuild {
    DirHandle directory;                    // the served directory, open while the list is made
    std::uint64_t limit = MAX_LIST_PAYLOAD; // the most bytes of entries a reply can carry
    std::uint64_t size = 0;                 // the entries' bytes counted so far
    std::string kept;                       // those entries, while size <= LIST_KEPT_BYTES
    std::uint64_t left = 0;                 // when read again: the entries' bytes still to come
};

// Counts the next step's entries (opening the directory on the first call),
// keeping them while the list is short enough. DONE once the whole directory
// is counted (`size` 0 when it lists nothing). FAILED, with nothing counted,
// when the directory cannot be opened ("error: opendir()=N") or read to its end
// ("error: readdir()=N"), or when the entries would pass `limit` ("error:
// serve_list: the names exceed the length field").
ListStep count_list(ListBuild& list);

// Whether the counted list is in `kept` (else it is read again as it is sent).
bool list_is_kept(const ListBuild& list);

// Starts reading a counted list again from the directory's start.
void reread_list(ListBuild& list);

// Puts the next step's entries of a list read again in `entries` (replacing
// what it held), as long as they fit the bytes counted: a name that does not
// fit is left out, as one that came after the count. MORE while bytes are to
// come, DONE once they have all come. FAILED when the directory cannot be read
// ("error: readdir()=N"), or ends before the count is reached because names
// went away since they were counted ("error: serve_list: the directory lost N
// bytes of names while it was listed"): the reply cannot be completed with
// what its length field announced.
ListStep next_list_entries(ListBuild& list, std::string& entries);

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
    int open_error = 0;       // errno of an open that failed, else 0
};

// Whether an open failed for want of a descriptor (EMFILE, ENFILE): the
// request may pass later, and the client is told so where it can understand.
bool lacks_descriptors(int open_error);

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
// is refused by is_valid_path, cannot be opened as a directory, or cannot be
// read ("error: readdir()=N" in the log).
// `open_error` is the errno of an open of the directory that failed, else 0.
bool directory_page(std::string_view path, std::uint64_t cookie, std::string& page, std::size_t& entries,
                    int& open_error);

constexpr unsigned DIRECTORY_SCAN_LIMIT = 65536;

// Whether `name` may be looked up in the served directory: not empty, not "."
// or "..", and without '/', so it always names an entry of that directory.
bool is_servable_name(std::string_view name);
