#include "protocol.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <optional>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int closesocket(int socket)
{
    return close(socket);
}

int WSAGetLastError()
{
    return errno;
}

namespace
{

// The request time-out, and the moment the request being received must be in
// by, if one is being received and the time-out is not 0.
unsigned request_timeout = 0;
std::optional<std::chrono::steady_clock::time_point> request_deadline;

// The connection's idle limit on one receive, as set on the socket (SO_RCVTIMEO);
// nothing when there is none.
std::optional<std::chrono::milliseconds> idle_limit(int socket)
{
    timeval limit{};
    socklen_t size = sizeof(limit);
    if (getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, &size) != 0 ||
        (limit.tv_sec == 0 && limit.tv_usec == 0)) {
        return std::nullopt;
    }
    return std::chrono::milliseconds{limit.tv_sec * 1000 + limit.tv_usec / 1000};
}

// Waits, while a request deadline runs, until bytes (or the end of the stream,
// or an error) can be received. False, with errno set as a failed receive
// would set it, when the deadline passes first (ETIMEDOUT), the idle limit
// passes first (EAGAIN, as the blocking receive itself would fail), or the wait
// fails (EINTR when SIGTERM comes).
bool wait_for_bytes(int socket)
{
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*request_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
    }
    const std::optional<std::chrono::milliseconds> idle = idle_limit(socket);
    const bool idle_first = idle && *idle < left;
    const auto wait = idle_first ? *idle : left;
    pollfd ready{socket, POLLIN, 0};
    const int result =
        poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX)));
    if (result == 0) {
        errno = idle_first ? EAGAIN : ETIMEDOUT;
    }
    return result > 0;
}

// One receive of at most `count` bytes: what arrived, or -1 after the failure
// has been reported. Without a request deadline it blocks as the socket's idle
// limit allows; with one it takes what is there and waits, if it must, no
// later than the deadline. The bytes of a request usually arrive together, so
// the wait is rarely needed and costs no system call when it is not.
ssize_t receive_once(int socket, std::uint8_t* buffer, std::size_t count)
{
    for (;;) {
        const int flags = request_deadline ? MSG_DONTWAIT : 0;
        const ssize_t got = recv(socket, buffer, count, flags);
        if (got < 0 && flags != 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_bytes(socket)) {
            continue;
        }
        if (got < 0) {
            std::printf("error: recv()=%d\n", WSAGetLastError());
        } else if (got == 0) {
            std::printf("warning: recv()=0\n");
        }
        return got > 0 ? got : -1;
    }
}

} // namespace

void set_request_timeout(unsigned seconds)
{
    request_timeout = seconds;
}

void start_request_deadline()
{
    if (request_timeout != 0) {
        request_deadline = std::chrono::steady_clock::now() + std::chrono::seconds{request_timeout};
    }
}

void clear_request_deadline()
{
    request_deadline.reset();
}

bool receive_some(int socket, void* buffer, std::size_t count)
{
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = receive_once(socket, bytes + done, count - done);
        if (got < 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::size_t receive_first(int socket, void* buffer, std::size_t count)
{
    if (count == 0) {
        return 0;
    }
    const ssize_t got = receive_once(socket, static_cast<std::uint8_t*>(buffer), count);
    return got < 0 ? 0 : static_cast<std::size_t>(got);
}

namespace
{

// The progress of one sender's waits for its peer.
struct PeerWait {
    bool moved = false;             // bytes handed over since the last wait
    std::int64_t handed = 0;        // bytes handed over by this sender
    bool counted = false;           // whether `taken` holds a count since the last move
    std::int64_t taken = 0;         // handed minus still queued, when last counted
    long long limit_ms = -1;        // the idle limit; -1 until read from the socket
    long long last_progress_ms = 0; // when the peer was last seen to take bytes
};

long long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The connection's idle limit in milliseconds, 0 for none: its send time-out,
// which the connection loop sets from IDLE_TIMEOUT.
bool read_idle_limit(int socket, long long& limit_ms)
{
    timeval limit{};
    socklen_t size = sizeof(limit);
    if (getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, &size) != 0) {
        // Not a socket, or closed meanwhile: the next send says which.
        limit_ms = 0;
        return errno != EBADF;
    }
    limit_ms = static_cast<long long>(limit.tv_sec) * 1000 + limit.tv_usec / 1000;
    return true;
}

// Counts what the peer has taken of the bytes handed over: the bytes the system
// still queues for the connection (sent and not acknowledged, or not yet sent)
// are not taken. True when the count has grown since it was last taken.
bool peer_took_bytes(int socket, PeerWait& wait)
{
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) != 0) {
        return false;
    }
    // Bytes queued before this sender's own count as well, so the difference
    // may be negative; only its growth matters.
    const std::int64_t taken = wait.handed - queued;
    const bool grew = wait.counted && taken > wait.taken;
    wait.taken = taken;
    wait.counted = true;
    return grew;
}

