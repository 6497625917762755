// TLS over a session's connection: the handshake, the verification of the
// server's certificate and name, an optional client certificate, and the
// reads and writes of the protected bytes. transport.* calls tls_read and
// tls_write once a session has a TLS connection, and waits on the socket when
// they ask it to; nothing else reads or writes through TLS.
#pragma once

#include "transport.h"

#include <cstddef>
#include <string>

namespace fileclient
{

struct TlsOptions {
    bool enabled = false;
    std::string ca_file;     // trusted issuers; empty: the system's trust store
    std::string server_name; // the name the certificate must carry; empty: the host
    std::string cert_file;   // a client certificate (chain), PEM; empty: none
    std::string key_file;    // its private key, PEM; empty: in cert_file
    bool insecure = false;   // no verification at all, said on standard error
};

// Starts TLS 1.2 or later (1.3 preferred) on the connected `session` and
// verifies the server against `host` (a name or an IPv4 address) unless
// options.server_name names it. A handshake or verification failure is
// recorded as Failure::TLS with its reason; there is no fallback to plain.
bool start_tls(Session& session, const TlsOptions& options, const std::string& host);

// Sends close_notify when it can without waiting, and frees the connection.
void end_tls(Session& session);

// What a read or write through TLS came to.
enum class TlsIo {
    DONE,       // `done` bytes moved; for a read 0 means the server closed
    WAIT_READ,  // the socket must become readable first
    WAIT_WRITE, // the socket must become writable first
    FAILED,     // recorded with broken()
};

TlsIo tls_read(Session& session, void* buffer, std::size_t count, std::size_t& done);
TlsIo tls_write(Session& session, const void* data, std::size_t count, std::size_t& done);

} // namespace fileclient
