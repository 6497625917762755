// One connection's side of the protocol: reading a request into its buffer,
// answering it with a reply, the limits each wait is held to, the handling of
// messages of a type the server does not serve, and the transfer log. The same
// code serves a connection whether its process holds one connection or
// thousands: it never waits, and is called again when the connection is ready
// or a deadline it named has come.
#pragma once

#include "transfer.h"
#include "wire.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The limits a connection is held to, in milliseconds, 0 for none: the idle
// limit bounds every wait for the peer (for the next request, for the rest of
// one, for it to take the bytes of a reply), the request limit the time from a
// request's first byte to its last. With `transfer_log`, each request adds one
// line to the protocol log (see Transfer).
struct Limits {
    long long idle_ms = 0;
    long long request_ms = 0;
    bool transfer_log = false;
};

// A reply on its way: the header, then its payload from memory (`blocks` back
// to back) or from a file (`file`, the part of it still to be sent).
struct Reply {
    Type type = Type::ERROR;
    std::array<std::uint8_t, HEADER_SIZE> header{};
    std::size_t header_done = 0;
    std::vector<std::string> blocks;
    std::size_t block = 0;      // the block being sent
    std::size_t block_done = 0; // its bytes sent
    OwnedFd file;
    FilePart file_part;
    std::uint64_t file_size = 0; // what the header announces, for "info: serve_file: file size is N"
    bool size_announced = false;
    std::uint64_t payload_sent = 0;
};

// A reply whose payload is in memory: `blocks` back to back (their total + 1
// within the length field, which the caller keeps).
Reply memory_reply(Type type, std::vector<std::string> blocks);

// An error message carrying `text`.
Reply error_reply(std::string_view text);

// A file message carrying the `size` bytes of `file` from its start.
Reply file_reply(OwnedFd file, std::uint64_t size);

// What the transfer log says of one request.
struct Transfer {
    std::string request;      // "list", "file", "unexpected" or "invalid"; empty before one starts
    std::string name;         // a file request's name, escaped
    long long started_ms = 0; // its first byte
    std::string refusal;      // the error text a refused request was answered with
};

// How a connection is doing.
enum class Phase {
    REQUEST, // reading a request, or waiting for the next
    REPLY,   // sending a reply
    CLOSED,  // done: the caller closes the socket
};

// One connection's state. The request buffer holds the longest request, so a
// connection costs this struct, and a reply's blocks while a list is sent.
struct Connection {
    int socket = INVALID_SOCKET;
    std::string peer; // its address, "a.b.c.d:port"
    Phase phase = Phase::REQUEST;
    std::array<std::uint8_t, LENGTH_FIELD_SIZE + MAX_MESSAGE_LENGTH> request{};
    std::size_t have = 0;              // bytes of the request read so far
    bool announced = false;            // whether the request's first log line is written
    long long idle_since_ms = 0;       // when the wait for the next request began
    long long last_byte_ms = 0;        // when the request's last byte so far arrived
    long long request_deadline_ms = 0; // when the request must be in by, 0 for none
    Reply reply;
    SendProgress progress;
    long long next_check_ms = 0; // when a waiting send's progress is next counted
    bool given_up = false;       // ended on a time-out, with a reply's bytes possibly queued
    Transfer transfer;
};

// Takes a connection just accepted at `now`, waiting for its first request.
void start_connection(Connection& connection, int socket, std::string peer, long long now);

// Starts sending `reply` at `now`, the moment its wait for the peer counts from.
void begin_reply(Connection& connection, Reply reply, long long now);

// Does all the connection can do now without waiting: reads what has arrived,
// answers complete requests, sends what the system takes. Afterwards the
// connection waits to receive (Phase::REQUEST), to send (Phase::REPLY), or is
// done (Phase::CLOSED).
void advance(Connection& connection, const Limits& limits, long long now);

// When the connection must be looked at again even if it is not ready: a
// deadline, or the next count of a waiting send's progress. 0 for never.
long long next_deadline(const Connection& connection, const Limits& limits);

// Gives the connection up if a deadline has passed at `now` (logging what a
// failed receive or send logs), or counts its peer's progress.
void on_deadline(Connection& connection, const Limits& limits, long long now);

// Ends a connection before its request was done because the process is
// stopping (SIGTERM): the transfer log says so.
void stop_connection(Connection& connection, const Limits& limits, long long now);

// Writes `count` bytes as lowercase hex, two digits a byte, 16 bytes a line, no
// separators and no newline after the last byte. Leaves the stream in decimal.
void hex_dump(std::ostream& stream, const std::uint8_t* data, std::size_t count);
