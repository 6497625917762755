// One connection's side of the protocol: reading a request into its buffer,
// answering it through the table of request kinds (protocol.cpp), sending the
// reply, the deadlines each wait is held to, and the transfer log. The same
// code serves a connection whether its process holds one connection or
// thousands: it never waits, takes at most one costly step a turn, and is
// called again when the connection is ready or a deadline it named has come.
#pragma once

#include "file_signature.h"
#include "services.h"
#include "socket_io.h"
#include "wire.h"

#include "extensions.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The limits a connection is held to, in milliseconds, 0 for none: the idle
// limit bounds every wait for the peer (for the next request, for the rest of
// one, for it to take the bytes of a reply), the request limit the time from a
// request's first byte to its last.
struct Limits {
    long long idle_ms = 0;
    long long request_ms = 0;
};

// How this process serves its connections: the limits each is held to, and
// what the operator switched on. With `transfer_log`, each request adds one
// line to the protocol log (see TransferRecord). With `extensions`, HELLO,
// DIRECTORY and RANGE requests are answered (extensions.h) and FILE requests
// take paths; without, those types are unexpected messages and FILE takes
// plain names.
struct Serving {
    Limits limits;
    bool transfer_log = false;
    bool extensions = false;
};

// A reply on its way: the header, then its payload from memory (`blocks` back
// to back), then from a file (`file`, the part of it still to be sent).
struct Reply {
    Type type = Type::ERROR;
    std::array<std::uint8_t, HEADER_SIZE> header{};
    std::size_t header_done = 0;
    std::vector<std::string> blocks;
    std::size_t block = 0;      // the block being sent
    std::size_t block_done = 0; // its bytes sent
    // A list too long to be kept, read again as it is sent: when its blocks
    // are out, the next step's entries become the one block.
    std::unique_ptr<ListBuild> list;
    // A signature page being computed, a step a turn (Phase::HASHING); the
    // page then becomes the reply.
    std::unique_ptr<SignatureWork> signing;
    OwnedFd file;
    FilePart file_part;
    std::string handler;   // "serve_file" or "serve_range": names a file reply in the log
    std::string sent_note; // logged once the header is out; empty for none
    std::uint64_t payload_sent = 0;
};

// A reply whose payload is in memory: `blocks` back to back (their total + 1
// within the length field, which the caller keeps).
Reply memory_reply(Type type, std::vector<std::string> blocks);

// An error message carrying `text`.
Reply error_reply(std::string_view text);

// A reply of type `type` whose payload is `head` followed by `part` of `file`
// (its `left` bytes from its `offset`), sent straight from the file. A file
// message is one with no head and an offset of 0; a range reply has the
// version and offset as its head. `handler` names the request in the log lines of a file that ends early
// or cannot be read, `sent_note` is logged once the header is out.
Reply file_reply(Type type, std::string head, OwnedFd file, FilePart part, std::string handler,
                 std::string sent_note);

// What the transfer log says of one request.
struct TransferRecord {
    std::string request;      // "list", "file", "hello", "directory", "range", "unexpected" or
                              // "invalid"; empty before one starts
    std::string name;         // a file, range or directory request's path, escaped and quoted
    std::string detail;       // what else the line says of it (" offset=N length=N"), or empty
    long long started_ms = 0; // its first byte
    std::string refusal;      // the error text a refused request was answered with
    bool named = false;       // whether the line shows the name (a file, range or directory request)
};

// A connection's state. It starts reading a request; a complete request
// either gets no reply (an unexpected message: back to reading), or a reply,
// which for a list is first counted and for a signature first computed; once
// the reply is out it reads the next
// request. A failure, a time-out, a malformed request or SIGTERM closes it
// from any state.
//
//   READING_REQUEST --list--> COUNTING_LIST --counted--> SENDING_REPLY
//   READING_REQUEST --signature--> HASHING --hashed--> SENDING_REPLY
//          |  ^                                              |  |
//          |  +------------------- reply sent ---------------+  |
//          +------------------ other requests ------------------+
enum class Phase {
    READING_REQUEST, // reading a request, or waiting for the next (wants to receive)
    COUNTING_LIST,   // counting a list's entries, a step a turn (wants to be able to send)
    HASHING,         // computing a signature page, a step a turn (wants to be able to send)
    SENDING_REPLY,   // sending a reply (wants to be able to send)
    CLOSED,          // done: the caller closes the socket
};

