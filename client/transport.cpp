#include "transport.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fileclient
{

std::string seconds(std::chrono::milliseconds duration)
{
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%g s", static_cast<double>(duration.count()) / 1000.0);
    return text.data();
}

// Records a failure after which the connection cannot carry another request.
bool broken(Session& session, Failure kind, const std::string& text)
{
    session.in_step = false;
    return fail(session.failure, kind, text);
}

namespace
{

// Waits are cut into slices this long, so that a signal delivered to another
// thread is seen within one.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(200);

// A send or recv on the socket failed: true to wait and try again, false
// (recorded) for a real failure, described as `doing` the peer, or when a
// signal asks the run to end.
bool try_again(Session& session, const char* doing)
{
    if (errno == EAGAIN) {
        return true;
    }
    if (errno == EINTR) {
        return interrupted == 0 || broken(session, Failure::INTERRUPTED, "");
    }
    std::string message = doing;
    message.append(session.peer).append(": ").append(std::strerror(errno));
    session.transient = errno == ECONNRESET || errno == EPIPE;
    return broken(session, Failure::NETWORK, message);
}

using Clock = std::chrono::steady_clock;

// The deadline `timeout` from now; none (the largest time point) for 0.
Clock::time_point deadline_after(std::chrono::milliseconds timeout)
{
    return timeout.count() == 0 ? Clock::time_point::max() : Clock::now() + timeout;
}

// What poll may wait before the next look at the deadline and at signals.
int slice_ms(Clock::time_point deadline)
{
    const auto now = Clock::now();
    if (deadline <= now) {
        return 0;
    }
    if (deadline - now >= WAIT_SLICE) {
        return static_cast<int>(WAIT_SLICE.count());
    }
    // Rounded up, so that the last slice does not spin on a time-out of 0 ms.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

// Connects the non-blocking socket `fd` within `timeout`. Returns 0, or the
// errno value of the failure (ETIMEDOUT when the time ran out, EINTR when a
// signal asks the run to end).
int connect_within(int fd, const addrinfo& address, std::chrono::milliseconds timeout)
{
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS) {
        return errno;
    }
    const auto deadline = deadline_after(timeout);
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        if (interrupted != 0) {
            return EINTR;
        }
        const int ready = poll(&entry, 1, slice_ms(deadline));
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                return ETIMEDOUT;
            }
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            return errno;
        }
        return error;
    }
}

// Sends what the socket takes now of the queued requests, without waiting;
// false (recorded, out of step) on a failure of the connection.
bool flush_outbox(Session& session)
{
    while (session.outbox_sent < session.outbox.size()) {
        const ssize_t sent = send(fd_of(session.socket), session.outbox.data() + session.outbox_sent,
                                  session.outbox.size() - session.outbox_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN) {
                return true;
            }
            // The server closed the connection: the replies it sent before
            // are still read, and the end of them says what happened.
            if (errno == EPIPE || errno == ECONNRESET) {
                break;
            }
            if (!try_again(session, "sending to ")) {
                return false;
            }
            continue;
        }
        session.outbox_sent += static_cast<std::size_t>(sent);
    }
    session.outbox.clear();
    session.outbox_sent = 0;
    return true;
}

// Records that nothing moved within the idle time-out while waiting for
// `events`.
bool timed_out(Session& session, short events)
{
    session.transient = events == POLLIN && session.awaiting_reply;
    if (events == POLLIN && !session.answered) {
        return broken(session, Failure::NETWORK,
                      "no reply from " + session.peer + " within " + seconds(session.idle_timeout) +
                          ": the server serves one client at a time and is probably busy with "
                          "another; try again later or wait longer with --timeout");
    }
    return broken(session, Failure::NETWORK,
                  session.peer + " stalled: nothing moved for " + seconds(session.idle_timeout));
}

} // namespace

