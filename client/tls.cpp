#include "tls.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileclient
{

struct TlsContext {
    SSL_CTX* context = nullptr;
    BIO_METHOD* method = nullptr; // the socket BIO every connection uses
    std::string server_name;      // the name to expect instead of the host, when set
    bool insecure = false;
    std::string trusted = "the system's trust store";
};

struct TlsConnection {
    int socket = -1;
    SSL* ssl = nullptr;
    const TlsContext* context = nullptr;
    bool closed = false;         // the server closed its end (recv returned 0)
    int error = 0;               // errno of the last failed send or recv
    bool asked_for_cert = false; // the server asked for a client certificate we do not have
    std::string name;            // what the server's certificate must name
    std::string rejected_until;  // the end of validity of the certificate refused, as text
    TlsFault fault;              // why the last call failed
};

namespace
{

// The bytes taken off the socket at once when reading ahead.
constexpr std::size_t READ_BUFFER = std::size_t{64} * 1024;

TlsConnection& connection_of(BIO* bio)
{
    return *static_cast<TlsConnection*>(BIO_get_data(bio));
}

// The library's own socket BIO writes with write(), which raises SIGPIPE when
// the server has gone away. These send and receive as the plain connection
// does: with MSG_NOSIGNAL, so that a closed connection is an error and
// SIGPIPE stays for standard output, and without blocking.
int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written)
{
    TlsConnection& tls = connection_of(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t sent = send(tls.socket, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
        tls.error = errno;
        if (errno == EAGAIN || errno == EINTR) {
            BIO_set_retry_write(bio);
        }
        return 0;
    }
    *written = static_cast<std::size_t>(sent);
    return 1;
}

int bio_read(BIO* bio, char* buffer, std::size_t size, std::size_t* got)
{
    TlsConnection& tls = connection_of(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t received = recv(tls.socket, buffer, size, 0);
    if (received < 0) {
        tls.error = errno;
        if (errno == EAGAIN || errno == EINTR) {
            BIO_set_retry_read(bio);
        }
        return 0;
    }
    if (received == 0) {
        tls.closed = true;
        return 0;
    }
    *got = static_cast<std::size_t>(received);
    return 1;
}

long bio_control(BIO* bio, int command, long /*number*/, void* /*pointer*/)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return connection_of(bio).closed ? 1 : 0;
    default:
        return 0;
    }
}

// Never asks for a pass phrase on the terminal: an encrypted key fails to load.
int no_pass_phrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*data*/)
{
    return 0;
}

// Called during the handshake when the server asks for a client certificate
// and none was given; noted, so that a refusal can say what was missing.
int no_client_certificate(SSL* ssl, X509** /*certificate*/, EVP_PKEY** /*key*/)
{
    auto* tls = static_cast<TlsConnection*>(SSL_get_app_data(ssl));
    tls->asked_for_cert = true;
    return 0;
}

// The library's text for its latest error, or `fallback`.
std::string library_error(const char* fallback)
{
    const unsigned long error = ERR_peek_last_error();
    const char* text = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return text != nullptr ? text : fallback;
}

// `what`, and the library's reason for its latest error.
bool setup_error(std::string& error, const std::string& what)
{
    error = what + ": " + library_error("unknown error");
    ERR_clear_error();
    return false;
}

// What is wrong with the file `path` that must hold PEM text, as far as the
// file system tells: it is missing or unreadable, a directory, or empty.
// Empty when nothing is.
std::string file_problem(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::strerror(errno);
    }
    struct stat status {
    };
    const bool known = fstat(fd, &status) == 0;
    close(fd);
    if (known && S_ISDIR(status.st_mode)) {
        return "it is a directory, not a file";
    }
    if (known && S_ISREG(status.st_mode) && status.st_size == 0) {
        return "the file is empty";
    }
    return "";
}

// Keeps, of the first certificate of the server's chain that fails
// verification, when it stops being valid, so that "expired" can say when.
int note_rejected(int valid, X509_STORE_CTX* store)
{
    if (valid == 1) {
        return valid;
    }
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* tls = ssl != nullptr ? static_cast<TlsConnection*>(SSL_get_app_data(ssl)) : nullptr;
    const X509* certificate = X509_STORE_CTX_get_current_cert(store);
    std::tm when{};
    if (tls != nullptr && tls->rejected_until.empty() && certificate != nullptr &&
        ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when) == 1) {
        std::array<char, 32> text{};
        std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M UTC", &when);
        tls->rejected_until = text.data();
    }
    return valid;
}

// Why the server's certificate was not accepted.
std::string certificate_reason(const TlsConnection& tls, long result)
{
    switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "unknown issuer: the server's certificate is not signed by a CA in " + tls.context->trusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "name mismatch: the server's certificate is not for '" + tls.name +
               "' in its subjectAltName (--servername names the name to expect)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "expired: the server's certificate" +
               (tls.rejected_until.empty() ? "" : " was valid until " + tls.rejected_until);
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "not yet valid: the server's certificate";
    default:
        return std::string("the server's certificate: ") + X509_verify_cert_error_string(result);
    }
}

