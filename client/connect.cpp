/*
 * Repeats a request until it succeeds, fails for good or has no retries left, closing the session
 * between tries so that the next one connects afresh. The session carries the outcome: a failed
 * attempt is repeated only if it left `transient` set.
 */
#include "connect.h"

#include <algorithm>
#include <thread>

namespace fileclient
{

namespace
{

// The first wait before a retry and the longest; each wait doubles the last.
constexpr auto FIRST_RETRY_WAIT = std::chrono::seconds(1);
constexpr auto LONGEST_RETRY_WAIT = std::chrono::seconds(30);

} // namespace

void pause_for(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    // Sleeps in slices of at most 100 ms, so that `interrupted` is noticed soon even when a signal
    // does not cut the sleep short.
    while (interrupted == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(100), end - std::chrono::steady_clock::now()));
    }
}

bool connect_session(Session& session, const Endpoint& endpoint)
{
    if (fd_of(session.socket) >= 0 && session.in_step) {
        return true;
    }
    close_session(session);
    session.connect_timeout = endpoint.connect_timeout;
    session.idle_timeout = endpoint.idle_timeout;
    session.host_from = endpoint.host_from;
    session.tls_context = endpoint.tls;
    return open_session(session, endpoint.host, endpoint.port);
}

bool with_retries(Session& session, const Endpoint& endpoint, const std::string& what,
                  const std::function<bool(Session& session, bool& retryable)>& attempt, unsigned tried)
{
    std::chrono::milliseconds wait = FIRST_RETRY_WAIT;
    // Announces retry number `retry` and waits for it.
    const auto pause = [&](unsigned retry) {
        say("trying " + what + " again in " + seconds(wait) + " (retry " + std::to_string(retry) + " of " +
            std::to_string(endpoint.retries) + ")");
        close_session(session);
        // A failure left here would be reported by run() even after a later try succeeded.
        session.failure = Failure::NONE;
        pause_for(wait);
        // The waits run 1, 2, 4, 8, 16 and then 30 s, as 32 is over the limit.
        wait = std::min<std::chrono::milliseconds>(2 * wait, LONGEST_RETRY_WAIT);
    };
    if (tried > 0) {
        if (tried > endpoint.retries || interrupted != 0) {
            return false;
        }
        pause(tried);
    }
    for (;; ++tried) {
        session.transient = false;
        bool retryable = true;
        if (attempt(session, retryable)) {
            return true;
        }
        // With `retries` 2 and `tried` starting at 0, the attempt runs at most three times.
        if (!session.transient || !retryable || tried >= endpoint.retries || interrupted != 0) {
            return false;
        }
        pause(tried + 1);
    }
}

} // namespace fileclient
