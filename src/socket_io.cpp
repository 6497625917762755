/*
 * Moves bytes between non-blocking TCP connections and memory or files, as far as the system will
 * go at once, and tracks whether the peer is still taking them. The receive and send loops advance
 * counters owned by the caller, so a call that ends in WAIT is repeated later with the same
 * arguments and resumes where it stopped. Both send paths record their bytes in a SendProgress,
 * which check_peer_progress then compares with the socket's unacknowledged queue. The remaining
 * functions control when replies leave and how a connection is cut off.
 */
#include "socket_io.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace
{

// The most a single sendfile call is asked to move: the system moves at most
// a little under 2 GiB per call anyway.
constexpr std::uint64_t MAX_FILE_SEND = std::uint64_t{1} << 30U;

// Whether a failed sendfile failed on the connection rather than on the file.
bool is_connection_error(int error)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EBADF:
    case ENOTSOCK:
        return true;
    default:
        return false;
    }
}

// Clears `counted`, so the next check_peer_progress only takes a new baseline: the hand-over
// itself has already renewed the progress time.
void note_handed(SendProgress& progress, std::size_t bytes, long long now)
{
    progress.handed += static_cast<std::int64_t>(bytes);
    progress.counted = false;
    progress.last_progress_ms = now;
}

} // namespace

long long now_ms()
{
    // The monotonic clock keeps timeouts unaffected by changes to the system's date.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

Io receive_available(int socket, std::uint8_t* buffer, std::size_t want, std::size_t& have)
{
    while (have < want) {
        const ssize_t got = recv(socket, buffer + have, want - have, MSG_DONTWAIT);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Io::WAIT;
        }
        // As at least one byte was asked for, 0 means the peer has closed its sending side before
        // `want` bytes came.
        if (got == 0) {
            log_out("warning: recv()=0");
        } else {
            report_receive_failure(WSAGetLastError());
        }
        return Io::FAILED;
    }
    return Io::DONE;
}

void report_receive_failure(int code)
{
    log_out("error: recv()=", code);
}

void report_send_failure(int code)
{
    log_out("error: send()=", code);
}

bool check_peer_progress(int socket, SendProgress& progress, long long now)
{
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) != 0) {
        return false;
    }
    // SIOCOUTQ counts bytes not yet acknowledged, sent or not. With 1000 handed over and 400
    // queued, `taken` is 600; if a later check finds 100 queued, it is 900, and the growth renews
    // the progress time.
    const std::int64_t taken = progress.handed - queued;
    const bool grew = progress.counted && taken > progress.taken;
    progress.taken = taken;
    progress.counted = true;
    if (grew) {
        progress.last_progress_ms = now;
    }
    return grew;
}

Io send_available(int socket, const std::uint8_t* data, std::size_t count, std::size_t& done,
                  SendProgress& progress, long long now)
{
    while (done < count) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t sent = send(socket, data + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            note_handed(progress, static_cast<std::size_t>(sent), now);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Io::WAIT;
        }
        if (sent == 0) {
            log_out("warning: send()=0");
        } else {
            report_send_failure(WSAGetLastError());
        }
        return Io::FAILED;
    }
    return Io::DONE;
}

FileSend send_file_available(int socket, int file, FilePart& part, SendProgress& progress, long long now,
                             int& error)
{
    while (part.left > 0) {
        // Given a position, sendfile leaves the descriptor's own file offset alone, so `part`
        // alone says where to resume.
        auto position = static_cast<off_t>(part.offset);
        const auto count = static_cast<std::size_t>(std::min(part.left, MAX_FILE_SEND));
        const ssize_t sent = sendfile(socket, file, &position, count);
        if (sent > 0) {
            part.offset += static_cast<std::uint64_t>(sent);
            part.left -= static_cast<std::uint64_t>(sent);
            note_handed(progress, static_cast<std::size_t>(sent), now);
            continue;
        }
        // The file ended with part.left bytes still owed, as when it was shortened after its size
        // was read.
        if (sent == 0) {
            return FileSend::ENDED_EARLY;
        }
        // Saved before any logging can change errno.
        error = errno;
        // sendfile has no counterpart to MSG_DONTWAIT: it returns here instead of blocking only if
        // the socket itself is in non-blocking mode.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return FileSend::WAIT;
        }
        if (is_connection_error(error)) {
            report_send_failure(error);
            return FileSend::FAILED;
        }
        // Not logged here; the caller has the reason in `error`.
        return FileSend::READ_FAILED;
    }
    return FileSend::DONE;
}

bool has_unread_bytes(int socket)
{
    int unread = 0;
    return ioctl(socket, FIONREAD, &unread) == 0 && unread > 0;
}

void hold_replies(int socket)
{
    int flag = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_CORK, &flag, sizeof(flag));
}

void end_reply(int socket, bool held)
{
    // Clearing TCP_CORK lets go of what it held, but leaves a last small
    // segment to the usual coalescing; setting TCP_NODELAY sends what is
    // pending, and clearing it again restores the coalescing of small sends
    // for the next reply. A failure of either first call means there is
    // nothing to push (see the header).
    int flag = 0;
    if (held && setsockopt(socket, IPPROTO_TCP, TCP_CORK, &flag, sizeof(flag)) != 0) {
        return;
    }
    flag = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag)) != 0) {
        return;
    }
    flag = 0;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
}

void reset_connection(int socket)
{
    // Lingering for zero seconds makes close discard unsent data and send a reset instead of an
    // orderly end. The descriptor is closed here, so the caller must not use or close it again.
    const linger now{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    closesocket(socket);
}
