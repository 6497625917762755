#include "loop.h"

#include "address.h"
#include "log.h"
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// The rest after a failed accept: from FIRST_BACKOFF, doubling up to
// MAX_BACKOFF while the failures go on, with a failure logged at most once per
// LOG_INTERVAL_MS. A failure that waiting can mend (no descriptor or no memory
// left) would otherwise be retried, and logged, as fast as the processor allows.
constexpr long long FIRST_BACKOFF_MS = 100;
constexpr long long MAX_BACKOFF_MS = 1000;
constexpr long long LOG_INTERVAL_MS = 1000;

// The most readiness events taken from the system per wait.
constexpr int EVENTS_PER_WAIT = 256;

// The most clients taken from the listener per readiness: a crowd arriving at
// once is taken up quickly, and the others on the same listener still get
// their share.
constexpr int ACCEPTS_PER_TURN = 16;

// The epoll key of the listener; a connection's key is its slot + 1.
constexpr std::uint64_t LISTENER_KEY = 0;

// The process's connections and what the loop needs to know of them.
struct Loop {
    int epoll = -1;
    int listener = -1;
    unsigned capacity = 1;
    Serving serving;
    std::vector<Connection> slots;
    std::vector<std::uint32_t> watched; // for each slot, the events its socket is in the epoll set for
    std::vector<std::size_t> free_slots;
    unsigned open = 0;
    bool listening = false;         // the listener is in the epoll set
    long long listener_rest_ms = 0; // when the listener may be taken up again after failures; 0 none
    long long backoff_ms = 0;
    std::optional<long long> last_report_ms;
};

void set_prefix(const Loop& loop, const Connection& connection)
{
    if (loop.capacity > 1) {
        set_log_prefix(connection.peer + " ");
    }
}

void watch_listener(Loop& loop, bool watch)
{
    if (watch == loop.listening) {
        return;
    }
    if (watch) {
        // One process of several is woken for each new client, not all.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.u64 = LISTENER_KEY;
        loop.listening = epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.listener, &event) == 0;
    } else {
        epoll_ctl(loop.epoll, EPOLL_CTL_DEL, loop.listener, nullptr);
        loop.listening = false;
    }
}

// The listener is watched unless the process is full or resting after failures.
void update_listener(Loop& loop)
{
    watch_listener(loop, loop.open < loop.capacity && loop.listener_rest_ms == 0);
}

std::uint32_t interest(const Connection& connection)
{
    return connection.phase == Phase::READING_REQUEST ? EPOLLIN : EPOLLOUT;
}

void finish(Loop& loop, std::size_t slot)
{
    Connection& connection = loop.slots[slot];
    epoll_ctl(loop.epoll, EPOLL_CTL_DEL, connection.socket, nullptr);
    if (connection.given_up) {
        reset_connection(connection.socket);
    } else {
        closesocket(connection.socket);
    }
    log_err("info: done serving ", connection.peer);
    connection = Connection{};
    loop.free_slots.push_back(slot);
    --loop.open;
}

// After a connection has been moved on: what its socket is watched for
// follows its phase, and a connection that is done is closed.
void settle(Loop& loop, std::size_t slot)
{
    Connection& connection = loop.slots[slot];
    if (connection.phase == Phase::CLOSED) {
        finish(loop, slot);
    } else if (interest(connection) != loop.watched[slot]) {
        epoll_event event{};
        event.events = interest(connection);
        event.data.u64 = slot + 1;
        epoll_ctl(loop.epoll, EPOLL_CTL_MOD, connection.socket, &event);
        loop.watched[slot] = event.events;
    }
    set_log_prefix("");
}

void after_failed_accept(Loop& loop, int error, long long now)
{
    if (!loop.last_report_ms || now - *loop.last_report_ms >= LOG_INTERVAL_MS) {
        log_err("error: accept()=", error);
        loop.last_report_ms = now;
    }
    if (error != EINTR && error != ECONNABORTED) {
        loop.backoff_ms = std::clamp(loop.backoff_ms * 2, FIRST_BACKOFF_MS, MAX_BACKOFF_MS);
        loop.listener_rest_ms = now + loop.backoff_ms;
    }
}

