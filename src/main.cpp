#include "main.h"

#include "printable.h"
#include "protocol.h"
#include "services.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace
{

// How SIGTERM and the main flow share the two sockets. The handler, which may
// run between any two steps of the main flow, closes whatever `listener` and
// `client` hold and sets `terminating`; the system call the main flow is blocked
// in then fails (its descriptor is gone, or it is interrupted, as the handler is
// installed without SA_RESTART), and the loops end on the flag. For every
// descriptor to be closed exactly once, the main flow puts a connection into
// `client` and takes it out again only with SIGTERM blocked, checking
// `terminating` in the same window (block_terminate), and after SIGTERM it closes
// nothing the handler could have closed. Three places close a connection: the
// handler; the end of serve_connection, unless the handler came first; and the
// accept loop, for a connection accepted just after SIGTERM, which the handler
// never saw. Written only by the main flow, read by the handler.
volatile std::sig_atomic_t listener = INVALID_SOCKET;
volatile std::sig_atomic_t client = INVALID_SOCKET;
volatile std::sig_atomic_t terminating = 0;

constexpr int LISTEN_BACKLOG = 128;

// The wait after a failed accept: it starts at FIRST_BACKOFF and doubles up to
// MAX_BACKOFF while the failures go on, and a failure is logged at most once per
// LOG_INTERVAL. A failure that waiting can mend (no descriptor or no memory
// left) would otherwise be retried, and logged, as fast as the processor allows.
constexpr std::chrono::milliseconds FIRST_BACKOFF{100};
constexpr std::chrono::milliseconds MAX_BACKOFF{1000};
constexpr std::chrono::seconds LOG_INTERVAL{1};

void on_terminate(int /*signal*/)
{
    // Only async-signal-safe work: close and flag.
    const int saved_errno = errno;
    if (listener != INVALID_SOCKET) {
        closesocket(listener);
    }
    if (client != INVALID_SOCKET) {
        closesocket(client);
    }
    terminating = 1;
    errno = saved_errno;
}

void block_terminate(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Descriptors 0, 1 and 2 are where standard input, output and error are read and
// written. One that is closed at startup would be handed to the next socket the
// server opens, and the log would then be written into a client's connection;
// each is opened on /dev/null instead, before anything else is opened.
bool open_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower descriptors are open by now, so this one is the lowest free.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            std::fprintf(stderr, "fatal: open()=%d\n", opened < 0 ? errno : EBADF);
            return false;
        }
    }
    return true;
}

// Standard output and standard error reach a pipe or a file line by line, as a
// service manager reading them expects; prompts are flushed explicitly.
void set_line_buffering()
{
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

void prompt(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

bool install_terminate_handler()
{
    struct sigaction action {
    };
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART, see above
    return sigaction(SIGTERM, &action, nullptr) == 0;
}

// The startup steps after the listening socket exists: the endpoint, bind,
// listen and the SIGTERM handler. False after writing the "fatal: " line.
bool listen_on_endpoint()
{
    std::printf("Enter listening endpoint\n");
    const std::optional<sockaddr_in> endpoint = ask_endpoint();
    if (!endpoint) {
        return false;
    }
    // 255.255.255.255 is what an unparsable host turns into. Linux would bind
    // and listen on it, and the server would wait where no client can reach it;
    // it is refused as the address it is, one that cannot be assigned.
    if (endpoint->sin_addr.s_addr == INADDR_NONE) {
        std::fprintf(stderr, "fatal: bind()=%d\n", EADDRNOTAVAIL);
        return false;
    }
    if (bind(listener, reinterpret_cast<const sockaddr*>(&*endpoint), sizeof(sockaddr_in)) != 0) {
        std::fprintf(stderr, "fatal: bind()=%d\n", WSAGetLastError());
        return false;
    }
    if (listen(listener, LISTEN_BACKLOG) != 0) {
        std::fprintf(stderr, "fatal: listen()=%d\n", WSAGetLastError());
        return false;
    }
    if (!install_terminate_handler()) {
        std::fprintf(stderr, "fatal: sigaction()=%d\n", errno);
        return false;
    }
    return true;
}

// Creates the listening socket and makes it listen on the endpoint. False after
// a startup failure has been reported, with the socket closed again.
bool open_listener()
{
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        std::fprintf(stderr, "fatal: socket()=%d\n", WSAGetLastError());
        return false;
    }
    if (!listen_on_endpoint()) {
        closesocket(listener);
        listener = INVALID_SOCKET;
        return false;
    }
    return true;
}

// Bounds how long a blocked receive or send on `connection` waits without any
// progress: it then fails with EAGAIN, which the transfer primitive reports like
// any other failure. A send that moves some bytes starts the wait again, so a
// transfer that keeps moving is never cut. 0 leaves the waits unbounded.
bool set_idle_timeout(int connection, unsigned seconds)
{
    if (seconds == 0) {
        return true;
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds);
    return setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0 &&
           setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

void serve_connection(const sockaddr_in& peer)
{
    std::clog << "info: start serving " << peer << "\n";
    while (!terminating && serve_request(client)) {
    }
    block_terminate(true);
    if (!terminating) {
        closesocket(client);
    }
    client = INVALID_SOCKET;
    block_terminate(false);
    std::clog << "info: done serving " << peer << "\n";
}

// The wait after a failed accept. Returns early, with EINTR, when SIGTERM comes;
// std::this_thread::sleep_for would sleep on through it.
void pause_for(std::chrono::milliseconds wait)
{
    timespec span{};
    span.tv_sec = static_cast<time_t>(wait.count() / 1000);
    span.tv_nsec = static_cast<long>((wait.count() % 1000) * 1000000);
    nanosleep(&span, nullptr);
}

// Failed accepts in a row: the wait before the next attempt, and when the last
// failure was logged.
struct AcceptFailures {
    std::chrono::milliseconds backoff{0};
    std::optional<std::chrono::steady_clock::time_point> last_report;
};

// Logs a failed accept, at most once per LOG_INTERVAL, and waits before the next
// attempt unless the failure says nothing about it: an interruption, or a peer
// that gave up while it was queued.
void after_failed_accept(int error, AcceptFailures& failures)
{
    const auto now = std::chrono::steady_clock::now();
    if (!failures.last_report || now - *failures.last_report >= LOG_INTERVAL) {
        std::fprintf(stderr, "error: accept()=%d\n", error);
        failures.last_report = now;
    }
    if (error != EINTR && error != ECONNABORTED) {
        failures.backoff = std::clamp(failures.backoff * 2, FIRST_BACKOFF, MAX_BACKOFF);
        pause_for(failures.backoff);
    }
}

// Accepts and serves connections one after another until SIGTERM.
void accept_connections(unsigned idle_timeout)
{
    AcceptFailures failures;
    while (!terminating) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof(peer);
        const int connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (connection == INVALID_SOCKET) {
            // After SIGTERM the listener is closed: this is the end, not a fault.
            if (!terminating) {
                after_failed_accept(WSAGetLastError(), failures);
            }
            continue;
        }
        failures.backoff = std::chrono::milliseconds{0};
        if (!set_idle_timeout(connection, idle_timeout)) {
            std::fprintf(stderr, "error: setsockopt()=%d\n", WSAGetLastError());
            closesocket(connection);
            continue;
        }
        block_terminate(true);
        if (terminating) {
            closesocket(connection);
            block_terminate(false);
            break;
        }
        client = connection;
        block_terminate(false);
        serve_connection(peer);
    }
}

} // namespace