// Why a handshake, read or write failed with SSL_ERROR_SSL.
std::string protocol_reason(const TlsConnection& tls)
{
    const long result = SSL_get_verify_result(tls.ssl);
    if (result != X509_V_OK) {
        return certificate_reason(tls, result);
    }
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(error)) {
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            return "no client certificate: the server requires one (--cert and --key)";
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
            if (tls.asked_for_cert) {
                return "no client certificate: the server requires one (--cert and --key)";
            }
            break;
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
            return "the server does not trust the client certificate (unknown issuer)";
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
            return "the server refused the client certificate (" + library_error("bad certificate") + ")";
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
            return "the server does not speak TLS on this port (a plain fileserver port is used without "
                   "--tls)";
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return "the server closed the connection in the handshake";
        default:
            break;
        }
    }
    return library_error("handshake failure");
}

// Notes in `tls.fault` why an SSL call that returned `status` failed.
void note_fault(TlsConnection& tls, int status)
{
    const int kind = SSL_get_error(tls.ssl, status);
    TlsFault& fault = tls.fault;
    fault.handshake = SSL_is_init_finished(tls.ssl) == 0;
    fault.kind = Failure::TLS;
    if (kind == SSL_ERROR_SSL) {
        fault.reason = protocol_reason(tls);
    } else if (fault.handshake && (tls.closed || kind == SSL_ERROR_ZERO_RETURN || tls.error == ECONNRESET)) {
        // A plain fileserver reads the handshake's first bytes as a length
        // far too large and closes the connection at once.
        fault.reason = tls.asked_for_cert ? "no client certificate: the server asked for one and closed the "
                                            "connection (--cert and --key)"
                                          : "the server closed the connection in the handshake: it does not "
                                            "speak TLS on this port, or refused this client";
    } else if (tls.closed || kind == SSL_ERROR_ZERO_RETURN) {
        fault.reason = "the server closed the connection";
        fault.kind = Failure::NETWORK;
    } else {
        fault.reason = std::strerror(tls.error != 0 ? tls.error : EIO);
        fault.kind = Failure::NETWORK;
    }
    ERR_clear_error();
}

// What SSL_get_error says about a call that did not complete: wait, or fail.
TlsIo outcome(TlsConnection& tls, int status)
{
    switch (SSL_get_error(tls.ssl, status)) {
    case SSL_ERROR_WANT_READ:
        return TlsIo::WAIT_READ;
    case SSL_ERROR_WANT_WRITE:
        return TlsIo::WAIT_WRITE;
    default:
        note_fault(tls, status);
        return TlsIo::FAILED;
    }
}

// Loads the CA certificates of --cacert, saying what is wrong with the file
// when that fails.
bool load_trusted(SSL_CTX* context, const std::string& path, std::string& error)
{
    const std::string what = "cannot use the CA certificates in " + path + " (--cacert): ";
    if (const std::string problem = file_problem(path); !problem.empty()) {
        error = what + problem;
        return false;
    }
    if (SSL_CTX_load_verify_locations(context, path.c_str(), nullptr) == 1) {
        return true;
    }
    const unsigned long last = ERR_peek_last_error();
    error = what + (ERR_GET_REASON(last) == X509_R_NO_CERTIFICATE_OR_CRL_FOUND
                        ? std::string("it holds no PEM certificate")
                        : library_error("unknown error"));
    ERR_clear_error();
    return false;
}

// The client certificate and its key, with what is wrong with either file.
bool load_client_certificate(SSL_CTX* context, const TlsOptions& options, std::string& error)
{
    const std::string& key = options.key_file.empty() ? options.cert_file : options.key_file;
    for (const auto& [path, what] : {std::pair{&options.cert_file, "the client certificate in "},
                                     std::pair{&key, "the private key in "}}) {
        if (const std::string problem = file_problem(*path); !problem.empty()) {
            error = "cannot use " + std::string(what) + *path + ": " + problem;
            return false;
        }
    }
    if (SSL_CTX_use_certificate_chain_file(context, options.cert_file.c_str()) != 1) {
        return setup_error(error, "cannot use the client certificate in " + options.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        return setup_error(error, "cannot use the private key in " + key);
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        return setup_error(error, "the key in " + key + " does not belong to the client certificate");
    }
    return true;
}

} // namespace

void TlsContextFree::operator()(TlsContext* context) const noexcept
{
    SSL_CTX_free(context->context);
    BIO_meth_free(context->method);
    delete context;
}

void TlsConnectionFree::operator()(TlsConnection* tls) const noexcept
{
    SSL_free(tls->ssl); // frees the BIO too
    ERR_clear_error();
    delete tls;
}

