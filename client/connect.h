// Reaching the server and trying again: the endpoint of a run, connecting a
// session when it has no usable connection, and running a request again on a
// new connection after a transient failure, as --retry allows. Used by get,
// mirror and list alike.
#pragma once

#include "transport.h"

#include <chrono>
#include <functional>
#include <string>

namespace fileclient
{

// How to reach the server and how hard to try.
struct Endpoint {
    std::string host;
    std::string port;
    std::string host_from; // " in $HOST" when the host came from there
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds idle_timeout{30000}; // 0: no limit
    unsigned retries = 0;                          // tries after a transient failure
    const TlsContext* tls = nullptr;               // speak TLS with it, when set
};

// Connects `session` unless it is connected and in step. A failure is recorded
// in the session.
bool connect_session(Session& session, const Endpoint& endpoint);

// Runs `attempt` (which connects with connect_session when it needs to), and
// after a transient failure, while retries are left and `attempt` left
// `retryable` true, announces it on standard error, waits (1 s, doubling, at
// most 30 s) and runs it again on a new connection. `what` names the request in
// the announcement. `tried` counts tries already made and failed transiently
// elsewhere (0 or 1): the first run of `attempt` is then already a retry.
bool with_retries(Session& session, const Endpoint& endpoint, const std::string& what,
                  const std::function<bool(Session& session, bool& retryable)>& attempt, unsigned tried = 0);

// Waits `duration`, or less when a signal asks the run to end.
void pause_for(std::chrono::milliseconds duration);

} // namespace fileclient
