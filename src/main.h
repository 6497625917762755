// The server process: the listening socket, the connection loop and the
// dispatch of each request to the handler for its type.
#pragma once

// What the server is started with (the endpoint and the environment's
// settings), read by run_server.
#include "settings.h"

#include <ostream>

#include <netinet/in.h>

// Reads one request from the connection and answers it. True to go on reading
// requests from the same connection, false to close it. The wait for the
// request's first byte is bounded by the connection's idle time-out alone; from
// that byte on, the rest of the request must arrive within the request time-out
// (set_request_timeout), or the receive that was waiting fails.
bool serve_request(int socket);

// Writes an address as dotted-quad:port, e.g. 127.0.0.1:5000.
std::ostream& operator<<(std::ostream& stream, const sockaddr_in& address);

// The whole server: `--help` or `--version` as the first argument that is one
// of them prints and returns 0; any other argument is refused with a "fatal: "
// line and 1, since the served directory is the working directory. Otherwise reads
// the settings, listens (on the socket a service manager passed, or on the
// endpoint asked for), writes "info: listening on ADDR:PORT" to the protocol log
// and serves connections until SIGTERM, in this process or in WORKERS worker
// processes. Returns 1 after a startup failure, 0 after SIGTERM.
int run_server(int argc, char** argv);
