// How a signal ends a run: the handler main installs records it here, and
// every wait and write looks at it, so that the run ends through the ordinary
// failure path and removes its partial file. Threads are started so that the
// signals go to the main thread.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>

namespace fileclient
{

// The signal that interrupted the run, or 0. Atomic, so that every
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

} // namespace fileclient
