// How the client's parts report what went wrong: each failing function writes
// its message once (standard_error.h), records the kind of failure, and
// returns false; main turns the first recorded kind into the exit status.
#pragma once

#include "interruption.h"
#include "standard_error.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

} // namespace fileclient
