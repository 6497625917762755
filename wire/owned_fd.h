// The one owner of an open descriptor, shared by the server and the client: a
// descriptor held in an OwnedFd is closed exactly once, when its owner ends or
// resets it, and can be moved to another owner but never copied.
#pragma once

#include <memory>

#include <unistd.h>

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

// Takes `fd` (which may be -1, for none) into an owner.
inline OwnedFd own_fd(int fd)
{
    return OwnedFd(new int(fd)); // NOLINT(cppcoreguidelines-owning-memory)
}

// The descriptor an owner holds, or -1 when it holds none.
inline int fd_of(const OwnedFd& owned)
{
    return owned ? *owned : -1;
}
