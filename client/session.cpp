#include "client.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fileclient
{

volatile std::sig_atomic_t interrupted = 0;

namespace
{

// An error text is a short sentence; a longer one means the stream is not what
// it claims to be.
constexpr std::uint32_t MAX_ERROR_TEXT = 64 * 1024;

// A list of names of at most 255 bytes each; 64 MiB is about 250 000 of them.
constexpr std::uint32_t MAX_LIST_PAYLOAD = 64 * 1024 * 1024;

// File bytes pass through one buffer of this size.
constexpr std::size_t CHUNK_SIZE = std::size_t{64} * 1024;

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

// A system call failed with EINTR: true to retry it, false (recorded) when the
// signal asks the run to end.
bool retry_after_signal(Session& session)
{
    if (interrupted != 0) {
        return broken(session, Failure::INTERRUPTED, "");
    }
    return true;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        const int ready = poll(&entry, 1, remaining_ms(deadline));
        if (ready == 0) {
            return ETIMEDOUT;
        }
        if (ready < 0) {
            if (errno == EINTR && interrupted == 0) {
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

// Waits until the socket is ready for `events` (POLLIN or POLLOUT), at most the
// idle time-out. No reply at all to the first request usually means the server
// is serving someone else: the connection sits in its backlog, accepted by the
// system but not yet by the server.
bool wait_ready(Session& session, short events)
{
    const auto deadline = std::chrono::steady_clock::now() + session.idle_timeout;
    pollfd entry{session.socket, events, 0};
    for (;;) {
        // A signal that came while no call was blocked interrupted nothing.
        if (interrupted != 0) {
            return broken(session, Failure::INTERRUPTED, "");
        }
        const int ready = poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            if (events == POLLIN && !session.answered) {
                return broken(session, Failure::NETWORK,
                              "no reply from " + session.peer + " within " + seconds(session.idle_timeout) +
                                  ": the server serves one client at a time and is probably busy with "
                                  "another; try again later or wait longer with --timeout");
            }
            return broken(session, Failure::NETWORK,
                          session.peer + " stalled: nothing moved for " + seconds(session.idle_timeout));
        }
        if (errno != EINTR) {
            return broken(session, Failure::NETWORK, std::string("poll: ") + std::strerror(errno));
        }
    }
}

bool send_exact(Session& session, const void* data, std::size_t count)
{
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        if (!wait_ready(session, POLLOUT)) {
            return false;
        }
        // MSG_NOSIGNAL: a server that went away fails the send instead of
        // raising SIGPIPE, which stays for standard output as in any filter.
        const ssize_t sent = send(session.socket, bytes + done, count - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN) {
                continue;
            }
            if (errno == EINTR) {
                if (!retry_after_signal(session)) {
                    return false;
                }
                continue;
            }
            return broken(session, Failure::NETWORK,
                          "sending to " + session.peer + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// Receives up to `count` bytes; `got` is 0 at the end of the stream.
bool receive_chunk(Session& session, void* buffer, std::size_t count, std::size_t& got)
{
    for (;;) {
        if (!wait_ready(session, POLLIN)) {
            return false;
        }
        const ssize_t received = recv(session.socket, buffer, count, 0);
        if (received >= 0) {
            got = static_cast<std::size_t>(received);
            session.answered = session.answered || got > 0;
            return true;
        }
        if (errno == EAGAIN) {
            continue;
        }
        if (errno == EINTR) {
            if (!retry_after_signal(session)) {
                return false;
            }
            continue;
        }
        return broken(session, Failure::NETWORK,
                      "receiving from " + session.peer + ": " + std::strerror(errno));
    }
}

// Receives exactly `count` bytes of a reply; the end of the stream before that
// is a failure described with `what`.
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
            return broken(session, Failure::NETWORK,
                          session.peer + " closed the connection in the middle of " + std::string(what));
        }
        done += got;
    }
    return true;
}

bool send_request(Session& session, Type type, std::string_view payload)
{
    std::string message;
    const LengthField length = encode_length(static_cast<std::uint32_t>(payload.size() + 1));
    message.append(length.begin(), length.end());
    message.push_back(static_cast<char>(type));
    message.append(payload);
    return send_exact(session, message.data(), message.size());
}

// Reads a reply header. A length of 0 cannot be followed by anything sensible.
bool receive_header(Session& session, std::uint32_t& length, Type& type)
{
    LengthField field{};
    std::size_t got = 0;
    if (!receive_chunk(session, field.data(), 1, got)) {
        return false;
    }
    if (got == 0) {
        return broken(session, Failure::NETWORK, session.peer + " closed the connection without a reply");
    }
    if (!receive_exact(session, field.data() + 1, field.size() - 1, "a reply header") ||
        !receive_exact(session, &type, 1, "a reply header")) {
        return false;
    }
    length = decode_length(field);
    if (length == 0) {
        return broken(session, Failure::PROTOCOL, "malformed reply: length 0");
    }
    return true;
}

// Reads the text of an error reply and reports it. The connection stays in
// step: the server goes on reading requests after an error.
bool receive_error(Session& session, std::uint32_t length, std::string_view request)
{
    if (length - 1 > MAX_ERROR_TEXT) {
        return broken(session, Failure::PROTOCOL,
                      "malformed reply: an error text of " + std::to_string(length - 1) + " bytes");
    }
    std::string text(length - 1, '\0');
    if (!receive_exact(session, text.data(), text.size(), "an error reply")) {
        return false;
    }
    return fail(session.failure, Failure::SERVER,
                "server error for " + std::string(request) + ": " + printable_name(text));
}

bool unexpected_reply(Session& session, Type type, std::string_view request)
{
    return broken(session, Failure::PROTOCOL,
                  "malformed reply: type " + std::to_string(static_cast<unsigned>(type)) + " in answer to " +
                      std::string(request));
}

bool parse_names(Session& session, std::string_view payload, std::vector<std::string>& names)
{
    std::size_t at = 0;
    while (at < payload.size()) {
        const auto size = static_cast<unsigned char>(payload[at]);
        if (size == 0 || size > payload.size() - at - 1) {
            return broken(session, Failure::PROTOCOL,
                          "malformed reply: bad name entry at byte " + std::to_string(at) + " of the list");
        }
        names.emplace_back(payload.substr(at + 1, size));
        at += 1 + size;
    }
    return true;
}

bool write_all(Session& session, int out, const char* data, std::size_t count, std::string_view out_label)
{
    std::size_t done = 0;
    while (done < count) {
        // A write that a signal cuts short returns what it wrote, not EINTR.
        if (interrupted != 0) {
            return broken(session, Failure::INTERRUPTED, "");
        }
        const ssize_t written = write(out, data + done, count - done);
        if (written < 0) {
            if (errno == EINTR) {
                if (!retry_after_signal(session)) {
                    return false;
                }
                continue;
            }
            // The reply still streams in and cannot be skipped cheaply.
            return broken(session, Failure::LOCAL,
                          "writing " + std::string(out_label) + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

bool fail(Failure& failure, Failure kind, std::string_view text)
{
    if (!text.empty()) {
        std::fprintf(stderr, "fileclient: %.*s\n", static_cast<int>(text.size()), text.data());
    }
    if (failure == Failure::NONE) {
        failure = kind;
    }
    return false;
}

bool open_session(Session& session, const std::string& host, const std::string& port)
{
    session.peer = host + ":" + port;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses); error != 0) {
        return broken(session, Failure::NETWORK, "cannot resolve " + host + ": " + gai_strerror(error));
    }
    std::string last_error = "no IPv4 address";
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
            session.socket = fd;
            freeaddrinfo(addresses);
            return true;
        }
        last_error = error == ETIMEDOUT ? "no answer within " + seconds(session.connect_timeout)
                                        : std::string(std::strerror(error));
        close(fd);
    }
    freeaddrinfo(addresses);
    return broken(session, Failure::NETWORK, "cannot connect to " + session.peer + ": " + last_error);
}

void close_session(Session& session)
{
    if (session.socket >= 0) {
        close(session.socket);
        session.socket = -1;
    }
}

bool request_list(Session& session, std::vector<std::string>& names)
{
    if (!send_request(session, Type::LIST, "")) {
        return false;
    }
    std::uint32_t length = 0;
    Type type{};
    if (!receive_header(session, length, type)) {
        return false;
    }
    if (type == Type::ERROR) {
        return receive_error(session, length, "the list");
    }
    if (type != Type::LIST) {
        return unexpected_reply(session, type, "a list request");
    }
    if (length - 1 > MAX_LIST_PAYLOAD) {
        return broken(session, Failure::PROTOCOL,
                      "malformed reply: a list of " + std::to_string(length - 1) + " bytes");
    }
    std::string payload(length - 1, '\0');
    return receive_exact(session, payload.data(), payload.size(), "the list") &&
           parse_names(session, payload, names);
}

bool request_file(Session& session, const std::string& name, int out, std::string_view out_label,
                  Progress& progress)
{
    if (name.empty() || name.size() > MAX_MESSAGE_LENGTH - 1) {
        return fail(session.failure, Failure::USAGE, "a file name must have 1 to 299 bytes");
    }
    if (!send_request(session, Type::FILE, name)) {
        return false;
    }
    std::uint32_t length = 0;
    Type type{};
    if (!receive_header(session, length, type)) {
        return false;
    }
    const std::string request = "\"" + printable_name(name) + "\"";
    if (type == Type::ERROR) {
        return receive_error(session, length, request);
    }
    if (type != Type::FILE) {
        return unexpected_reply(session, type, "the request for " + request);
    }
    const std::uint64_t size = length - 1;
    std::vector<char> chunk(CHUNK_SIZE);
    std::uint64_t done = 0;
    progress_begin(progress, printable_name(name), size);
    while (done < size) {
        std::size_t got = 0;
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, chunk.size()));
        if (!receive_chunk(session, chunk.data(), wanted, got)) {
            progress_end(progress, false);
            return false;
        }
        if (got == 0) {
            progress_end(progress, false);
            return broken(session, Failure::NETWORK,
                          session.peer + " closed the connection after " + std::to_string(done) + " of " +
                              std::to_string(size) + " bytes of " + request);
        }
        if (!write_all(session, out, chunk.data(), got, out_label)) {
            progress_end(progress, false);
            return false;
        }
        done += got;
        progress_update(progress, done);
    }
    progress_end(progress, true);
    return true;
}

} // namespace fileclient