// Waits until the socket is ready for `events` (POLLIN or POLLOUT), at most the
// idle time-out. No reply at all to the first request usually means the server
// is serving someone else: the connection sits in its backlog, accepted by the
// system but not yet by the server.
bool wait_ready(Session& session, short events)
{
    auto deadline = deadline_after(session.idle_timeout);
    pollfd entry{fd_of(session.socket), events, 0};
    for (;;) {
        // A signal that came while no call was blocked interrupted nothing.
        if (interrupted != 0) {
            return broken(session, Failure::INTERRUPTED, "");
        }
        // Queued requests go out while a reply is waited for.
        const bool sending = events == POLLIN && session.tls == nullptr && !session.outbox.empty();
        entry.events = static_cast<short>(sending ? events | POLLOUT : events);
        entry.revents = 0;
        const int ready = poll(&entry, 1, slice_ms(deadline));
        const bool writable = ready > 0 && sending && (entry.revents & POLLOUT) != 0;
        const std::size_t before = session.outbox_sent;
        if (writable && !flush_outbox(session)) {
            return false;
        }
        if (writable && (session.outbox_sent != before || session.outbox.empty())) {
            deadline = deadline_after(session.idle_timeout); // sending is progress too
        }
        if (ready > 0 && (entry.revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return true;
        }
        if (ready >= 0 && (ready > 0 || Clock::now() < deadline)) {
            continue;
        }
        if (ready == 0) {
            return timed_out(session, events);
        }
        if (errno != EINTR) {
            return broken(session, Failure::NETWORK, std::string("poll: ") + std::strerror(errno));
        }
    }
}

namespace
{

// Records why a TLS call failed, while `doing` ("receiving from ", "sending
// to ", "TLS handshake with "); a failure of the handshake or of TLS itself is
// named so.
bool tls_failed(Session& session, const char* doing)
{
    const TlsFault& fault = tls_fault(*session.tls);
    std::string message = fault.handshake              ? "TLS handshake with "
                          : fault.kind == Failure::TLS ? "TLS with "
                                                       : doing;
    message.append(session.peer).append(": ").append(fault.reason);
    return broken(session, fault.kind, message);
}

// TLS may hold bytes it has already taken off the socket, so it is asked first
// and the socket is waited for only when it says so.
bool tls_ready(Session& session, TlsIo io, const char* doing)
{
    if (io == TlsIo::FAILED) {
        return tls_failed(session, doing);
    }
    if (interrupted != 0) {
        return broken(session, Failure::INTERRUPTED, "");
    }
    return io == TlsIo::DONE || wait_ready(session, io == TlsIo::WAIT_WRITE ? POLLOUT : POLLIN);
}

bool send_tls(Session& session, const char* bytes, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        std::size_t sent = 0;
        const TlsIo io = tls_write(*session.tls, bytes + done, count - done, sent);
        if (!tls_ready(session, io, "sending to ")) {
            return false;
        }
        done += sent;
    }
    return true;
}

bool receive_tls(Session& session, void* buffer, std::size_t count, std::size_t& got)
{
    for (;;) {
        got = 0;
        const TlsIo io = tls_read(*session.tls, buffer, count, got);
        if (!tls_ready(session, io, "receiving from ")) {
            return false;
        }
        if (io == TlsIo::DONE) {
            session.answered = session.answered || got > 0;
            return true;
        }
    }
}

// Starts TLS on the connected session, verifying the server against `host`.
// A handshake or verification failure is recorded as Failure::TLS with its
// reason; there is no fallback to plain.
bool start_tls(Session& session, const std::string& host)
{
    std::string error;
    if (!tls_attach(*session.tls_context, fd_of(session.socket), host, session.tls, error)) {
        return broken(session, Failure::TLS, error);
    }
    for (;;) {
        const TlsIo io = tls_handshake(*session.tls);
        if (io == TlsIo::DONE) {
            return true;
        }
        if (!tls_ready(session, io, "TLS handshake with ")) {
            return false;
        }
    }
}

} // namespace

bool queue_send(Session& session, std::string_view bytes)
{
    if (session.tls != nullptr) {
        return send_tls(session, bytes.data(), bytes.size());
    }
    session.outbox.append(bytes);
    return flush_outbox(session);
}