// Waits until `socket` can take more bytes (true), or fails with errno set
// (EAGAIN once the peer has taken nothing for the idle limit, EINTR, EBADF),
// printing nothing. `wait.moved` says that the sender has handed bytes over
// since its last wait; the first wait of a sender counts from its start, as
// what it sent before went out.
bool wait_for_peer(int socket, PeerWait& wait)
{
    long long now = now_ms();
    if (wait.limit_ms < 0) {
        // The sender's first wait: what it sent before this call went out, so
        // the wait counts from here.
        if (!read_idle_limit(socket, wait.limit_ms)) {
            return false;
        }
        wait.last_progress_ms = now;
    }
    if (wait.moved) {
        wait.last_progress_ms = now;
        wait.moved = false;
        wait.counted = false;
    }
    // Also when the last wait ended without a send moving anything.
    if (peer_took_bytes(socket, wait)) {
        wait.last_progress_ms = now;
    }
    for (;;) {
        // Without a limit there is no deadline to move, and nothing to count.
        long long timeout = -1;
        if (wait.limit_ms > 0) {
            timeout = PROGRESS_CHECK_MS;
            const long long left = wait.last_progress_ms + wait.limit_ms - now;
            if (left <= 0) {
                errno = EAGAIN;
                return false;
            }
            timeout = std::min(timeout, left);
        }
        pollfd ready{socket, POLLOUT, 0};
        const int polled = poll(&ready, 1, static_cast<int>(timeout));
        if (polled < 0) {
            return false;
        }
        if (polled > 0) {
            if ((ready.revents & POLLNVAL) != 0) {
                errno = EBADF;
                return false;
            }
            // Writable, or failed: the next send moves bytes or says why not.
            return true;
        }
        now = now_ms();
        if (peer_took_bytes(socket, wait)) {
            wait.last_progress_ms = now;
        }
    }
}

// Sends what it can of `count` bytes without blocking, waiting for the peer
// while it can take nothing; `done` counts what went out. False after a failure,
// reported on standard output.
bool send_counted(int socket, const std::uint8_t* bytes, std::size_t count, std::size_t& done)
{
    PeerWait wait;
    while (done < count) {
        const ssize_t sent = send(socket, bytes + done, count - done, MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            wait.handed += sent;
            wait.moved = true;
            // A send cut short found the buffers full: wait at once rather
            // than be told so by another send.
            if (done < count && !wait_for_peer(socket, wait)) {
                std::printf("error: send()=%d\n", WSAGetLastError());
                return false;
            }
            continue;
        }
        if (sent == 0) {
            std::printf("warning: send()=0\n");
            return false;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for_peer(socket, wait)) {
            std::printf("error: send()=%d\n", WSAGetLastError());
            return false;
        }
    }
    return true;
}

// The header of a reply: the length field, then the type byte.
std::array<std::uint8_t, HEADER_SIZE> encode_header(std::uint32_t length, Type type)
{
    const LengthField field = encode_length(length);
    std::array<std::uint8_t, HEADER_SIZE> header{};
    std::copy(field.begin(), field.end(), header.begin());
    header.back() = static_cast<std::uint8_t>(type);
    return header;
}

} // namespace

bool send_some(int socket, const void* data, std::size_t count)
{
    std::size_t done = 0;
    return send_counted(socket, static_cast<const std::uint8_t*>(data), count, done);
}

void end_reply(int socket)
{
    // Setting TCP_NODELAY sends what is pending; clearing it again restores the
    // coalescing of small sends for the next reply. A failure of the first call
    // means there is nothing to push (see the header).
    int flag = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag)) != 0) {
        return;
    }
    flag = 0;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
}

bool send_header(int socket, std::uint32_t length, Type type)
{
    const auto header = encode_header(length, type);
    return send_some(socket, header.data(), header.size());
}

bool send_reply(int socket, Type type, const std::vector<std::string_view>& pieces, std::uint64_t& reached)
{
    std::uint64_t size = 0;
    for (const std::string_view piece : pieces) {
        size += piece.size();
    }
    const auto header = encode_header(static_cast<std::uint32_t>(size + 1), type);
    reached = 0;
    std::size_t done = 0;
    const bool sent = send_counted(socket, header.data(), header.size(), done);
    reached += done;
    if (!sent) {
        return false;
    }
    for (const std::string_view piece : pieces) {
        done = 0;
        const bool whole =
            send_counted(socket, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), done);
        reached += done;
        if (!whole) {
            return false;
        }
    }
    end_reply(socket);
    return true;
}

bool send_error(int socket, std::string_view text)
{
    // Length fields are 32-bit by definition; the texts in use are a few bytes.
    std::uint64_t reached = 0;
    return send_reply(socket, Type::ERROR, {text}, reached);
}

bool process_unexpected_message(int socket, std::uint32_t length, Type type)
{
    std::clog << "warning: unexpected message (length=" << length << ", type=" << static_cast<unsigned>(type)
              << ")\n";
    // The caller has enforced 1 <= length <= MAX_MESSAGE_LENGTH; a length
    // outside that range would overrun the buffer or underflow the count.
    if (length == 0 || length > MAX_MESSAGE_LENGTH) {
        return false;
    }
    if (length == 1) {
        return true;
    }
    std::array<std::uint8_t, MAX_MESSAGE_LENGTH> payload{};
    const std::size_t size = length - 1;
    if (!receive_some(socket, payload.data(), size)) {
        std::clog << "error: process_unexpected_message: unable to receive body\n";
        return false;
    }
    hex_dump(std::clog, payload.data(), size);
    // The dump leaves its last line open; end it so the next log line starts
    // on a line of its own.
    std::clog << '\n';
    return true;
}

void hex_dump(std::ostream& stream, const std::uint8_t* data, std::size_t count)
{
    const char fill = stream.fill('0');
    stream << std::hex;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && i % 16 == 0) {
            stream << '\n';
        }
        stream << std::setw(2) << static_cast<unsigned>(data[i]);
    }
    stream << std::dec;
    stream.fill(fill);
}
