// Computing one page of a file's signature (wire/signature.h) in steps: each
// call reads and hashes at most a bounded number of bytes, so the loop that
// serves a connection's request can go on to its other connections between
// steps, and the memory a signature holds is one page of entries and one read
// buffer, whatever the file's size.
//
// A page is never a signature of a mix of two versions of the file: the
// file's version and change time are taken from the open descriptor before
// the first byte is read and after the last, and a file whose version differs
// is refused (FILE_CHANGED). A change time within one tick of the system's
// coarse clock of the start cannot be told from a later write in the same
// tick, so such a run starts again until the file has been still for a tick.
#pragma once

#include "owned_fd.h"
#include "signature.h" // wire/

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

// The most bytes one step reads and hashes: a fraction of a millisecond.
constexpr std::size_t SIGNATURE_STEP_BYTES = std::size_t{256} << 10U;

// What a file is at one moment: its version as the wire gives it, and its
// change time, which a write in place moves even when it restores the
// modification time.
struct FileStamp {
    FileVersion version;
    std::int64_t ctime_seconds = 0;
    std::int64_t ctime_nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const struct stat& status);

// Whether a run that found the file as `before` when it began at the
// (real-time) `started_ns` and as `after` when it ended saw one version
// throughout: the stamps are equal, and the change time lies more than
// `tick_ns` before the start, so any write since the start has moved it.
bool one_version_seen(const FileStamp& before, const FileStamp& after, std::int64_t started_ns,
                      std::int64_t tick_ns);

// The work on one page.
struct SignatureWork {
    OwnedFd file;
    SignatureRequest request; // its path unused
    SignatureHead head;
    FileStamp stamp;                   // the file as the run began
    dev_t device = 0;                  // the file system the file is on
    std::int64_t started_ns = 0;       // when the run began, real time
    std::int64_t first_started_ns = 0; // when the first run began
    std::int64_t tick_ns = 0;          // the coarse clock's resolution
    std::uint64_t position = 0;        // the next byte to read
    std::uint64_t end = 0;             // where reading stops
    std::uint64_t blocks_end = 0;      // where the page's blocks end
    std::uint64_t block_start = 0;     // where the block being summed began
    WeakSum weak;                      // of the block being summed
    HashState strong;                  // of the block being summed
    HashState whole;                   // of the file from its start, when the page is the first
    std::string entries;               // the page's entries so far
    std::vector<unsigned char> buffer;
};

// What a step ended with.
enum class SignatureStep {
    MORE,    // call again
    DONE,    // the page is complete: signature_page gives it
    REFUSED, // the request is answered with the error text in `refusal`
};

// Starts the page `request` asks for of `file`, an open regular file. REFUSED
// when the first block is past the file's end or the file has too many
// blocks for a signature; DONE when the request is for the whole-file hash
// alone and it is known (below); otherwise MORE.
//
// Whole-file hashes are kept, by file, for the last files hashed (a bounded
// table in each process): a file is not read again while its device, inode,
// size, modification time and change time are those it was hashed at. The
// run that hashed it saw its change time lie more than a tick before the run
// began, so any write since (even one that puts the modification time back)
// has moved the change time, and the hash is computed anew.
SignatureStep start_signature(SignatureWork& work, OwnedFd file, const SignatureRequest& request,
                              std::string_view& refusal);

// Starts the answer to a SIGNATURE request whose payload is `payload`:
// REFUSED with SIGNATURE_INVALID when it is shorter than its two fields, with
// open_served_file's refusal when its path cannot be served (refused by
// is_valid_path, missing, unreadable, not a regular file), and otherwise as
// start_signature. `path` gets the requested path, for the log.
SignatureStep start_signature_request(SignatureWork& work, std::string_view payload, std::string_view& path,
                                      std::string_view& refusal);

// Reads and hashes at most `budget` bytes (more than 0). REFUSED with
// FILE_CHANGED when the file changed while it was read, or "file is
// inaccessible" when reading it failed.
SignatureStep advance_signature(SignatureWork& work, std::size_t budget, std::string_view& refusal);

// The payload of the finished page: its head, then its entries. Leaves the
// entries empty.
std::vector<std::string> signature_page(SignatureWork& work);
