// The two requests a client makes, list and file, and the reading of their
// replies. The server is not trusted: every reply is checked against the
// message format, and memory grows only with the bytes that actually arrive.
#pragma once

#include "extensions.h"
#include "signature.h"
#include "transport.h"
#include "wire.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fileclient
{

// The names of a list reply in the server's order, kept as the payload that
// carried them: a name costs its own bytes and one offset of 4 bytes. The
// offsets are a deque, which grows without copying what it holds, so that at
// no time are there two copies of them.
struct NameList {
    std::string entries;               // length byte, name, length byte, name, ...
    std::deque<std::uint32_t> offsets; // where each entry's length byte is
};

// The name whose entry starts at `offset` in `list.entries`.
std::string_view listed_name(const NameList& list, std::uint32_t offset);

// Asks for the list of files. True only for a well-formed list whose every
// name could be one the server lists: 1 to 255 bytes, no zero byte, no '/',
// not beginning with a dot.
bool request_list(Session& session, NameList& list);

// Drops from `list` every name that an earlier entry already names, keeping
// the server's order; returns how many it dropped. Costs 4 bytes a name while
// it runs.
std::size_t drop_repeated_names(NameList& list);

// Where the bytes of a file reply go; the requests part only passes them on.
// `begin` is called with the announced size once the header has arrived, and
// `write` with each piece as it arrives. `write` returns false after
// reporting a local failure of its own; it is not called again for that reply.
struct Sink {
    std::function<void(std::uint64_t size)> begin;
    std::function<bool(std::string_view bytes)> write;
    // A pipe the bytes may go into straight from the connection, never
    // through `write` (plain connections only; -1 for none). `moved` is then
    // called with the count of each piece that went in, or with 0 and the
    // errno value the pipe refused a piece with; it returns false after
    // reporting a local failure, as `write` does.
    int pipe = -1;
    std::function<bool(std::size_t count, int error)> moved;
};

// The longest name a file request can carry: the length field of a request is
// at most MAX_MESSAGE_LENGTH and counts the type byte too.
constexpr std::size_t MAX_REQUESTED_NAME = MAX_MESSAGE_LENGTH - 1;

// Whether a file request can carry `name`: 1 to MAX_REQUESTED_NAME bytes.
bool is_requestable_name(std::string_view name);

// Whether the server of `session` has said, in its greeting, that it offers
// `feature` (FEATURE_PATHS, FEATURE_DIRECTORY, FEATURE_RANGES).
bool offers(const Session& session, std::uint32_t feature);

// Whether a version from the server can be that of a local file: a size of at
// most 2^63 - 1 bytes (the largest a file may have), nanoseconds below
// 1,000,000,000, and seconds whose time in nanoseconds since 1970 fits 64
// signed bits (from 1677 to 2262), so that it is given to the file as it is
// and compared as it came. A version that is not is a protocol failure.
bool is_sound_version(std::uint64_t size, std::int64_t seconds, std::uint32_t nanoseconds);

// What a file request learnt of the file's version besides its bytes.
struct FileProbe {
    bool known = false; // `version` came with the reply
    FileVersion version;
    // The server has ranges and the file is too large for a file reply (4 GiB
    // or more): the error that said so was read without a word, and the bytes
    // are to be asked for by ranges.
    bool needs_ranges = false;
};

// Asks for the file `name` (one is_requestable_name accepts) and hands its bytes to `sink`. True only when
// every announced byte arrived and the sink took it. A server error, or a sink that failed (the rest of the
// reply is then read and dropped), leaves the session in step for the next request; a network or protocol
// failure does not.
//
// When `probe` is given and this is the connection's first request, a range of no bytes of the same file
// goes between HELLO and the file request: a server with ranges then tells the file's version before its
// bytes (in `probe`), one without them answers the file request alone. Against a server known to speak
// ranges, use request_range instead.
bool request_file(Session& session, std::string_view name, const Sink& sink, FileProbe* probe = nullptr);

// Asks for the version of the file `path` alone, for a transfer to go on from
// where an earlier connection was cut. On a connection's first request it
// pipelines HELLO, a range of no bytes and a file request for the empty name,
// which every server refuses at once: a server without ranges answers only
// that, so nothing is waited for in vain. On a connection whose server is
// known, it asks for the range alone, or nothing when the server has no
// ranges. `probe.known` tells whether a version came.
bool request_version(Session& session, std::string_view path, FileProbe& probe);

// The most bytes a directory page may hold: its header, the entries up to
// DIRECTORY_PAGE_BYTES and the one entry that passed them.
constexpr std::uint32_t MAX_DIRECTORY_PAGE =
    DIRECTORY_PAGE_HEADER_SIZE + DIRECTORY_PAGE_BYTES + ENTRY_FIXED_SIZE + MAX_PATH_LENGTH;

// Asks a server that offers directory listings for the page at `cookie` of
// the directory `path` ("" for the served directory) and stores its payload
// (header and entries, unchecked) in `page`. A page larger than
// MAX_DIRECTORY_PAGE is a protocol failure.
bool request_directory(Session& session, std::string_view path, std::uint64_t cookie, std::string& page);

// A mirror's first request, which also finds out whether the server lists its
// tree: on a connection whose server is not known yet, the first page of the
// served directory is asked for together with a file request for the empty
// name, which every server refuses at once. A server with the extensions
// answers both; one without leaves the page request unanswered (its log
// shows it as an unexpected message) and refuses the name, so either is
// known after one round trip, and no flat list is asked of a server that
// lists its tree. `tree` says whether the server serves paths and directory
// pages; with it, `page` holds the first page, or is empty when the server
// refused it (it is then asked for again as any page is). On a connection
// whose server is known, only `tree` is set.
bool request_first_page(Session& session, std::string& page, bool& tree);

// How a range request ended.
enum class RangeResult {
    DONE,    // the reply's bytes all arrived and the sink took them (or the sink failed; see below)
    FAILED,  // a server error, or a network or protocol failure, recorded in the session
    CHANGED, // the version differs from `expected`: nothing was handed on, and the connection was ended
};

// Asks a server that offers ranges for `length` bytes of the file `path` from
// `offset`. The reply's version is stored in `version`; when `expected` is
// given and the reply's version differs, its bytes are not read (the
// connection is closed instead, so that nothing more of them is waited for).
// The bytes go to `sink.write` (never `begin`); `count` gets how many the
// reply carried: at most `length`, at most MAX_RANGE_DATA, never past the
// version's size. A reply from another offset than the one asked, or with a
// version is_sound_version refuses, is a protocol failure. `taken` is false when the sink failed (the rest
// was read and dropped, and the session stays in step).
RangeResult request_range(Session& session, std::string_view path, std::uint64_t offset, std::uint64_t length,
                          const FileVersion* expected, FileVersion& version, const Sink& sink,
                          std::uint64_t& count, bool& taken);

// One range of a file to ask for.
struct RangeAsk {
    std::uint64_t offset = 0;
    std::uint64_t length = 0; // at most MAX_RANGE_DATA, within the file's version
};

// Asks a server that offers ranges for every range of `ranges` of the file
// `path`, of the version `expected`, several requests at a time before their
// replies are read (one round trip for many ranges), and hands the bytes of
// range i to `write(i, bytes)` in order. A reply of another version is
// CHANGED; one that carries fewer bytes than asked is a protocol failure;
// `write` returns false after recording a local failure. `before(i)` is
// called before the reply to range i is waited for, once its request and
// those before it are sent or queued (work to do while the replies are on
// their way); false from it, after recording a failure, ends the run. After
// anything but DONE the session is out of step (replies may still be on
// their way).
RangeResult request_ranges(Session& session, std::string_view path, const std::vector<RangeAsk>& ranges,
                           const FileVersion& expected, const std::function<bool(std::size_t index)>& before,
                           const std::function<bool(std::size_t index, std::string_view bytes)>& write);

// What asking for the next request of a window came to.
enum class Ask {
    ASKED,  // one more request was queued
    LATER,  // none now: ask again once the oldest reply is read
    DONE,   // none is left to ask (for this call)
    FAILED, // recorded in the session
};

// Keeps requests outstanding on one connection, at most `most` at a time:
// `ask` queues the next request (queue_request) and says what it did;
// `answer` reads the reply to the oldest outstanding request, and returns
// false to end the run (recorded in the session; the replies still due are
// then on their way, and the session is out of step unless `answer` drained
// them). Replies come in the order their requests went, so nothing but their
// order ties a reply to its request. LATER with nothing outstanding is taken
// as DONE. True when every request asked was answered.
bool keep_in_flight(std::size_t most, const std::function<Ask()>& ask, const std::function<bool()>& answer);

// The most bytes of requests a window keeps outstanding over TLS: TLS
// writes are made whole before anything is read (queue_send), and this much
// always fits the socket buffers on the way, so the server is never waited
// for while it waits for its replies to be read.
constexpr std::size_t TLS_REQUEST_BYTES = std::size_t{32} << 10U;

// Queues a request after those already queued (queue_send), to a server
// whose first reply has come (HELLO is not added).
bool queue_request(Session& session, Type type, std::string_view payload);

// Reads the reply to a file request for `name` already sent, as request_file
// does on a connection whose server is known: `taken` is false when the sink
// failed (the rest was read and dropped). A server error is recorded and
// leaves the session in step.
bool receive_file(Session& session, std::string_view name, const Sink& sink, bool& taken);

// Reads the reply to a directory request for `path` already sent
// (queue_request), as request_directory does: a server error is recorded and
// leaves the session in step.
bool receive_directory(Session& session, std::string_view path, std::string& page);

// Reads the reply to a range request already sent, as request_range does.
RangeResult receive_range(Session& session, std::string_view path, std::uint64_t offset, std::uint64_t length,
                          const FileVersion* expected, FileVersion& version, const Sink& sink,
                          std::uint64_t& count, bool& taken);

// How a signature request ended.
enum class SignatureResult {
    DONE,        // every page arrived, well formed and of one version
    FAILED,      // a server error, or a network or protocol failure, recorded in the session
    CHANGED,     // the file changed while the server read it, or between pages: nothing recorded
    NOT_OFFERED, // the server does not offer signatures: nothing recorded, the session in step
};

// Queues a request for the version and whole-file hash of `path` (a
// signature without blocks), to a server that offers signatures.
bool queue_signature_head(Session& session, std::string_view path);

// Reads the reply to queue_signature_head, as request_signature does
// without blocks. With `refusal`, an error reply's text goes there instead
// of a message and a recorded failure (FAILED, the session in step), for a
// caller that hears of the same refusal in another reply.
SignatureResult receive_signature_head(Session& session, std::string_view path, Signature& signature,
                                       std::string* refusal = nullptr);

// Asks for the signature of the file `path`: with `blocks`, every page of
// its block entries, gathered in `signature`; without, the version and
// whole-file hash alone (one small reply). On a connection's first request
// it finds out at once whether the server offers signatures (NOT_OFFERED
// when it does not), with no extra round trip and no wait for a reply that
// does not come. A page
// that breaks the format's bounds (decode_signature_page) is a protocol
// failure; an answer FILE_CHANGED, or a page of another version than the
// first, is CHANGED, and the session stays in step.
SignatureResult request_signature(Session& session, std::string_view path, bool blocks, Signature& signature);

// Asks a server known to offer signatures for the whole-file hash of each of
// `paths`, many requests written before their replies are read (a bounded
// number outstanding), so that a tree of small files costs a few round trips
// and the server is never idle while the client works on a reply. `take` gets
// the replies in order: the head of file `index` (its version and hash), or
// null when the file changed while the server hashed it. False when a reply
// is an error or out of bounds (recorded in the session, as request_signature
// records it) or when `take` returns false (having recorded why); the session
// is then out of step when requests were outstanding.
bool request_hashes(Session& session, const std::vector<std::string_view>& paths,
                    const std::function<bool(std::size_t index, const SignatureHead* head)>& take);

} // namespace fileclient
