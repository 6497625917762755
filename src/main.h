// The server process: the listening endpoint, the connection loop and the
// dispatch of each request to the handler for its type.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include <netinet/in.h>

// The endpoint to listen on, from HOST and PORT or, for a value the environment
// does not supply, from a prompt on standard output answered on standard input.
// A host that is not in dotted IPv4 notation gives 255.255.255.255. Empty when
// standard input ends before a port could be read ("fatal: no port given").
std::optional<sockaddr_in> ask_endpoint();

// The port a PORT value names: the value read as atoi reads it (leading space,
// an optional sign, decimal digits up to the first non-digit; 0 without
// digits), kept to its low 16 bits. Values of any length are taken modulo 2^16
// rather than overflowing.
std::uint16_t parse_port(const char* text);

// Reads one request from the connection and answers it. True to go on reading
// requests from the same connection, false to close it.
bool serve_request(int socket);

// How long, in seconds, the server waits for a client to send the next bytes
// it needs or to take the next bytes it sends, from IDLE_TIMEOUT: DEFAULT_IDLE_TIMEOUT when
// the variable is not set (`text` is null), 0 for no limit. Only decimal digits
// are accepted, at most MAX_IDLE_TIMEOUT; anything else (an empty text, a sign,
// blanks, a unit) is empty.
constexpr unsigned DEFAULT_IDLE_TIMEOUT = 60;
constexpr unsigned MAX_IDLE_TIMEOUT = 2147483647;
std::optional<unsigned> parse_idle_timeout(const char* text);

// Writes an address as dotted-quad:port, e.g. 127.0.0.1:5000.
std::ostream& operator<<(std::ostream& stream, const sockaddr_in& address);

// Starts listening and serves connections until SIGTERM. Returns 1 after a
// startup failure, 0 after SIGTERM.
int run_server();
