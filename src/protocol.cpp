#include "protocol.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <iomanip>
#include <iostream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int closesocket(int socket)
{
    return close(socket);
}

int WSAGetLastError()
{
    return errno;
}

bool receive_some(int socket, void* buffer, std::size_t count)
{
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = recv(socket, bytes + done, count - done, 0);
        if (got < 0) {
            std::printf("error: recv()=%d\n", WSAGetLastError());
            return false;
        }
        if (got == 0) {
            std::printf("warning: recv()=0\n");
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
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
