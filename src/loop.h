// The connection loop: one thread waits for readiness on the listening socket
// and on every connection its process serves (epoll), and moves each
// connection on (protocol.h) when it is ready or a deadline of its own comes,
// never waiting on any one of them.
#pragma once

#include "protocol.h"

// Serves connections accepted on `listening` until SIGTERM, at most `capacity`
// at once: while the process holds that many, the listener is left alone and
// further clients wait in its backlog, or are taken by another process on the
// same listener; one that ends makes room for the next. With a capacity of 1
// connections are served one after another. With a capacity above 1 every line
// about a connection starts with its address ("127.0.0.1:40000 "). Each
// connection is logged as "info: start serving ADDR" and "info: done serving
// ADDR". A failed accept is logged at most once a second ("error:
// accept()=N") and, unless it says nothing about the next (interrupted, or a
// client that gave up while queued), the listener rests from 100 ms, doubling
// up to 1 s while the failures go on; a listener found ready whose client
// another process took first (EAGAIN) is no failure. SIGTERM ends every
// connection at once, each as a wait interrupted (EINTR), and returns 0; 1 when
// the loop cannot be set up ("fatal: epoll_create1()=N", "fatal: fcntl()=N").
// The listener is put in non-blocking mode, as several processes may be told
// of one client.
int serve_connections(int listening, unsigned capacity, const Serving& serving);

// Serves the one connection `connection` (see start_connection) with the same
// code until it ends, waiting with poll, and leaves its socket open for the
// caller; lines carry no prefix. What the fuzzer and the tests of the handlers
// drive.
void serve_alone(Connection& connection, const Serving& serving);
