// Socket helpers under the names the server's code uses for them, apart from
// everything else so that any file may use them without taking in the protocol.
#pragma once

#include "owned_fd.h"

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
