#include "main.h"

#include "protocol.h"
#include "services.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <arpa/inet.h>
#include <sys/socket.h>

volatile std::sig_atomic_t listener = INVALID_SOCKET;
volatile std::sig_atomic_t client = INVALID_SOCKET;

namespace
{

// Set by on_terminate once it has closed the sockets. From then on the main flow
// opens nothing new and closes nothing the handler may have closed.
volatile std::sig_atomic_t terminating = 0;

constexpr int LISTEN_BACKLOG = 128;

// Keeps SIGTERM from running while the main flow hands a descriptor to, or takes
// it from, `client`, so that each descriptor is closed exactly once.
void block_terminate(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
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
    // No SA_RESTART: a blocking accept, recv or send must return when SIGTERM
    // arrives, so the loop notices it at once.
    action.sa_flags = 0;
    return sigaction(SIGTERM, &action, nullptr) == 0;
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

void on_terminate(int /*signal*/)
{
    // Only async-signal-safe work: close and flag. The main flow sees the flag,
    // or the failure of the call it was in, and ends.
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

std::ostream& operator<<(std::ostream& stream, const sockaddr_in& address)
{
    return stream << inet_ntoa(address.sin_addr) << ':' << ntohs(address.sin_port);
}

int run_server()
{
    set_line_buffering();
    // A peer that vanishes while we send must fail the send, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        std::fprintf(stderr, "fatal: socket()=%d\n", WSAGetLastError());
        return 1;
    }
    std::printf("Enter listening endpoint\n");
    const std::optional<sockaddr_in> endpoint = ask_endpoint();
    if (!endpoint) {
        closesocket(listener);
        return 1;
    }
    // 255.255.255.255 is what an unparsable host turns into. Linux would bind
    // and listen on it, and the server would wait where no client can reach it;
    // it is refused as the address it is, one that cannot be assigned.
    if (endpoint->sin_addr.s_addr == INADDR_NONE) {
        std::fprintf(stderr, "fatal: bind()=%d\n", EADDRNOTAVAIL);
        closesocket(listener);
        return 1;
    }
    if (bind(listener, reinterpret_cast<const sockaddr*>(&*endpoint), sizeof(sockaddr_in)) != 0) {
        std::fprintf(stderr, "fatal: bind()=%d\n", WSAGetLastError());
        closesocket(listener);
        return 1;
    }
    if (listen(listener, LISTEN_BACKLOG) != 0) {
        std::fprintf(stderr, "fatal: listen()=%d\n", WSAGetLastError());
        closesocket(listener);
        return 1;
    }
    if (!install_terminate_handler()) {
        std::fprintf(stderr, "fatal: sigaction()=%d\n", errno);
        closesocket(listener);
        return 1;
    }

    while (!terminating) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof(peer);
        const int connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (connection == INVALID_SOCKET) {
            // After SIGTERM the listener is closed: this is the end, not a fault.
            if (!terminating) {
                std::fprintf(stderr, "error: accept()=%d\n", WSAGetLastError());
            }
            continue;
        }
        block_terminate(true);
        if (terminating) {
            // SIGTERM came after accept returned, so the handler never saw this
            // connection; it is ours to close.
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
