// The process's life: its standard descriptors and streams, SIGTERM and the
// listening socket its handler closes, and the supervisor that runs several
// worker processes on one listening socket.
#pragma once

#include <csignal>

// How SIGTERM reaches the main flow. The handler closes whatever `listener`
// holds and sets `terminating`; it runs only where the main flow lets it: the
// connection loop keeps SIGTERM blocked except while it waits for readiness,
// which the signal then ends, and closes every connection itself. After
// SIGTERM the main flow closes nothing the handler could have closed. Written
// only by the main flow, read by the handler.
extern volatile std::sig_atomic_t listener;
extern volatile std::sig_atomic_t terminating;

// The SIGTERM handler: closes `listener` and sets `terminating`.
void on_terminate(int signal);

// Installs on_terminate for SIGTERM, without SA_RESTART. False when sigaction fails.
bool install_terminate_handler();

// Blocks (true) or unblocks (false) SIGTERM for the main flow.
void block_terminate(bool block);

// Whether SIGTERM has come: handled, or waiting while it is blocked.
bool terminate_requested();

// Descriptors 0, 1 and 2 that are closed at startup are opened on /dev/null,
// before anything else is opened, so that no socket takes their numbers and no
// log line can reach a client. False after "fatal: open()=N".
bool open_standard_streams();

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
