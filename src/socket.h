// Socket helpers under the names the server's code uses for them, apart from
// everything else so that any file may use them without taking in the protocol.
#pragma once

#include <cerrno>

#include <unistd.h>

constexpr int INVALID_SOCKET = -1;

inline int closesocket(int socket)
{
    return close(socket);
}

inline int WSAGetLastError()
{
    return errno;
}

#include <memory>

// An open descriptor with one owner, closed with it.
struct FdCloser {
    void operator()(const int* fd) const
    {
        if (*fd >= 0) {
            close(*fd);
        }
        delete fd; // NOLINT(cppcoreguidelines-owning-memory): the handle's own allocation
    }
};
using OwnedFd = std::unique_ptr<int, FdCloser>;

inline OwnedFd own_fd(int fd)
{
    return OwnedFd(new int(fd)); // NOLINT(cppcoreguidelines-owning-memory)
}
