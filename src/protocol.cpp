#include "protocol.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

bool send_some(int socket, const void* data, std::size_t count)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t sent = send(socket, bytes + done, count - done, 0);
        if (sent < 0) {
            std::printf("error: send()=%d\n", WSAGetLastError());
            return false;
        }
        if (sent == 0) {
            std::printf("warning: send()=0\n");
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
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
    const LengthField field = encode_length(length);
    return send_some(socket, field.data(), field.size()) && send_some(socket, &type, 1);
}

bool send_error(int socket, std::string_view text)
{
    // Length fields are 32-bit by definition; the texts in use are a few bytes.
    const auto length = static_cast<std::uint32_t>(text.size() + 1);
    if (!send_header(socket, length, Type::ERROR) || !send_some(socket, text.data(), text.size())) {
        return false;
    }
    end_reply(socket);
    return true;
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
