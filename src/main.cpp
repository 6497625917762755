#include "main.h"

#include "process.h"
#include "protocol.h"
#include "services.h"

#include "printable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#ifndef FILESERVER_VERSION
#define FILESERVER_VERSION "unknown"
#endif

namespace
{

constexpr int LISTEN_BACKLOG = 128;

// The wait after a failed accept: it starts at FIRST_BACKOFF and doubles up to
// MAX_BACKOFF while the failures go on, and a failure is logged at most once per
// LOG_INTERVAL. A failure that waiting can mend (no descriptor or no memory
// left) would otherwise be retried, and logged, as fast as the processor allows.
constexpr std::chrono::milliseconds FIRST_BACKOFF{100};
constexpr std::chrono::milliseconds MAX_BACKOFF{1000};
constexpr std::chrono::seconds LOG_INTERVAL{1};

// The idle time-out every accepted connection is given.
unsigned connection_idle_timeout = DEFAULT_IDLE_TIMEOUT;

constexpr const char* USAGE =
    "usage: [HOST=ADDRESS] [PORT=PORT] fileserver [--help | --version]\n"
    "Serves the regular files of the working directory, read only, over IPv4 TCP.\n"
    "A HOST or PORT not in the environment is asked for on the console.\n"
    "Environment: HOST, PORT, IDLE_TIMEOUT (seconds, default 60, 0 none),\n"
    "REQUEST_TIMEOUT (seconds, default 10, 0 none), WORKERS (1 to 256, default 1),\n"
    "LISTEN_PID and LISTEN_FDS (a listening socket passed as descriptor 3).\n"
    "The served directory is the working directory: cd DIR && fileserver.\n"
    "See fileserver(8).\n";

// The startup steps after the listening socket exists: the endpoint, bind and
// listen. False after writing the "fatal: " line.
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
    return true;
}

// Creates the listening socket and makes it listen on the endpoint. Address
// reuse lets a restart bind while the connections of the last run wait out
// TIME_WAIT; on Linux it never lets two sockets listen on one port. False after
// a startup failure has been reported, with the socket closed again.
bool open_listener()
{
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        std::fprintf(stderr, "fatal: socket()=%d\n", WSAGetLastError());
        return false;
    }
    const int reuse = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        std::fprintf(stderr, "fatal: setsockopt()=%d\n", WSAGetLastError());
    } else if (listen_on_endpoint()) {
        return true;
    }
    closesocket(listener);
    listener = INVALID_SOCKET;
    return false;
}

int socket_option(int socket, int option)
{
    int value = -1;
    socklen_t size = sizeof(value);
    if (getsockopt(socket, SOL_SOCKET, option, &value, &size) != 0) {
        return -1;
    }
    return value;
}

// Takes the socket a service manager passed as the listener, once it is seen
// to be what the server serves: a listening IPv4 TCP stream socket. False after
// a "fatal: " line; the descriptor, not the server's, is then left alone.
bool adopt_passed_listener()
{
    const int fd = PASSED_LISTENER;
    if (socket_option(fd, SO_DOMAIN) != AF_INET || socket_option(fd, SO_TYPE) != SOCK_STREAM ||
        socket_option(fd, SO_PROTOCOL) != IPPROTO_TCP || socket_option(fd, SO_ACCEPTCONN) != 1) {
        std::fprintf(stderr, "fatal: LISTEN_FDS: descriptor %d is not a listening IPv4 TCP socket\n", fd);
        return false;
    }
    // Nothing the server might start is meant to inherit it.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    listener = fd;
    return true;
}

// Writes "info: listening on ADDR:PORT" to the protocol log: the one place the
// port shows when the system chose it (PORT=0) or the socket was passed.
void report_listening()
{
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        std::clog << "info: listening on " << local << "\n";
    }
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

// Accepts and serves connections one after another until SIGTERM; 0 then. Each
// worker process runs it on the shared listener: the system hands each new
// connection to one worker waiting in accept, so a connection waits only while
// every worker is busy.
int accept_connections()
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
        if (!set_idle_timeout(connection, connection_idle_timeout)) {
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
    return 0;
}

// `--help` and `--version`: true, after printing, when the first argument that is
// one of them is there.
bool answer_arguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::fputs(USAGE, stdout);
            return true;
        }
        if (argument == "--version") {
            std::puts("fileserver " FILESERVER_VERSION);
            return true;
        }
    }
    return false;
}

// Any other argument: the served directory is the working directory, and a
// server started as `fileserver /srv/share` would otherwise serve wherever it
// was started (a home directory, say) while its operator believes otherwise.
// True after the "fatal: " line naming the first such argument.
bool refuse_arguments(int argc, char** argv)
{
    if (argc < 2) {
        return false;
    }
    std::fprintf(stderr,
                 "fatal: unexpected argument \"%s\": fileserver serves its working directory "
                 "(cd DIR && fileserver) and takes no argument but --help or --version\n",
                 printable_name(argv[1]).c_str());
    return true;
}

// Startup up to a listening socket and the SIGTERM handler. False after a
// "fatal: " line, with nothing of the server's left open.
bool start_listening(const Settings& settings)
{
    if (settings.socket_passed ? !adopt_passed_listener() : !open_listener()) {
        return false;
    }
    if (!install_terminate_handler()) {
        std::fprintf(stderr, "fatal: sigaction()=%d\n", errno);
        closesocket(listener);
        listener = INVALID_SOCKET;
        return false;
    }
    report_listening();
    return true;
}

} // namespace

bool serve_request(int socket)
{
    // The wait for a request's first byte is the idle wait; the request's own
    // time starts when that byte has come.
    clear_request_deadline();
    LengthField field{};
    const std::size_t first = receive_first(socket, field.data(), field.size());
    if (first == 0) {
        return false;
    }
    start_request_deadline();
    if (!receive_some(socket, field.data() + first, field.size() - first)) {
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

int run_server(int argc, char** argv)
{
    if (answer_arguments(argc, argv)) {
        return 0;
    }
    if (refuse_arguments(argc, argv)) {
        return 1;
    }
    if (!open_standard_streams()) {
        return 1;
    }
    set_line_buffering();
    // A peer that vanishes while we send must fail the send, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Checked before anything is opened or asked for: a configuration error
    // ends the start before an operator is prompted for the endpoint.
    const std::optional<Settings> settings = read_settings();
    if (!settings || !start_listening(*settings)) {
        return 1;
    }
    connection_idle_timeout = settings->idle_timeout;
    set_request_timeout(settings->request_timeout);
    if (settings->workers == 1) {
        return accept_connections();
    }
    return supervise_workers(settings->workers, accept_connections);
}