// Takes one client from the listener; false when there was none to take.
bool accept_one(Loop& loop)
{
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof(peer);
    const int socket =
        accept4(loop.listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const long long now = now_ms();
    if (socket == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        // Another process took the client first.
        if (error != EAGAIN && error != EWOULDBLOCK && !terminate_requested()) {
            after_failed_accept(loop, error, now);
        }
        return false;
    }
    loop.backoff_ms = 0;
    std::size_t slot = loop.slots.size();
    if (loop.free_slots.empty()) {
        loop.slots.emplace_back();
        loop.watched.push_back(0);
    } else {
        slot = loop.free_slots.back();
        loop.free_slots.pop_back();
    }
    ++loop.open;
    Connection& connection = loop.slots[slot];
    start_connection(connection, socket, address_text(peer), now);
    set_prefix(loop, connection);
    log_err("info: start serving ", connection.peer);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = slot + 1;
    if (epoll_ctl(loop.epoll, EPOLL_CTL_ADD, socket, &event) != 0) {
        log_err("error: epoll_ctl()=", errno);
        connection.phase = Phase::CLOSED;
    } else {
        advance(connection, loop.serving, now);
    }
    loop.watched[slot] = EPOLLIN;
    settle(loop, slot);
    return true;
}

// Moves on every connection whose deadline has come; returns the next
// deadline of any (0 for none).
long long run_deadlines(Loop& loop, long long now)
{
    long long next = 0;
    for (std::size_t slot = 0; slot < loop.slots.size(); ++slot) {
        Connection& connection = loop.slots[slot];
        if (connection.socket == INVALID_SOCKET) {
            continue;
        }
        long long due = next_deadline(connection, loop.serving).at;
        if (due != 0 && due <= now) {
            set_prefix(loop, connection);
            on_deadline(connection, loop.serving, now);
            settle(loop, slot);
            if (connection.socket == INVALID_SOCKET) {
                continue;
            }
            due = next_deadline(connection, loop.serving).at;
        }
        if (due != 0) {
            next = next == 0 ? due : std::min(next, due);
        }
    }
    if (loop.listener_rest_ms != 0) {
        if (loop.listener_rest_ms <= now) {
            loop.listener_rest_ms = 0;
        } else {
            next = next == 0 ? loop.listener_rest_ms : std::min(next, loop.listener_rest_ms);
        }
    }
    return next;
}

// Ends every connection as SIGTERM's interruption of its wait.
void stop_all(Loop& loop)
{
    const long long now = now_ms();
    for (std::size_t slot = 0; slot < loop.slots.size(); ++slot) {
        Connection& connection = loop.slots[slot];
        if (connection.socket == INVALID_SOCKET) {
            continue;
        }
        set_prefix(loop, connection);
        if (connection.phase == Phase::READING_REQUEST) {
            report_receive_failure(EINTR);
        } else {
            report_send_failure(EINTR);
        }
        stop_connection(connection, loop.serving, now);
        settle(loop, slot);
    }
}

int wait_timeout(long long next, long long now)
{
    if (next == 0) {
        return -1;
    }
    return static_cast<int>(std::clamp(next - now, 0LL, static_cast<long long>(INT_MAX)));
}

} // namespace

int serve_connections(int listening, unsigned capacity, const Serving& serving)
{
    // SIGTERM is let in only while the loop waits, so that it never comes
    // between a check of `terminating` and the wait.
    sigset_t waiting;
    block_terminate(true);
    sigprocmask(SIG_SETMASK, nullptr, &waiting);
    sigdelset(&waiting, SIGTERM);
    // SIGTERM came before the loop: its handler has closed the listener.
    if (terminating != 0) {
        block_terminate(false);
        return 0;
    }

    // Accepts are made only once the listener is found ready, but another
    // process may take the client first: with the listener in non-blocking
    // mode the accept then fails with EAGAIN instead of waiting.
    const int flags = fcntl(listening, F_GETFL);
    if (flags < 0 || fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0) {
        log_err("fatal: fcntl()=", errno);
        block_terminate(false);
        return 1;
    }

    Loop loop;
    loop.listener = listening;
    loop.capacity = capacity;
    loop.serving = serving;
    loop.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epoll < 0) {
        log_err("fatal: epoll_create1()=", errno);
        block_terminate(false);
        return 1;
    }
    std::vector<epoll_event> events(EVENTS_PER_WAIT);
    long long next = 0;
    while (terminating == 0) {
        update_listener(loop);
        const int count =
            epoll_pwait(loop.epoll, events.data(), EVENTS_PER_WAIT, wait_timeout(next, now_ms()), &waiting);
        if (count < 0 && errno != EINTR) {
            log_err("error: epoll_wait()=", errno);
        }
        if (terminating != 0) {
            break;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
            if (key == LISTENER_KEY) {
                for (int taken = 0; taken < ACCEPTS_PER_TURN && loop.open < loop.capacity &&
                                    loop.listener_rest_ms == 0 && accept_one(loop);
                     ++taken) {
                }
                continue;
            }
            const std::size_t slot = key - 1;
            Connection& connection = loop.slots[slot];
            // Closed earlier in this round.
            if (connection.socket == INVALID_SOCKET) {
                continue;
            }
            set_prefix(loop, connection);
            advance(connection, loop.serving, now_ms());
            settle(loop, slot);
        }
        next = run_deadlines(loop, now_ms());
    }
    stop_all(loop);
    close(loop.epoll);
    block_terminate(false);
    return 0;
}

void serve_alone(Connection& connection, const Serving& serving)
{
    const int socket = connection.socket;
    advance(connection, serving, now_ms());
    while (connection.phase != Phase::CLOSED) {
        const long long due = next_deadline(connection, serving).at;
        pollfd ready{socket,
                     static_cast<short>(connection.phase == Phase::READING_REQUEST ? POLLIN : POLLOUT), 0};
        const int polled = poll(&ready, 1, wait_timeout(due, now_ms()));
        if (polled > 0) {
            advance(connection, serving, now_ms());
        } else if (polled == 0) {
            on_deadline(connection, serving, now_ms());
        } else if (errno != EINTR) {
            break;
        }
    }
}