bool make_tls_context(const TlsOptions& options, TlsContextHandle& handle, std::string& error)
{
    handle.reset(new TlsContext);
    TlsContext& tls = *handle;
    tls.server_name = options.server_name;
    tls.insecure = options.insecure;
    tls.context = SSL_CTX_new(TLS_client_method());
    tls.method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fileclient socket");
    if (tls.context == nullptr || tls.method == nullptr ||
        BIO_meth_set_write_ex(tls.method, bio_write) != 1 ||
        BIO_meth_set_read_ex(tls.method, bio_read) != 1 || BIO_meth_set_ctrl(tls.method, bio_control) != 1) {
        return setup_error(error, "cannot set up TLS");
    }
    SSL_CTX* context = tls.context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Every reply is framed by its length, so a connection cut without
    // close_notify shows as a reply cut short, and is reported as such.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // Records are read ahead in large pieces: about one recv for every few
    // records instead of two for each (SSL_CTX_set_read_ahead, without the
    // macro's cast).
    SSL_CTX_ctrl(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    SSL_CTX_set_default_read_buffer_len(context, READ_BUFFER);
    SSL_CTX_set_default_passwd_cb(context, no_pass_phrase);
    if (!options.ca_file.empty()) {
        tls.trusted = options.ca_file;
        if (!load_trusted(context, options.ca_file, error)) {
            return false;
        }
    } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
        return setup_error(error, "cannot use the system's trust store");
    }
    SSL_CTX_set_verify(context, options.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, note_rejected);
    if (options.cert_file.empty()) {
        SSL_CTX_set_client_cert_cb(context, no_client_certificate);
        return true;
    }
    return load_client_certificate(context, options, error);
}

bool tls_attach(const TlsContext& context, int socket, const std::string& host, TlsHandle& handle,
                std::string& error)
{
    handle.reset(new TlsConnection);
    TlsConnection& tls = *handle;
    tls.socket = socket;
    tls.context = &context;
    tls.name = context.server_name.empty() ? host : context.server_name;
    if (context.insecure) {
        say("warning: --insecure: the server's certificate and name are not checked; anyone on the way can "
            "read and change what is sent");
    }
    tls.ssl = SSL_new(context.context);
    BIO* bio = tls.ssl != nullptr ? BIO_new(context.method) : nullptr;
    if (bio == nullptr) {
        return setup_error(error, "cannot set up TLS");
    }
    BIO_set_data(bio, &tls);
    BIO_set_init(bio, 1);
    SSL_set_bio(tls.ssl, bio, bio);
    SSL_set_app_data(tls.ssl, &tls);
    // An address is checked against the certificate's IP addresses and sent no
    // server name; a name is sent (SNI) and checked against its DNS names.
    in6_addr address{};
    const bool by_address = inet_pton(AF_INET, tls.name.c_str(), &address) == 1 ||
                            inet_pton(AF_INET6, tls.name.c_str(), &address) == 1;
    // SSL_set_tlsext_host_name, without the macro's cast.
    if (!by_address &&
        SSL_ctrl(tls.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, tls.name.data()) != 1) {
        return setup_error(error, "cannot send the server name '" + tls.name + "'");
    }
    if (!context.insecure) {
        const int set = by_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.ssl), tls.name.c_str())
                                   : SSL_set1_host(tls.ssl, tls.name.c_str());
        if (set != 1) {
            return setup_error(error, "cannot check the server's name '" + tls.name + "'");
        }
        // The subjectAltName alone names the server, as browsers and curl
        // require: a certificate whose name is only in its subject's CN is
        // not taken for that name.
        SSL_set_hostflags(tls.ssl,
                          X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    }
    return true;
}

TlsIo tls_handshake(TlsConnection& tls)
{
    ERR_clear_error();
    const int status = SSL_connect(tls.ssl);
    return status == 1 ? TlsIo::DONE : outcome(tls, status);
}

void tls_close_notify(TlsConnection& tls)
{
    if (tls.ssl != nullptr && SSL_is_init_finished(tls.ssl) == 1) {
        SSL_shutdown(tls.ssl); // close_notify if it can go at once; the reply is not awaited
    }
    ERR_clear_error();
}

const TlsFault& tls_fault(const TlsConnection& tls)
{
    return tls.fault;
}

TlsIo tls_read(TlsConnection& tls, void* buffer, std::size_t count, std::size_t& done)
{
    ERR_clear_error();
    done = 0;
    if (SSL_read_ex(tls.ssl, buffer, count, &done) == 1) {
        return TlsIo::DONE;
    }
    if (SSL_get_error(tls.ssl, 0) == SSL_ERROR_ZERO_RETURN) {
        return TlsIo::DONE; // close_notify: the server closed its end
    }
    return outcome(tls, 0);
}

TlsIo tls_write(TlsConnection& tls, const void* data, std::size_t count, std::size_t& done)
{
    ERR_clear_error();
    done = 0;
    if (SSL_write_ex(tls.ssl, data, count, &done) == 1) {
        return TlsIo::DONE;
    }
    return outcome(tls, 0);
}

} // namespace fileclient
