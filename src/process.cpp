#include "process.h"

#include "log.h"
#include "socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

volatile std::sig_atomic_t listener = INVALID_SOCKET;
volatile std::sig_atomic_t terminating = 0;

namespace
{

// A worker is replaced no sooner than this after it was started.
constexpr std::chrono::seconds RESTART_INTERVAL{1};

// After a fork that fails (the user's process limit reached, say), no worker is
// started for FIRST_FORK_BACKOFF, doubling up to MAX_FORK_BACKOFF while the
// failures go on, and each failure is one log line. Retried at the restart
// interval in every empty place, 255 places would log 255 lines a second for as
// long as the limit holds, and take each process the limit frees at once.
constexpr std::chrono::seconds FIRST_FORK_BACKOFF{1};
constexpr std::chrono::seconds MAX_FORK_BACKOFF{64};

// The supervisor's back-off after failed forks: no start before `until`; the
// next failure waits `delay` doubled (zero after a fork that succeeded).
struct ForkBackoff {
    std::chrono::steady_clock::time_point until;
    std::chrono::steady_clock::duration delay{};
};

// One of the worker processes: its id (-1 while none runs in its place) and
// when it was started.
struct Worker {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
};

void set_supervisor_mask(int how)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    sigprocmask(how, &set, nullptr);
}

// In a fresh worker: bound to the supervisor's life, labelled, and serving.
[[noreturn]] void run_worker(pid_t supervisor, int (*serve)())
{
    // The supervisor may have ended between fork and prctl, and the signal
    // would then never come.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor) {
        _exit(1);
    }
    // Appended piece by piece: GCC 12 misreads "[" + std::string in Release (-Wrestrict).
    std::string label = "[";
    label += std::to_string(getpid());
    label += "] ";
    set_log_label(label);
    set_supervisor_mask(SIG_UNBLOCK);
    const int status = serve();
    _exit(status);
}

bool start_worker(Worker& worker, int (*serve)())
{
    const pid_t supervisor = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        run_worker(supervisor, serve);
    }
    worker.pid = pid;
    return true;
}

void report_end(pid_t pid, int status)
{
    if (WIFSIGNALED(status)) {
        log_err("error: worker ", pid, " was killed by signal ", WTERMSIG(status));
    } else {
        log_err("error: worker ", pid, " ended with status ", WEXITSTATUS(status));
    }
}

// Collects every worker that has ended, reporting it unless it was told to end.
void collect_ended(std::vector<Worker>& workers, bool stopping)
{
    int status = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (Worker& worker : workers) {
            if (worker.pid == pid) {
                worker.pid = -1;
                if (!stopping) {
                    report_end(pid, status);
                }
            }
        }
    }
}

// After a failed fork: one line saying so and when the next start is tried, and
// the back-off doubled.
void back_off(ForkBackoff& backoff, int error, const std::vector<Worker>& workers,
              std::chrono::steady_clock::time_point now)
{
    backoff.delay = backoff.delay == std::chrono::steady_clock::duration{}
                        ? std::chrono::steady_clock::duration{FIRST_FORK_BACKOFF}
                        : std::min(backoff.delay * 2, std::chrono::steady_clock::duration{MAX_FORK_BACKOFF});
    backoff.until = now + backoff.delay;
    const auto running =
        std::ranges::count_if(workers, [](const Worker& worker) { return worker.pid != -1; });
    log_err("error: fork()=", error, "; ", running, " of ", workers.size(),
            " workers running, the next start in ",
            std::chrono::duration_cast<std::chrono::seconds>(backoff.delay).count(), " s");
}

// Starts a worker in every empty place whose last start is a second past, unless
// a failed fork's back-off still runs, and returns how long until the next
// start is due (nothing when none waits). A failed fork ends the round.
std::optional<std::chrono::steady_clock::duration> start_due(std::vector<Worker>& workers,
                                                             ForkBackoff& backoff, int (*serve)())
{
    const auto now = std::chrono::steady_clock::now();
    const bool any_empty =
        std::ranges::any_of(workers, [](const Worker& worker) { return worker.pid == -1; });
    if (any_empty && now < backoff.until) {
        return backoff.until - now;
    }
    std::optional<std::chrono::steady_clock::duration> wait;
    for (Worker& worker : workers) {
        if (worker.pid != -1) {
            continue;
        }
        const auto due = worker.started + RESTART_INTERVAL;
        if (due <= now) {
            worker.started = now;
            if (start_worker(worker, serve)) {
                backoff.delay = {};
                continue;
            }
            back_off(backoff, errno, workers, now);
            return backoff.delay;
        }
        const auto left = due - now;
        wait = wait ? std::min(*wait, left) : left;
    }
    return wait;
}

// Waits for SIGTERM or SIGCHLD, at most `wait` when given; the signal, or 0.
int wait_signal(std::optional<std::chrono::steady_clock::duration> wait)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    if (!wait) {
        return sigwaitinfo(&set, nullptr);
    }
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count();
    timespec span{};
    span.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    span.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    const int signal = sigtimedwait(&set, nullptr, &span);
    return signal < 0 ? 0 : signal;
}

bool any_running(const std::vector<Worker>& workers)
{
    return std::ranges::any_of(workers, [](const Worker& worker) { return worker.pid != -1; });
}

} // namespace

void on_terminate(int /*signal*/)
{
    // Only async-signal-safe work: close and flag.
    const int saved_errno = errno;
    if (listener != INVALID_SOCKET) {
        closesocket(listener);
    }
    terminating = 1;
    errno = saved_errno;
}

bool install_terminate_handler()
{
    struct sigaction action {
    };
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART, see process.h
    return sigaction(SIGTERM, &action, nullptr) == 0;
}

void block_terminate(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool terminate_requested()
{
    sigset_t pending;
    return terminating != 0 || (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1);
}

bool open_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower descriptors are open by now, so this one is the lowest free.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            log_err("fatal: open()=", opened < 0 ? errno : EBADF);
            return false;
        }
    }
    return true;
}

int supervise_workers(unsigned count, int (*serve)())
{
    // SIGTERM and the ends of workers are taken in turn by the loop below;
    // workers unblock them again for themselves.
    set_supervisor_mask(SIG_BLOCK);
    std::vector<Worker> workers(count);
    const auto long_ago = std::chrono::steady_clock::now() - RESTART_INTERVAL;
    for (Worker& worker : workers) {
        worker.started = long_ago;
    }
    ForkBackoff backoff;
    bool stopping = terminating != 0;
    while (!stopping) {
        const int signal = wait_signal(start_due(workers, backoff, serve));
        stopping = signal == SIGTERM;
        collect_ended(workers, stopping);
    }
    for (const Worker& worker : workers) {
        if (worker.pid != -1) {
            kill(worker.pid, SIGTERM);
        }
    }
    while (any_running(workers)) {
        wait_signal(std::chrono::seconds(1));
        collect_ended(workers, true);
    }
    // Unless the handler came before the loop and closed it already.
    if (terminating == 0) {
        closesocket(listener);
        listener = INVALID_SOCKET;
    }
    return 0;
}
