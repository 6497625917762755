// The connection to a server: connecting within a time-out (and starting TLS
// on it, through tls.h, when the run speaks TLS), and sending and receiving
// counted bytes, every wait bounded by the idle time-out. It knows nothing of
// what the bytes mean.
#pragma once

#include "failure.h"
#include "owned_fd.h"
#include "tls.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace fileclient
{

// One connection to a server. A time-out of 0 means no limit. It owns its
// socket and TLS state, and can be moved to another owner but not copied.
struct Session {
    OwnedFd socket;
    std::string peer;      // host:port, for messages
    std::string host_from; // " in $HOST" when the host came from there, for messages
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds idle_timeout{30000};
    bool answered = false;       // whether any reply byte has arrived yet
    bool awaiting_reply = false; // waiting for the first byte of a reply
    bool in_step = true;         // whether the connection can carry another request
    // Whether the last failure may pass if tried again on a new connection:
    // a refused or reset connection, one closed before its reply was whole,
    // or a time-out before the first byte of a reply.
    bool transient = false;
    Failure failure = Failure::NONE;
    const TlsContext* tls_context = nullptr; // when set, open_session starts TLS with it
    TlsHandle tls;                           // reads and writes go through it when set
    // What the server offers, learnt from the first reply on the connection:
    // HELLO goes out with the first request, and the first reply is either the
    // greeting (`features` then holds its bits) or already the answer to the
    // request (a server without the extensions: `features` stays 0).
    bool hello_sent = false;
    bool discovered = false;
    std::uint32_t features = 0;
    // Requests queued by queue_send that the socket has not taken yet, from
    // `outbox_sent` on. They go out while replies are waited for, so that the
    // client reads while it writes.
    std::string outbox;
    std::size_t outbox_sent = 0;
};

// Connects to host:port (a name or dotted IPv4 address; IPv4 only, as the
// server), and starts TLS when the session has a TLS context. The session's
// failure, in-step and transient state start afresh.
bool open_session(Session& session, const std::string& host, const std::string& port);
// Ends the connection: close_notify when TLS is in step, then the socket.
void close_session(Session& session);

// Records a failure after which the connection cannot carry another request.
bool broken(Session& session, Failure kind, const std::string& text);

// Waits until the socket is ready for `events` (POLLIN or POLLOUT), at most the
// idle time-out; false (recorded, out of step) otherwise.
bool wait_ready(Session& session, short events);

// Sends all `count` bytes, after whatever queue_send left queued; false
// (recorded, out of step) otherwise.
bool send_exact(Session& session, const void* data, std::size_t count);

// Queues `bytes` after whatever is queued and sends, without waiting, what
// the socket takes now. The rest goes out whenever the client waits for a
// reply (wait_ready for POLLIN also waits for room to send it), so that a
// server that answers the first requests before it reads the next ones is
// never waited for while it waits for the client. Over TLS the bytes are sent
// at once, each wait bounded by the idle time-out.
bool queue_send(Session& session, std::string_view bytes);

// Receives between 1 and `count` bytes into `buffer`; `got` is 0 when the
// server has closed the connection. `count` must not be 0.
bool receive_chunk(Session& session, void* buffer, std::size_t count, std::size_t& got);

// Moves between 1 and `count` bytes straight from a plain connection into the
// pipe `pipe` with splice(2), so that they never pass through the client's
// memory; `moved` is 0 when the server has closed the connection. Waits for
// the server are bounded by the idle time-out as in receive_chunk; a full pipe
// is waited for without limit, as a blocking write would. False when nothing
// moved: with `pipe_error` 0 for a failure of the connection (recorded, out of
// step); with `pipe_error` set to the errno value when the pipe refused the
// bytes: EPIPE when its reader went away, EINVAL or ENOSYS where splicing is
// not supported (then nothing is recorded, and receive_chunk may go on).
bool splice_chunk(Session& session, int pipe, std::size_t count, std::size_t& moved, int& pipe_error);

// Receives exactly `count` bytes (none for 0). The end of the stream before
// that is a network failure in the middle of `what`.
bool receive_exact(Session& session, void* buffer, std::size_t count, std::string_view what);

// A duration as messages show it: "0.3 s".
std::string seconds(std::chrono::milliseconds duration);

} // namespace fileclient