std::uint16_t parse_port(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    // Unsigned arithmetic wraps, and the low 16 bits of the result do not depend
    // on the digits that fall off the top.
    unsigned value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10U + static_cast<unsigned>(*p - '0');
    }
    if (negative) {
        value = 0U - value;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<sockaddr_in> ask_endpoint()
{
    std::string host;
    if (const char* env = std::getenv("HOST")) {
        host = env;
    } else {
        prompt("\thost: ");
        std::cin >> host;
    }
    std::uint16_t port = 0;
    if (const char* env = std::getenv("PORT")) {
        port = parse_port(env);
    } else {
        prompt("\tport: ");
        // A text that is not a number gives 0 and a number above 65535 gives
        // 65535, by the rules of formatted input. With input at its end there is
        // no port at all, and listening on one the system picks would leave the
        // server where no client can know to look.
        std::cin >> port;
        if (std::cin.eof() && std::cin.fail() && port == 0) {
            std::fprintf(stderr, "fatal: no port given\n");
            return std::nullopt;
        }
    }
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = inet_addr(host.c_str());
    endpoint.sin_port = htons(port);
    return endpoint;
}

bool serve_request(int socket)
{
    LengthField field{};
    if (!receive_some(socket, field.data(), field.size())) {
        return false;
    }
    const std::uint32_t length = decode_length(field);
    if (length > MAX_MESSAGE_LENGTH) {
        std::clog << "error: message too long\n";
        return false;
    }
    // Every message has at least its type byte; a length of 0 is malformed and
    // the stream cannot be resynchronised after it.
    if (length == 0) {
        std::clog << "error: message too short\n";
        return false;
    }
    Type type{};
    if (!receive_some(socket, &type, 1)) {
        return false;
    }
    switch (type) {
    case Type::FILE:
        return serve_file(socket, length - 1);
    case Type::LIST:
        return serve_list(socket);
    default:
        return process_unexpected_message(socket, length, type);
    }
}

std::ostream& operator<<(std::ostream& stream, const sockaddr_in& address)
{
    return stream << inet_ntoa(address.sin_addr) << ':' << ntohs(address.sin_port);
}

std::optional<unsigned> parse_idle_timeout(const char* text)
{
    if (text == nullptr) {
        return DEFAULT_IDLE_TIMEOUT;
    }
    if (*text == '\0') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        value = value * 10U + static_cast<std::uint64_t>(*p - '0');
        // Checked at every digit, so the value never grows past 10 times the limit.
        if (value > MAX_IDLE_TIMEOUT) {
            return std::nullopt;
        }
    }
    return static_cast<unsigned>(value);
}

int run_server()
{
    if (!open_standard_streams()) {
        return 1;
    }
    set_line_buffering();
    // A peer that vanishes while we send must fail the send, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Checked before anything is opened or asked for: a configuration error
    // ends the start before an operator is prompted for the endpoint.
    const char* idle_text = std::getenv("IDLE_TIMEOUT");
    const std::optional<unsigned> idle_timeout = parse_idle_timeout(idle_text);
    if (!idle_timeout) {
        std::fprintf(stderr, "fatal: IDLE_TIMEOUT=\"%s\" is not a number of seconds from 0 to %u\n",
                     printable_name(idle_text).c_str(), MAX_IDLE_TIMEOUT);
        return 1;
    }
    if (!open_listener()) {
        return 1;
    }
    accept_connections(*idle_timeout);
    return 0;
}
