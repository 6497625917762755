// TLS over a connected socket: the context a run builds once (trust store,
// client certificate, checks), the handshake, the verification of the
// server's certificate and name, and the reads and writes of the protected
// bytes. It never waits: a call that cannot go on says which way the socket
// must become ready, and the caller (transport.*) waits and calls again.
#pragma once

#include "failure.h"

#include <cstddef>
#include <memory>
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

// What every connection of a run shares: TLS 1.2 or later, the trusted
// issuers, the client certificate. Owned through TlsContextHandle.
struct TlsContext;
struct TlsContextFree {
    void operator()(TlsContext* context) const noexcept;
};
using TlsContextHandle = std::unique_ptr<TlsContext, TlsContextFree>;

// Builds the context for `options` once for the run. A file that cannot be
// used (a --cacert file missing, a directory, empty or holding no certificate;
// a client certificate or key that does not load) is a failure whose text,
// naming the file and what is wrong with it, goes into `error`.
bool make_tls_context(const TlsOptions& options, TlsContextHandle& handle, std::string& error);

// One TLS connection over a socket. Owned through TlsHandle; freeing it does
// not close the socket.
struct TlsConnection;
struct TlsConnectionFree {
    void operator()(TlsConnection* tls) const noexcept;
};
using TlsHandle = std::unique_ptr<TlsConnection, TlsConnectionFree>;

// Sets up TLS on the connected `socket` for `host` (a name or an IPv4
// address; the options' server name when given), sending the name (SNI) and
// checking it against the certificate's subjectAltName only: a name in the
// subject's CN alone is not accepted. False with the reason in `error`.
bool tls_attach(const TlsContext& context, int socket, const std::string& host, TlsHandle& handle,
                std::string& error);

// What a TLS call came to.
enum class TlsIo {
    DONE,       // the handshake is complete, or `done` bytes moved (for a read 0: the server closed)
    WAIT_READ,  // the socket must become readable first
    WAIT_WRITE, // the socket must become writable first
    FAILED,     // tls_fault says why
};

TlsIo tls_handshake(TlsConnection& tls);
TlsIo tls_read(TlsConnection& tls, void* buffer, std::size_t count, std::size_t& done);
TlsIo tls_write(TlsConnection& tls, const void* data, std::size_t count, std::size_t& done);

// Why the last call FAILED: a TLS failure (the handshake or the certificate
// refused, TLS itself broken) or a network one (the connection closed or
// failed under TLS), and whether it was in the handshake.
struct TlsFault {
    Failure kind = Failure::TLS;
    bool handshake = false;
    std::string reason;
};
const TlsFault& tls_fault(const TlsConnection& tls);

// Sends close_notify when the handshake is complete and it can go at once;
// the reply is not awaited.
void tls_close_notify(TlsConnection& tls);

} // namespace fileclient