bool send_exact(Session& session, const void* data, std::size_t count)
{
    const auto* bytes = static_cast<const char*>(data);
    if (session.tls != nullptr) {
        return send_tls(session, bytes, count);
    }
    // What is queued goes first; then these bytes go with it, all of it
    // waited for.
    if (!session.outbox.empty()) {
        session.outbox.append(bytes, count);
        while (!session.outbox.empty()) {
            if (!wait_ready(session, POLLOUT) || !flush_outbox(session)) {
                return false;
            }
        }
        return true;
    }
    std::size_t done = 0;
    while (done < count) {
        if (!wait_ready(session, POLLOUT)) {
            return false;
        }
        // MSG_NOSIGNAL: a server that went away fails the send instead of
        // raising SIGPIPE, which stays for standard output as in any filter.
        const ssize_t sent = send(fd_of(session.socket), bytes + done, count - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (!try_again(session, "sending to ")) {
                return false;
            }
            continue;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool receive_chunk(Session& session, void* buffer, std::size_t count, std::size_t& got)
{
    if (session.tls != nullptr) {
        return receive_tls(session, buffer, count, got);
    }
    for (;;) {
        if (!wait_ready(session, POLLIN)) {
            return false;
        }
        const ssize_t received = recv(fd_of(session.socket), buffer, count, 0);
        if (received >= 0) {
            got = static_cast<std::size_t>(received);
            session.answered = session.answered || got > 0;
            return true;
        }
        if (!try_again(session, "receiving from ")) {
            return false;
        }
    }
}

namespace
{

// Waits until the pipe `pipe` can take bytes, without limit as a blocking
// write would, looking at signals between slices.
bool wait_for_pipe(Session& session, int pipe)
{
    pollfd entry{pipe, POLLOUT, 0};
    for (;;) {
        if (interrupted != 0) {
            return broken(session, Failure::INTERRUPTED, "");
        }
        const int ready = poll(&entry, 1, static_cast<int>(WAIT_SLICE.count()));
        // An error on the pipe (its reader gone) shows in the next splice.
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return true;
        }
    }
}

} // namespace

bool splice_chunk(Session& session, int pipe, std::size_t count, std::size_t& moved, int& pipe_error)
{
    pipe_error = 0;
    for (;;) {
        if (interrupted != 0) {
            return broken(session, Failure::INTERRUPTED, "");
        }
        // Non-blocking on both ends: the socket is, and the flag makes the
        // pipe so, so that every wait goes through the polls below.
        const ssize_t spliced =
            splice(fd_of(session.socket), nullptr, pipe, nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (spliced >= 0) {
            moved = static_cast<std::size_t>(spliced);
            session.answered = session.answered || moved > 0;
            return true;
        }
        if (errno == EPIPE || errno == EINVAL || errno == ENOSYS) {
            pipe_error = errno;
            return false;
        }
        if (errno != EAGAIN) {
            if (!try_again(session, "receiving from ")) {
                return false;
            }
            continue;
        }
        // Either end may have nothing to give: the pipe when it is full, else
        // the socket when nothing has arrived.
        pollfd pipe_entry{pipe, POLLOUT, 0};
        const bool pipe_full = poll(&pipe_entry, 1, 0) == 0;
        if (!(pipe_full ? wait_for_pipe(session, pipe) : wait_ready(session, POLLIN))) {
            return false;
        }
    }
}

bool receive_exact(Session& session, void* buffer, std::size_t count, std::string_view what)
{
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        std::size_t got = 0;
        if (!receive_chunk(session, bytes + done, count - done, got)) {
            return false;
        }
        if (got == 0) {
            session.transient = true;
            return broken(session, Failure::NETWORK,
                          session.peer + " closed the connection in the middle of " + std::string(what));
        }
        done += got;
    }
    return true;
}

bool open_session(Session& session, const std::string& host, const std::string& port)
{
    // An IPv6 address in brackets, so that its last group is not read as the port.
    session.peer = host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
    session.failure = Failure::NONE;
    session.in_step = true;
    session.transient = false;
    session.answered = false;
    session.hello_sent = false;
    session.discovered = false;
    session.features = 0;
    session.outbox.clear();
    session.outbox_sent = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses); error != 0) {
        return broken(session, Failure::NETWORK,
                      "cannot resolve " + host + session.host_from + ": " + gai_strerror(error));
    }
    // Each address of a name is tried in turn, as the resolver orders them,
    // until one connects; the last failure is the one said.
    std::string last_error = "no address";
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        const int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              address->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        const int error = connect_within(fd, *address, session.connect_timeout);
        if (interrupted != 0) {
            close(fd);
            freeaddrinfo(addresses);
            return broken(session, Failure::INTERRUPTED, "");
        }
        if (error == 0) {
            session.socket = own_fd(fd);
            freeaddrinfo(addresses);
            return session.tls_context == nullptr || start_tls(session, host);
        }
        last_error = error == ETIMEDOUT ? "no answer within " + seconds(session.connect_timeout)
                                        : std::string(std::strerror(error));
        session.transient = error == ECONNREFUSED || error == ECONNRESET || error == ETIMEDOUT;
        close(fd);
    }
    freeaddrinfo(addresses);
    return broken(session, Failure::NETWORK, "cannot connect to " + session.peer + ": " + last_error);
}

void close_session(Session& session)
{
    if (session.tls != nullptr && session.in_step) {
        tls_close_notify(*session.tls);
    }
    session.tls.reset();
    session.socket.reset();
    session.outbox.clear();
    session.outbox_sent = 0;
}

} // namespace fileclient
