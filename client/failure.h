// How the client's parts report what went wrong: each failing function writes
// its message once, records the kind of failure, and returns false; main turns
// the first recorded kind into the exit status. Messages and the progress line
// share standard error, which several connections may write at once: every
// write to it goes through here, under one lock, and a message always starts
// on a line of its own.
#pragma once

#include "printable.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace fileclient
{

// One byte, so that a run keeps one for each of millions of files cheaply.
enum class Failure : std::uint8_t {
    NONE,
    USAGE,       // the command line cannot be carried out
    LOCAL,       // a local file or standard output could not be written
    NETWORK,     // no connection, a time-out, or the connection ended early
    SERVER,      // the server answered with an error message
    PROTOCOL,    // the server's reply does not follow the message format
    TLS,         // the TLS handshake or the server's certificate failed
    INTERRUPTED, // SIGINT, SIGTERM or SIGHUP arrived; main re-raises it
};

// The signal that interrupted the run, or 0. Set by the handler main installs;
// every wait and write checks it, so that the run ends through the ordinary
// failure path and removes its partial file. Atomic, so that every
// connection's thread sees it; lock-free, so that a handler may set it.
inline std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Starts a thread with SIGINT, SIGTERM and SIGHUP blocked, so that they are
// delivered to the main thread, whose blocking calls they cut short at once;
// other threads see `interrupted` within a slice of their waits.
template <typename Function, typename... Arguments>
std::thread thread_without_signals(Function&& function, Arguments&&... arguments)
{
    sigset_t blocked{};
    sigset_t previous{};
    sigemptyset(&blocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&blocked, signal);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::thread thread(std::forward<Function>(function), std::forward<Arguments>(arguments)...);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

// Standard error: the lock every writer takes, and whether a progress line is
// drawn there without its newline yet.
inline std::mutex standard_error_lock;
inline bool progress_line_open = false;

// Writes "fileclient: <text>" on a line of its own on standard error. Untrusted
// bytes in `text` (names and texts from the server) must have gone through
// printable_name or quoted.
inline void say(std::string_view text)
{
    const std::lock_guard<std::mutex> hold(standard_error_lock);
    if (progress_line_open) {
        std::fputc('\n', stderr);
        progress_line_open = false;
    }
    std::fprintf(stderr, "fileclient: %.*s\n", static_cast<int>(text.size()), text.data());
}

// Writes the message (unless `text` is empty), keeps `kind` as the failure
// unless an earlier one is recorded, and returns false for the caller to pass
// up.
inline bool fail(Failure& failure, Failure kind, std::string_view text)
{
    if (!text.empty()) {
        say(text);
    }
    if (failure == Failure::NONE) {
        failure = kind;
    }
    return false;
}

// Reports the failure of a local call on `what` with errno, or records the
// interruption when a signal asks the run to end; returns false.
inline bool local_failure(Failure& failure, const std::string& what)
{
    if (interrupted != 0) {
        return fail(failure, Failure::INTERRUPTED, "");
    }
    return fail(failure, Failure::LOCAL, what + ": " + std::strerror(errno));
}

// A name from the command line or the server as messages and terminals show
// it: in double quotes when it is shown as it is, else in the $'...' form a
// shell reads back into the same bytes ($'new\x0aline.txt'), so that a name
// copied from the screen fetches the file. An escaped name always holds a
// backslash and a plain one never does, so the two cannot be confused.
inline std::string quoted(std::string_view name)
{
    std::string shown = printable_name(name);
    if (shown == name) {
        return "\"" + shown + "\"";
    }
    std::string text = "$'";
    for (const char c : shown) {
        if (c == '\'') {
            text += '\\';
        }
        text += c;
    }
    return text + "'";
}

} // namespace fileclient
