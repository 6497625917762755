// The connection side of the server: the exact-count transfer primitives, error
// replies, and the handling of messages of a type the server does not serve.
// Nothing else touches a connection, apart from accepting and closing it.
#pragma once

#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

// Socket helpers under the names the server's code uses for them.
constexpr int INVALID_SOCKET = -1;
int closesocket(int socket);
int WSAGetLastError();

// Receives exactly `count` bytes into `buffer`. Returns true once all have
// arrived. Returns false when the peer closes the stream first ("warning:
// recv()=0") or the receive fails ("error: recv()=<errno>"), both reported on
// standard output; the buffer is then partly filled. A count of 0 returns true
// without a system call. An interrupted call is a failure, never retried.
// While a request deadline runs (start_request_deadline), a receive that would
// wait past it fails at the deadline as "error: recv()=110" (ETIMEDOUT).
bool receive_some(int socket, void* buffer, std::size_t count);

// Receives what has arrived of the `count` bytes, at least one: the number
// received, or 0 after a failure reported as by receive_some (and for a count
// of 0). How a request's first bytes are read: the time it takes to arrive is
// not the request's own.
std::size_t receive_first(int socket, void* buffer, std::size_t count);

// The time a request may take from its first byte to its last, in seconds; 0
// (the setting at start) for no limit. Set once, before serving.
void set_request_timeout(unsigned seconds);

// A request's first byte has arrived: from now on, until
// clear_request_deadline, receive_some waits no later than the request time-out
// from now. Sends are never bounded by it, so a long reply is never cut.
void start_request_deadline();

// Between requests: receive_some waits as the connection's idle time-out alone
// allows.
void clear_request_deadline();

// Sends exactly `count` bytes from `data`, with the same contract as
// receive_some ("warning: send()=0", "error: send()=<errno>"). The bytes are
// handed over without blocking; while the system holds all it can take, the
// call waits for the peer with poll. The idle limit is the connection's send
// time-out (SO_SNDTIMEO, which the connection loop sets from IDLE_TIMEOUT; 0
// for none), counted from the peer's last progress, not from the system's
// wake-ups: every PROGRESS_CHECK_MS the bytes still queued on the connection
// are counted, and any byte the peer took since moves the deadline. A peer that
// has taken nothing for the limit fails the send with EAGAIN ("error:
// send()=11") at most PROGRESS_CHECK_MS later; one that keeps taking bytes,
// however slowly and however large the system's send buffer has grown, never
// does. A send interrupted by a signal fails at once (EINTR), and so does one
// on a descriptor closed meanwhile (EBADF).
constexpr long long PROGRESS_CHECK_MS = 500;
bool send_some(int socket, const void* data, std::size_t count);

// Ends a reply all of whose bytes send_some has handed to the system: whatever
// the system still holds back, to join it with later data, leaves at once.
// Replies are written in small parts, and without this push the last parts wait
// for the client's delayed acknowledgement of the first (about 40 ms), so a
// client sending one request after another on a connection would get some 25
// replies a second. Within a reply small sends are still coalesced, so a file
// leaves in full-size segments. Called once after every complete reply.
//
// Best effort and silent: on a socket that is not TCP (a socket pair) there is
// nothing to push, and a connection that has failed is reported by the next
// receive or send. Either way every byte of the reply is already with the
// system and the stream is in step, so the reply still counts as sent.
void end_reply(int socket);

// Sends the header of a reply, the length field and the type byte, in one send.
// True when both went out.
bool send_header(int socket, std::uint32_t length, Type type);

// Sends a whole reply whose payload is in memory, `pieces` back to back: the
// header (length = their total size + 1, which the caller keeps within the
// length field), the pieces, then the push (end_reply). Every reply the server
// sends goes out this way, or, for a file, as send_header, send_some for each
// piece of the file as it is read, and end_reply. True when every byte went out; `reached` is then the
// reply's size, and after a failure (already reported by send_some) the number of the reply's bytes that went
// out before it, so a caller can tell which part failed.
bool send_reply(int socket, Type type, const std::vector<std::string_view>& pieces, std::uint64_t& reached);

// Sends one error message carrying `text`, and ends the reply. True when the
// whole message went out; a failing send has already reported itself.
bool send_error(int socket, std::string_view text);

// Reads the rest of a message whose type the server does not serve and records
// it in the protocol log with a hex dump of its payload. No reply is sent.
// `length` is the whole length field (1 to MAX_MESSAGE_LENGTH). True when the
// message was read off the connection in full.
bool process_unexpected_message(int socket, std::uint32_t length, Type type);

// Writes `count` bytes as lowercase hex, two digits a byte, 16 bytes a line, no
// separators and no newline after the last byte. Leaves the stream in decimal.
void hex_dump(std::ostream& stream, const std::uint8_t* data, std::size_t count);
