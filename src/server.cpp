#include "server.h"

#include "address.h"
#include "log.h"
#include "loop.h"
#include "process.h"
#include "socket.h"

#include "printable.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#ifndef FILESERVER_VERSION
#define FILESERVER_VERSION "unknown"
#endif

namespace
{

// Clients that may wait for a place; a crowd arriving at once beyond it would
// wait a second for its connections to be tried again.
constexpr int LISTEN_BACKLOG = 1024;

// Descriptors a process needs beyond its connections: the standard three, the
// listener, the epoll set, and a few for the directory read for a list.
constexpr rlim_t SPARE_DESCRIPTORS = 16;

// What the connection loop holds to, read from the settings once at start.
Serving serving;
unsigned capacity = 1;

constexpr const char* USAGE =
    "usage: [HOST=ADDRESS] [PORT=PORT] fileserver [--help | --version]\n"
    "Serves the regular files of the working directory, read only, over IPv4 TCP.\n"
    "A HOST or PORT not in the environment is asked for on the console.\n"
    "Environment: HOST, PORT, IDLE_TIMEOUT (seconds, default 60, 0 none),\n"
    "REQUEST_TIMEOUT (seconds, default 10, 0 none), WORKERS (1 to 256, default 1),\n"
    "CONNECTIONS (per process at once, 1 to 65536, default 1),\n"
    "TRANSFER_LOG (1: a line per request; 0 or unset: none),\n"
    "EXTENSIONS (1: paths, directory listings and byte ranges; 0 or unset: off),\n"
    "LISTEN_PID and LISTEN_FDS (a listening socket passed as descriptor 3).\n"
    "The served directory is the working directory: cd DIR && fileserver.\n"
    "See fileserver(8).\n";

// Makes the listening socket, of `family`, in `listener`. Address reuse lets
// a restart bind while the connections of the last run wait out TIME_WAIT; on
// Linux it never lets two sockets listen on one port. False after a "fatal: "
// line, the socket (if made) left for the caller to close.
bool make_listener(sa_family_t family)
{
    listener = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        log_err("fatal: socket()=", WSAGetLastError());
        return false;
    }
    const int reuse = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        log_err("fatal: setsockopt()=", WSAGetLastError());
        return false;
    }
    return true;
}

// Replaces the IPv4 listening socket made first with one of `family`, once the
// host turns out to be an address of that family.
bool reopen_listener(sa_family_t family)
{
    closesocket(listener);
    listener = INVALID_SOCKET;
    return make_listener(family);
}

// The startup steps after the listening socket exists: the endpoint, bind and
// listen. False after writing the "fatal: " line.
bool listen_on_endpoint()
{
    log_out("Enter listening endpoint");
    const std::optional<sockaddr_storage> endpoint = ask_endpoint();
    if (!endpoint) {
        return false;
    }
    // 255.255.255.255 is what an unparsable host turns into. Linux would bind
    // and listen on it, and the server would wait where no client can reach it;
    // it is refused as the address it is, one that cannot be assigned.
    if (is_unparsable_host(*endpoint)) {
        log_err("fatal: bind()=", EADDRNOTAVAIL);
        return false;
    }
    if (endpoint->ss_family != AF_INET && !reopen_listener(endpoint->ss_family)) {
        return false;
    }
    if (bind(listener, reinterpret_cast<const sockaddr*>(&*endpoint), address_size(*endpoint)) != 0) {
        log_err("fatal: bind()=", WSAGetLastError());
        return false;
    }
    if (listen(listener, LISTEN_BACKLOG) != 0) {
        log_err("fatal: listen()=", WSAGetLastError());
        return false;
    }
    return true;
}

// Creates the listening socket, IPv4 until the endpoint says otherwise, and
// makes it listen on the endpoint. False after a startup failure has been
// reported, with the socket closed again.
bool open_listener()
{
    if (make_listener(AF_INET) && listen_on_endpoint()) {
        return true;
    }
    if (listener != INVALID_SOCKET) {
        closesocket(listener);
        listener = INVALID_SOCKET;
    }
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
// to be what the server serves: a listening TCP stream socket, IPv4 or IPv6. False after
// a "fatal: " line; the descriptor, not the server's, is then left alone.
bool adopt_passed_listener()
{
    const int fd = PASSED_LISTENER;
    const int family = socket_option(fd, SO_DOMAIN);
    if ((family != AF_INET && family != AF_INET6) || socket_option(fd, SO_TYPE) != SOCK_STREAM ||
        socket_option(fd, SO_PROTOCOL) != IPPROTO_TCP || socket_option(fd, SO_ACCEPTCONN) != 1) {
        log_err("fatal: LISTEN_FDS: descriptor ", fd, " is not a listening TCP socket");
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
    sockaddr_storage local{};
    socklen_t size = sizeof(local);
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        log_err("info: listening on ", address_text(local));
    }
}

// Raises the process's open-file limit to what `capacity` connections need
// (each holds its socket and, while a file is sent, the file), within the hard
// limit, saying so when the hard limit is lower.
void raise_descriptor_limit(unsigned connections)
{
    const rlim_t needed = rlim_t{connections} * 2 + SPARE_DESCRIPTORS;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) {
        return;
    }
    const rlim_t raised = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (raised > limit.rlim_cur) {
        limit.rlim_cur = raised;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            log_err("warning: setrlimit()=", errno);
        }
    }
    if (raised < needed) {
        log_err("warning: the open-file limit is ", raised, " where CONNECTIONS=", connections, " needs ",
                needed, "; connections beyond it wait or fail");
    }
}

int serve()
{
    return serve_connections(listener, capacity, serving);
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
    log_err("fatal: unexpected argument \"", printable_name(argv[1]),
            "\": fileserver serves its working directory (cd DIR && fileserver) and takes no argument but "
            "--help or --version");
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
        log_err("fatal: sigaction()=", errno);
        closesocket(listener);
        listener = INVALID_SOCKET;
        return false;
    }
    report_listening();
    return true;
}

} // namespace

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
    // A peer that vanishes while we send must fail the send, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Checked before anything is opened or asked for: a configuration error
    // ends the start before an operator is prompted for the endpoint.
    const std::optional<Settings> settings = read_settings();
    if (!settings) {
        return 1;
    }
    // Before the listener exists, so that a client served at once finds the
    // limit raised.
    capacity = settings->connections;
    if (capacity > 1) {
        raise_descriptor_limit(capacity);
    }
    if (!start_listening(*settings)) {
        return 1;
    }
    serving.limits.idle_ms = static_cast<long long>(settings->idle_timeout) * 1000;
    serving.limits.request_ms = static_cast<long long>(settings->request_timeout) * 1000;
    serving.transfer_log = settings->transfer_log;
    serving.extensions = settings->extensions;
    if (settings->workers == 1) {
        return serve();
    }
    return supervise_workers(settings->workers, serve);
}
