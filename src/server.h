// The server process's start: the settings, the listening socket, and the
// hand-over to the connection loop (loop.h), in this process or in workers.
#pragma once

// What the server is started with (the endpoint and the environment's
// settings), read by run_server.
#include "settings.h"

// The whole server: `--help` or `--version` as the first argument that is one
// of them prints and returns 0; any other argument is refused with a "fatal: "
// line and 1, since the served directory is the working directory. Otherwise reads
// the settings, listens (on the socket a service manager passed, or on the
// endpoint asked for), writes "info: listening on ADDR:PORT" to the protocol log
// and serves connections until SIGTERM, in this process or in WORKERS worker
// processes, each serving up to CONNECTIONS at once. Returns 1 after a startup failure, 0 after SIGTERM.
int run_server(int argc, char** argv);
