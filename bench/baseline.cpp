// The benchmark's reference point, not part of the product: a lean server of the
// same design as fileserver, showing what that design can reach on this machine.
//
// Same protocol and same design: one thread, one connection at a time, every
// reply written in three parts (length field, type byte, payload) with the same
// push of pending data at the end of each reply, a file streamed by a plain
// read() of 4096 bytes and one send() of each chunk. Left out on purpose: all
// logging, the SIGTERM handling (the default action ends it), the idle limit
// and the file stream. It is a copy of the server's logic kept on purpose, so
// that the server is measured against the same work done with nothing else.
//
// The environment chooses how a file's bytes move, to show what each way costs
// on the machine: BUFFER=N reads and sends through a buffer of N bytes (4096
// when unset: the design as first written), SENDFILE=1 hands the whole file to
// sendfile(2) on the blocking socket. NO_PUSH=1 leaves out the end-of-reply
// push, to show the wait for the peer's delayed acknowledgement that it
// prevents.
#include "wire.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool push_replies = true;
bool use_sendfile = false;
std::vector<char> chunk(4096);

bool receive_all(int socket, void* data, std::size_t count)
{
    auto* bytes = static_cast<char*>(data);
    while (count > 0) {
        const ssize_t got = recv(socket, bytes, count, 0);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool send_all(int socket, const void* data, std::size_t count)
{
    const auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t sent = send(socket, bytes, count, 0);
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Setting TCP_NODELAY sends what is pending at once; clearing it again keeps
// the coalescing of small sends for the next reply.
void end_reply(int socket)
{
    if (!push_replies) {
        return;
    }
    int flag = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
    flag = 0;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
}

bool send_header(int socket, std::uint32_t length, Type type)
{
    const LengthField field = encode_length(length);
    return send_all(socket, field.data(), field.size()) && send_all(socket, &type, 1);
}

bool send_reply(int socket, Type type, std::string_view payload)
{
    if (!send_header(socket, static_cast<std::uint32_t>(payload.size() + 1), type) ||
        !send_all(socket, payload.data(), payload.size())) {
        return false;
    }
    end_reply(socket);
    return true;
}

bool serve_list(int socket)
{
    std::string payload;
    DIR* directory = opendir(".");
    if (directory != nullptr) {
        while (const dirent* entry = readdir(directory)) {
            const std::string_view name = entry->d_name;
            struct stat status {
            };
            if (stat(entry->d_name, &status) == 0 && (status.st_mode & 0x8000) != 0 && name.front() != '.' &&
                name.size() <= MAX_LISTED_NAME) {
                payload.push_back(static_cast<char>(name.size()));
                payload += name;
            }
        }
        closedir(directory);
    }
    if (payload.empty()) {
        return send_reply(socket, Type::ERROR, "unable to enumerate files");
    }
    return send_reply(socket, Type::LIST, payload);
}

bool serve_file(int socket, std::uint32_t name_size)
{
    char name[MAX_MESSAGE_LENGTH] = {};
    if (!receive_all(socket, name, name_size)) {
        return false;
    }
    const std::string_view view(name);
    const int file = view.empty() || view == "." || view == ".." || view.find('/') != std::string_view::npos
                         ? -1
                         : open(name, O_RDONLY | O_CLOEXEC);
    struct stat status {
    };
    if (file < 0 || fstat(file, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) >= 0xffffffffU) {
        if (file >= 0) {
            close(file);
        }
        return send_reply(socket, Type::ERROR, "file is inaccessible");
    }
    bool sent = send_header(socket, static_cast<std::uint32_t>(status.st_size + 1), Type::FILE);
    for (off_t left = status.st_size; sent && left > 0;) {
        const ssize_t got = use_sendfile ? sendfile(socket, file, nullptr, static_cast<std::size_t>(left))
                                         : read(file, chunk.data(), chunk.size());
        sent = got > 0 && (use_sendfile || send_all(socket, chunk.data(), static_cast<std::size_t>(got)));
        left -= got;
    }
    close(file);
    if (sent) {
        end_reply(socket);
    }
    return sent;
}

bool serve_request(int socket)
{
    LengthField field{};
    Type type{};
    if (!receive_all(socket, field.data(), field.size())) {
        return false;
    }
    const std::uint32_t length = decode_length(field);
    if (length == 0 || length > MAX_MESSAGE_LENGTH || !receive_all(socket, &type, 1)) {
        return false;
    }
    switch (type) {
    case Type::FILE:
        return serve_file(socket, length - 1);
    case Type::LIST:
        return serve_list(socket);
    default: {
        char payload[MAX_MESSAGE_LENGTH];
        return receive_all(socket, payload, length - 1);
    }
    }
}

} // namespace

int main()
{
    const char* host = std::getenv("HOST");
    const char* port = std::getenv("PORT");
    if (host == nullptr || port == nullptr) {
        return 2;
    }
    const char* no_push = std::getenv("NO_PUSH");
    push_replies = no_push == nullptr || std::strcmp(no_push, "1") != 0;
    const char* with_sendfile = std::getenv("SENDFILE");
    use_sendfile = with_sendfile != nullptr && std::strcmp(with_sendfile, "1") == 0;
    if (const char* buffer = std::getenv("BUFFER")) {
        const long size = std::atol(buffer);
        if (size <= 0) {
            return 2;
        }
        chunk.resize(static_cast<std::size_t>(size));
    }
    const int listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = inet_addr(host);
    endpoint.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&endpoint), sizeof(endpoint)) != 0 ||
        listen(listener, 128) != 0) {
        return 1;
    }
    // A client that vanishes mid-reply must fail the send, not end the process.
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        while (serve_request(connection)) {
        }
        close(connection);
    }
}
