// How one file is fetched, decided apart from the fetching: from what is known
// of the server on this connection, what an earlier try left in the temporary
// file and where the bytes go, a pure function names the next step. get.cpp
// carries the step out, updates what it learnt, and asks again until a step
// fetches the file.
#pragma once

#include <cstdint>
#include <vector>

namespace fileclient
{

// A file at least this large is fetched in parts when the run may open
// several connections for it; a smaller one comes faster over the one open.
constexpr std::uint64_t PARTS_THRESHOLD = std::uint64_t{16} << 20U;

// What the plan of one file is made from.
struct FetchFacts {
    bool server_known = false; // the connection's first reply came: what the server offers is known
    bool ranges = false;       // it offers ranges (meaningful once server_known)
    // The bytes go into a temporary file: written at their offsets, taken
    // back when the file starts over, kept between tries.
    bool resumable = false;
    bool requestable = true;    // a file request can carry the name
    bool version_asked = false; // the version was asked for on this connection in this try
    bool versioned = false;     // `size` is of the version the written bytes came from
    std::uint64_t size = 0;     // that version's size
    std::uint64_t written = 0;  // bytes an earlier try left in the temporary file
    unsigned connections = 1;   // connections the file may use at once (-j on a run of one file)
    // A delta: the server offers signatures (meaningful once server_known);
    // the target is a regular file of at least DELTA_MIN_SIZE bytes to rebuild
    // the new version from; --whole-file forbids it; one was tried already.
    bool signatures = false;
    bool local_copy = false;
    bool whole_file = false;
    bool delta_tried = false;
};

enum class Method {
    VERSION_FIRST, // ask the file's version alone (which also finds out what a new connection's server
                   // offers)
    WHOLE,         // one file request, which on a new connection also brings the version
    RANGES,        // ranges from `written` on, over this connection
    PARTS,         // `parts` ranges at once, each over a connection of its own
    // The server's signature, then the blocks the local copy lacks by ranges
    // (which on a new connection also finds out what its server offers).
    DELTA,
    NO_RANGES, // the name needs ranges and the server has none: the file fails
};

struct FetchPlan {
    Method method = Method::WHOLE;
    bool start_over = false; // drop what the temporary file holds first
    unsigned parts = 1;      // for PARTS
};

// The next step for a file with `facts`. After VERSION_FIRST the facts change
// (the server and, with ranges, the version are known), so a caller that
// carries each step out and asks again never asks twice on one connection.
FetchPlan plan_fetch(const FetchFacts& facts);

// What becomes of a target fetched in flight, once its replies are read.
enum class Landed {
    SAVE,         // whole, and checked where the server offers hashes: close it
    FAIL,         // failed alone (a server error, a local failure): the others go on
    FAIL_AND_END, // the connection failed for good: the run ends
    RETRY,        // the connection failed transiently: tried again on its own, as a retry
    ON_ITS_OWN,   // more to fetch or to check: the fetch of one file goes on from here
    START_OVER,   // its bytes are not the file's (changed, or not matching): fetched again on its own
};

// What is known of a target's replies.
struct Arrival {
    bool in_step = true;       // the connection is still in step
    bool transient = false;    // its failure may pass on a new connection
    bool retry_left = false;   // --retry allows one more try
    bool arrived = false;      // its reply came and every byte was written
    bool whole = false;        // ... and that is the whole file
    bool hashes = false;       // the server offers hashes: a signature was asked for too
    bool signed_head = false;  // that signature's head came whole and of one version
    bool same_version = false; // the signature is of the version the bytes came with
    bool matches = false;      // ... and its hash is that of the bytes
};

// What becomes of a target fetched among others, from what its replies
// brought.
Landed landing_of(const Arrival& arrival);

// The bytes [begin, end) of a file that one of its parts carries.
struct Span {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Part `index` (from 0) of `parts` (at least 1) of a file of `size` bytes:
// parts of equal size in order, the last one also taking the bytes the
// division leaves, so that together they cover the file exactly once.
Span part_span(std::uint64_t size, unsigned parts, unsigned index);

// How far the parts of a file of `size` bytes cover it from its start without
// a gap, when part i (of `written.size()` parts, at least 1) has written its
// first `written[i]` bytes: the bytes that can be hashed in order.
std::uint64_t written_from_start(std::uint64_t size, const std::vector<std::uint64_t>& written);

} // namespace fileclient
