// The process's life: its standard descriptors and streams, SIGTERM and the
// two sockets its handler closes, and the supervisor that runs several worker
// processes on one listening socket.
#pragma once

#include <csignal>

// How SIGTERM and the main flow share the two sockets. The handler, which may
// run between any two steps of the main flow, closes whatever `listener` and
// `client` hold and sets `terminating`; the system call the main flow is blocked
// in then fails (its descriptor is gone, or it is interrupted, as the handler is
// installed without SA_RESTART), and the loops end on the flag. For every
// descriptor to be closed exactly once, the main flow puts a connection into
// `client` and takes it out again only with SIGTERM blocked, checking
// `terminating` in the same window (block_terminate), and after SIGTERM it closes
// nothing the handler could have closed. Three places close a connection: the
// handler; the end of serve_connection, unless the handler came first; and the
// accept loop, for a connection accepted just after SIGTERM, which the handler
// never saw. Written only by the main flow, read by the handler.
extern volatile std::sig_atomic_t listener;
extern volatile std::sig_atomic_t client;
extern volatile std::sig_atomic_t terminating;

// The SIGTERM handler: closes `listener` and `client` and sets `terminating`.
void on_terminate(int signal);

// Installs on_terminate for SIGTERM, without SA_RESTART. False when sigaction fails.
bool install_terminate_handler();

// Blocks (true) or unblocks (false) SIGTERM for the main flow.
void block_terminate(bool block);

// Descriptors 0, 1 and 2 that are closed at startup are opened on /dev/null,
// before anything else is opened, so that no socket takes their numbers and no
// log line can reach a client. False after "fatal: open()=N".
bool open_standard_streams();

// Standard output and standard error reach a pipe or a file line by line, as a
// service manager reading them expects: each line leaves in one write, so lines
// that several processes write to one stream never mix. Prompts are flushed
// explicitly.
void set_line_buffering();

// Serves with `count` worker processes (2 or more), each running `serve` on the
// listening socket this process holds, and supervises them until SIGTERM:
// - every line a worker writes to standard output or error begins with its
//   process id in brackets ("[1234] info: start serving ...");
// - a worker that ends is reported on standard error ("error: worker 1234
//   ended with status N" or "... was killed by signal N") and replaced, but no
//   sooner than one second after it was started, so a worker that dies at once
//   costs a process start a second rather than a spinning supervisor;
// - a fork that fails ("error: fork()=N; R of C workers running, the next
//   start in S s") stops all starts for S seconds, 1 doubling up to 64 while
//   the failures go on, so a process limit costs a log line per back-off and
//   the workers already running keep serving;
// - SIGTERM is passed on to every worker; once all have ended the listener is
//   closed and 0 returned. A worker is sent SIGTERM by the system should the
//   supervisor end by any other way, so none outlives it.
// Returns 0 in the supervisor; a worker ends the process with serve's result.
int supervise_workers(unsigned count, int (*serve)());
