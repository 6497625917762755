// How the client's parts report what went wrong: each failing function writes
// its message once, records the kind of failure, and returns false; main turns
// the first recorded kind into the exit status.
#pragma once

#include <csignal>
#include <cstdio>
#include <string_view>

namespace fileclient
{

enum class Failure {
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
// failure path and removes its partial file.
inline volatile std::sig_atomic_t interrupted = 0;

// Writes "fileclient: <text>" on standard error (unless `text` is empty), keeps
// `kind` as the run's failure unless an earlier one is recorded, and returns
// false for the caller to pass up. Untrusted bytes in `text` (names and texts
// from the server) must have gone through printable_name.
inline bool fail(Failure& failure, Failure kind, std::string_view text)
{
    if (!text.empty()) {
        std::fprintf(stderr, "fileclient: %.*s\n", static_cast<int>(text.size()), text.data());
    }
    if (failure == Failure::NONE) {
        failure = kind;
    }
    return false;
}

} // namespace fileclient
