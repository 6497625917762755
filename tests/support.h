// Test support: temporary served directories, the real server binary started on
// a loopback port with its output captured, and a minimal protocol client.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace test
{

// A connected pair of local stream sockets for the primitives and handlers
// under test; both ends that are still open close with it. The peer's
// receives give up after 5 s, so a test never hangs on a reply that does not
// come.
struct SocketPair {
    int server = -1; // the end the code under test uses
    int peer = -1;   // the end the test plays the client on
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    // Ends the peer's side, as a client that went away.
    void close_peer();
};

// Takes the lines of the protocol log (standard error) while it lives, and
// gives the log its descriptors back however the test ends. Lines for standard
// output still go there.
struct LogCapture {
    std::ostringstream text;
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string str() const
    {
        return text.str();
    }
};

// Runs `body` and returns what it wrote to the protocol log.
template <typename Body> std::string capture_log(Body body)
{
    const LogCapture log;
    body();
    return log.str();
}

// A fresh directory under /tmp; remove_tree deletes it with everything inside.
std::string make_temp_dir();
void remove_tree(const std::string& path);
void write_file(const std::string& path, std::string_view contents);
// Creates or resizes a file to `size` bytes without writing them (a hole).
bool make_sparse(const std::string& path, std::uint64_t size);
std::string read_file(const std::string& path);
// `count` bytes of every value, the same for the same `seed`.
std::string random_bytes(std::size_t count, unsigned seed);
// A string's bytes as the unsigned bytes hashes and checksums take.
const unsigned char* bytes_of(const std::string& text);

// Copies `binary` into `directory`, making both readable and searchable by
// everyone, and returns the copy's path: how a program run as the user nobody
// is reached from a build tree that may lie in a directory only root can enter.
std::string reachable_copy(const std::string& binary, const std::string& directory);

// One reply or request as it travels on the wire.
struct Message {
    std::uint8_t type = 0;
    std::string payload;
};

std::string encode(std::uint32_t length, std::uint8_t type, std::string_view payload);
std::string encode(std::uint8_t type, std::string_view payload); // length = payload + 1

// A running server binary. Its standard output and error go to files in `logs`.
struct Server {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string logs;        // directory holding stdout.txt and stderr.txt
    int status = -1;         // wait status once stopped
    std::string binary_copy; // directory of the copy an unprivileged server runs; removed once it ends
};

struct ServerOptions {
    std::string directory;                                // served directory (working directory)
    std::vector<std::pair<std::string, std::string>> env; // extra environment (HOST, PORT, ...)
    bool set_endpoint = true;                             // set HOST=127.0.0.1 and a free PORT
    std::optional<std::string> input;                     // standard input text; /dev/null if unset
    std::string binary;                                   // defaults to the built server
    // Run as the user nobody when started by root. The build tree may lie where
    // nobody cannot enter (a clone in a 0700 directory), so such a server runs a
    // copy of the binary from a directory of its own that everyone may read.
    bool unprivileged = false;
    std::vector<int> closed; // standard descriptors (0-2) it starts without
    // Started as a service manager starts a server whose socket it holds: this
    // descriptor becomes the server's descriptor 3 (-1: 3 is closed), and
    // LISTEN_PID (the server's pid) and LISTEN_FDS=1 say so; `env` may override
    // LISTEN_FDS.
    std::optional<int> passed_socket;
    // Resource limits it starts with: {resource, soft, hard} for setrlimit.
    std::vector<std::array<unsigned long, 3>> rlimits;
    // When set, a descriptor that becomes the server's standard error in place
    // of the log file (server_stderr is then empty): a SOCK_SEQPACKET socket,
    // say, which keeps each write a record of its own.
    int error_descriptor = -1;
};

// The uid and gid of the user nobody.
bool nobody_ids(uid_t& uid, gid_t& gid);

// In a child between fork and exec, after any change of user (which clears
// it): makes the kernel kill this process with SIGKILL when the thread that
// forked it ends, so that no server or client a test starts outlives the
// test process, however it ends (a failed assertion, ctest's time-out, a
// kill -9). `parent` is the test process's pid, read before fork: a child
// whose parent has already gone ends at once with status 125.
void die_with_parent(pid_t parent);

// A loopback port that is free at the time of the call.
std::uint16_t free_port();

// Starts the server. With set_endpoint, waits until it listens (at most 10 s);
// a server that ends first or does not listen in time fails the current test
// with its exit status and standard error.
Server start_server(const ServerOptions& options);
// How the server ended and what it wrote to standard error, for failure messages.
std::string exit_report(const Server& server);
// Waits for the server to end by itself (at most `timeout`); true if it did.
bool wait_exit(Server& server, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Sends SIGTERM and waits for the end; kills it if it does not end in 5 s.
// Returns true if it ended by itself after SIGTERM.
bool stop_server(Server& server);
bool is_listening(std::uint16_t port);
// Whether an IPv4 TCP socket on local port `port` is in `state`, as
// /proc/net/tcp writes it ("0A" LISTEN, "06" TIME_WAIT).
bool has_tcp_socket(std::uint16_t port, std::string_view state);

std::string server_stdout(const Server& server);
std::string server_stderr(const Server& server);
// Waits until `text` appears in the server's stdout (or stderr); true if it did.
bool wait_for_stdout(const Server& server, std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
bool wait_for_stderr(const Server& server, std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A client connection to 127.0.0.1:port with 5 s send and receive time-outs;
// -1 on failure.
int connect_to(std::uint16_t port);
bool send_all(int fd, std::string_view bytes);
// Reads exactly `count` bytes; nullopt on end of stream, error or time-out.
std::optional<std::string> read_exact(int fd, std::size_t count);
// Reads one message; nullopt if the stream ends or times out first.
std::optional<Message> read_message(int fd);
// Reads the header of a file reply and returns the size it announces; nullopt
// if the stream ends or times out first, or the reply is not of type 0.
std::optional<std::uint64_t> read_file_header(int fd);
// Requests as they travel on the wire.
std::string file_request(std::string_view name);
std::string list_request();
// Sends a file request for `name` and reads the one reply; nullopt if the
// stream ends or times out first.
std::optional<Message> fetch(int fd, std::string_view name);
// Sends a file request and reads only the reply's header: the size it
// announces, as read_file_header gives it.
std::optional<std::uint64_t> request_header(int fd, std::string_view name);
// Reads one reply and checks its type and payload; a list reply's names are
// compared sorted. Adds a test failure and returns false when it differs.
bool expect_reply(int fd, std::uint8_t type, std::string_view payload);
// Requests the file `name` and checks that the reply is the error `error`.
bool expect_refused(int fd, std::string_view name, std::string_view error);
// Sends a list request and checks that the reply lists exactly `names`, in
// that order.
bool expect_list(int fd, const std::vector<std::string>& names);
// Sends a list request and checks that a list comes back: the connection is
// still in step.
bool expect_in_step(int fd);
// Reads `count` bytes and throws them away, 64 KiB at a time; returns how many
// arrived before the end of the stream or a time-out. With `zeros` it also
// checks that every byte is zero (what a hole reads as) and stops at the first
// that is not.
std::uint64_t drain(int fd, std::uint64_t count, bool zeros = false);
// True when the peer has ended the connection: the end of the stream, or a
// reset (a server that closes with request bytes still unread sends one); false
// on a time-out (5 s) or when a byte arrives.
bool peer_closed(int fd);
// Closes a connection with a reset instead of an orderly end, as a client that
// crashed would.
void close_with_reset(int fd);
// Waits (at most 2.5 s) until the server sleeps in a blocking system call.
bool wait_until_sleeping(const Server& server);

// Those of `names` that are entries of `dir`, in the order the directory yields
// them, read independently of the code under test.
std::vector<std::string> in_directory_order(const std::string& dir, const std::vector<std::string>& names);

// The list payload for `names`, as the server encodes it.
std::string list_payload(const std::vector<std::string>& names);
// The names in a list payload; nullopt if it is malformed.
std::optional<std::vector<std::string>> parse_list(std::string_view payload);

// Occurrences of `needle` in `haystack`.
std::size_t count_of(std::string_view haystack, std::string_view needle);

} // namespace test
