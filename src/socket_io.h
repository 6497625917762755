// Non-blocking socket I/O: receives and sends that never wait (a file's
// bytes straight from the file), the clock their deadlines are counted on, and
// the rule that tells a peer still taking bytes, however slowly, from one that
// has stalled. They know nothing of the message format; the connection's
// state (protocol.h) calls them when the connection is ready and decides what
// a failure means for the request.
#pragma once

#include "socket.h"

#include <cstddef>
#include <cstdint>

// Milliseconds on the monotonic clock: the one clock every deadline is counted on.
long long now_ms();

// What a step that never waits did.
enum class Io {
    DONE,   // every byte asked for has moved
    WAIT,   // the system can move no more now; call again once the socket is ready
    FAILED, // the connection failed; already reported on standard output
};

// Receives what has arrived of bytes `have` to `want` of `buffer`, without
// waiting; `have` counts what is there. A count already complete is DONE
// without a system call. The end of the stream is reported as "warning:
// recv()=0", a failure as "error: recv()=<errno>".
Io receive_available(int socket, std::uint8_t* buffer, std::size_t want, std::size_t& have);

// Reports a receive or a send given up on: "error: recv()=<code>" or "error:
// send()=<code>" on standard output, as a failing call is reported.
void report_receive_failure(int code);
void report_send_failure(int code);

// How far the peer of one connection has come in taking the bytes sent to it.
// A peer makes progress when a send hands bytes over, or when the bytes the
// system still queues for the connection (SIOCOUTQ: sent and not acknowledged,
// or not yet sent) have shrunk since they were last counted. A peer that makes
// no progress for the connection's idle limit has stalled; one that keeps
// taking bytes, however slowly and however large the system's send buffer has
// grown, never has.
struct SendProgress {
    std::int64_t handed = 0;        // bytes handed to the system on this connection
    bool counted = false;           // whether `taken` holds a count since the last hand-over
    std::int64_t taken = 0;         // handed minus still queued, when last counted
    long long last_progress_ms = 0; // when the peer was last seen to progress
};

// How often, while a send waits, the queued bytes are counted: a stalled peer
// is given up on at most this much after its idle limit.
constexpr long long PROGRESS_CHECK_MS = 500;

// Counts the queued bytes now; true, with the progress moved to `now`, when
// the peer has taken bytes since the last count.
bool check_peer_progress(int socket, SendProgress& progress, long long now);

// Sends what the system takes of bytes `done` to `count` of `data`, without
// waiting; `done` counts what went out and `progress` is moved when bytes do.
// A failure is reported as "error: send()=<errno>".
Io send_available(int socket, const std::uint8_t* data, std::size_t count, std::size_t& done,
                  SendProgress& progress, long long now);

// What sending a file's bytes did, beyond the outcomes of Io.
enum class FileSend {
    DONE,
    WAIT,
    FAILED,      // the connection failed; reported as by send_available
    ENDED_EARLY, // the file holds fewer bytes than are left to send (it shrank)
    READ_FAILED, // reading the file failed; `error` holds the errno
};

// The part of a file still to be sent.
struct FilePart {
    std::uint64_t offset = 0;
    std::uint64_t left = 0;
};

// Sends what the system takes of `part` of `file`, straight from the file to
// the socket (sendfile), without waiting and without a buffer of the
// process's own; `part` follows what went out.
FileSend send_file_available(int socket, int file, FilePart& part, SendProgress& progress, long long now,
                             int& error);

// Whether bytes have arrived on the connection that no receive has taken yet.
// False when they cannot be counted (the caller then acts as if none had).
bool has_unread_bytes(int socket);

// Holds the bytes handed to the system from now on until end_reply: they
// leave only in full-size segments. Replies to requests that are already
// waiting then share segments instead of leaving one by one. Best effort and
// silent, as end_reply.
void hold_replies(int socket);

// Ends a reply all of whose bytes have been handed to the system: whatever the
// system still holds back, to join it with later data, leaves at once (and
// with `held`, what hold_replies held back, which it stops holding).
// Replies are written in small parts, and without this push the last parts wait
// for the client's delayed acknowledgement of the first (about 40 ms), so a
// client sending one request after another on a connection would get some 25
// replies a second. Within a reply small sends are still coalesced, so a file
// leaves in full-size segments. Called once after a complete reply after which
// no request is waiting.
//
// Best effort and silent: on a socket that is not TCP (a socket pair) there is
// nothing to push, and a connection that has failed is reported by the next
// receive or send. Either way every byte of the reply is already with the
// system and the stream is in step, so the reply still counts as sent.
void end_reply(int socket, bool held);

// Closes a connection given up on while bytes of a reply may still be queued:
// with a reset, so that the peer learns of the end at once and the system
// drops what it holds, rather than keep it queued, and the connection open,
// for as long as a stalled peer takes to drain it.
void reset_connection(int socket);
