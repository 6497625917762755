// What the server is started with: the listening endpoint, from HOST and PORT
// or the console, and the settings read from the environment (IDLE_TIMEOUT,
// REQUEST_TIMEOUT, WORKERS, CONNECTIONS, TRANSFER_LOG, EXTENSIONS, and LISTEN_PID/LISTEN_FDS of a service
// manager that passes the listening socket). Every value is read here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>

#include <netinet/in.h>

// The endpoint to listen on, from HOST and PORT or, for a value the environment
// does not supply, from a prompt on standard output answered on standard input.
// A host that is not in dotted IPv4 notation gives 255.255.255.255. Empty when
// standard input ends before a port could be read ("fatal: no port given").
std::optional<sockaddr_storage> ask_endpoint();

// The port a PORT value names: the value read as atoi reads it (leading space,
// an optional sign, decimal digits up to the first non-digit; 0 without
// digits), kept to its low 16 bits. Values of any length are taken modulo 2^16
// rather than overflowing.
std::uint16_t parse_port(const char* text);

// How long, in seconds, the server waits for a client to send the next bytes
// it needs or to take the next bytes it sends, from IDLE_TIMEOUT: DEFAULT_IDLE_TIMEOUT when
// the variable is not set (`text` is null), 0 for no limit. Only decimal digits
// are accepted, at most MAX_IDLE_TIMEOUT; anything else (an empty text, a sign,
// blanks, a unit) is empty.
constexpr unsigned DEFAULT_IDLE_TIMEOUT = 60;
constexpr unsigned MAX_IDLE_TIMEOUT = 2147483647;
std::optional<unsigned> parse_idle_timeout(const char* text);

// How long, in seconds, a request may take from its first byte to its last,
// from REQUEST_TIMEOUT: DEFAULT_REQUEST_TIMEOUT when unset, 0 for no limit,
// otherwise read by the rules of parse_idle_timeout.
constexpr unsigned DEFAULT_REQUEST_TIMEOUT = 10;
std::optional<unsigned> parse_request_timeout(const char* text);

// How many processes serve connections, from WORKERS: 1 when unset, otherwise
// decimal digits naming 1 to MAX_WORKERS; anything else is empty.
constexpr unsigned MAX_WORKERS = 256;
std::optional<unsigned> parse_workers(const char* text);

// How many connections each process serves at once, from CONNECTIONS: 1 when
// unset (one after another), otherwise decimal digits naming 1 to
// MAX_CONNECTIONS; anything else is empty.
constexpr unsigned MAX_CONNECTIONS = 65536;
std::optional<unsigned> parse_connections(const char* text);

// Whether each request adds a line to the protocol log, from TRANSFER_LOG:
// false when unset, true for "1"; anything else is empty.
std::optional<bool> parse_transfer_log(const char* text);

// Whether the protocol's extensions are spoken (extensions.h), from
// EXTENSIONS: false when unset or "0", true for "1"; anything else is empty.
std::optional<bool> parse_extensions(const char* text);

// The settings from the environment, all checked before anything is opened.
struct Settings {
    unsigned idle_timeout = DEFAULT_IDLE_TIMEOUT;
    unsigned request_timeout = DEFAULT_REQUEST_TIMEOUT;
    unsigned workers = 1;
    unsigned connections = 1;
    bool transfer_log = false;
    bool extensions = false;
    // A service manager passed the listening socket as descriptor
    // PASSED_LISTENER (LISTEN_PID names this process, LISTEN_FDS is 1); it is
    // served and no endpoint is asked for.
    bool socket_passed = false;
};

constexpr int PASSED_LISTENER = 3;

// Reads the settings. Empty after writing a "fatal: " line that names the
// variable at fault. The variables of a passed socket are removed from the
// environment once read, as no other process is meant to take them.
std::optional<Settings> read_settings();
