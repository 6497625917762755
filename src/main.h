// The server process: the listening endpoint, the connection loop and the
// dispatch of each request to the handler for its type.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>

#include <netinet/in.h>

// The listening socket and the connection being served; INVALID_SOCKET when
// there is none. Written only by the main flow, read by on_terminate.
extern volatile std::sig_atomic_t listener;
extern volatile std::sig_atomic_t client;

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

// The SIGTERM handler: closes the listening socket and the current connection,
// and asks the connection loop to end.
void on_terminate(int signal);

// Writes an address as dotted-quad:port, e.g. 127.0.0.1:5000.
std::ostream& operator<<(std::ostream& stream, const sockaddr_in& address);

// Starts listening and serves connections until SIGTERM. Returns 1 after a
// startup failure, 0 after SIGTERM.
int run_server();