// What the server does with one type of request (protocol.cpp's table).
struct RequestKind;

// The buffer for an extended request longer than MAX_MESSAGE_LENGTH.
using LongRequest = std::array<std::uint8_t, LENGTH_FIELD_SIZE + MAX_EXTENDED_MESSAGE_LENGTH>;

// One connection's state. The request buffer holds the longest request of the
// base protocol, so a connection costs this struct, a reply's blocks while a
// list or directory page is sent, and, only while an extended request longer
// than that is read and answered, a buffer for it.
struct Connection {
    int socket = INVALID_SOCKET;
    std::string peer; // its address, "a.b.c.d:port" or "[ipv6]:port"
    Phase phase = Phase::READING_REQUEST;
    std::array<std::uint8_t, LENGTH_FIELD_SIZE + MAX_MESSAGE_LENGTH> request{};
    std::unique_ptr<LongRequest> long_request; // the whole request when it is longer
    std::size_t have = 0;                      // bytes of the request read so far
    const RequestKind* kind = nullptr;         // the request's kind, once its type is in and announced
    long long idle_since_ms = 0;               // when the wait for the next request began
    long long last_byte_ms = 0;                // when the request's last byte so far arrived
    long long request_deadline_ms = 0;         // when the request must be in by, 0 for none
    Reply reply;
    SendProgress progress;
    long long next_check_ms = 0; // when a waiting send's progress is next counted
    bool given_up = false;       // ended on a time-out, with a reply's bytes possibly queued
    bool turn_over = false;      // a costly step was taken: the connection's turn ends
    bool holding = false;        // sent replies held back to share segments with the next (hold_replies)
    TransferRecord record;
};

// Takes a connection just accepted at `now`, waiting for its first request.
void start_connection(Connection& connection, int socket, std::string peer, long long now);

// Starts sending `reply` at `now`, the moment its wait for the peer counts from.
void begin_reply(Connection& connection, Reply reply, long long now);

// Does what the connection can do now without waiting, within one turn: reads
// what has arrived, answers complete requests, sends what the system takes.
// A turn ends after REQUESTS_PER_TURN requests, and after one costly step
// (a step of a list or of a signature, a directory page), so that one connection never holds
// the others of its process up. Afterwards the connection waits to receive
// (Phase::READING_REQUEST), to be able to send (Phase::COUNTING_LIST, Phase::HASHING, Phase::SENDING_REPLY:
// with more to do at once when the peer can take bytes), or is done (Phase::CLOSED).
// A reply after which the next request's bytes have already come is not
// pushed: it leaves with the replies after it, in full segments. The replies
// held so are pushed as soon as the connection would wait with them: for a
// request not yet come, or for a list or signature to be worked out.
void advance(Connection& connection, const Serving& serving, long long now);

// What a connection's deadline is for.
enum class Due {
    NONE,
    IDLE,           // the peer has sent nothing for the idle limit (for a request, or within one)
    REQUEST,        // the request has not come in full within the request limit
    PROGRESS_CHECK, // time to count what the peer of a waiting reply has taken
    STALLED,        // the peer has taken nothing of a waiting reply for the idle limit
};

struct Deadline {
    long long at = 0; // when, on now_ms's clock; 0 for never
    Due why = Due::NONE;
};

// When the connection must be looked at again even if it is not ready, and
// why: the one place the deadlines' rules are written. The earliest of those
// that apply; on a tie, the request limit before the idle limit, and a count
// of progress before the stall it may move.
Deadline next_deadline(const Connection& connection, const Serving& serving);

// Acts on what next_deadline says is due at `now`: gives the connection up on
// a time-out (logging what a failed receive or send logs), or counts its
// peer's progress. Nothing when nothing is due.
void on_deadline(Connection& connection, const Serving& serving, long long now);

// Ends a connection before its request was done because the process is
// stopping (SIGTERM): the transfer log says so.
void stop_connection(Connection& connection, const Serving& serving, long long now);

// Writes `count` bytes as lowercase hex, two digits a byte, 16 bytes a line, no
// separators and no newline after the last byte. Leaves the stream in decimal.
void hex_dump(std::ostream& stream, const std::uint8_t* data, std::size_t count);
