// Support for the client's tests: fileclient run as a program with its
// output, status and I/O counts captured, pseudo-terminals, and scripted
// servers for the replies a real server does not give on demand.
#pragma once

#include "extensions.h"
#include "support.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace test
{

// Exit statuses as fileclient --help documents them.
constexpr int USAGE = 2;
constexpr int LOCAL = 3;
constexpr int NETWORK = 4;
constexpr int SERVER = 5;
constexpr int PROTOCOL = 6;

struct ClientRun {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::string io; // its /proc/PID/io as it ended: what it read and wrote itself
};

using Env = std::vector<std::pair<std::string, std::string>>;

// How run_client starts fileclient.
struct RunOptions {
    Env env{};                   // HOST and PORT come only from here
    int stdout_fd = -1;          // standard output when given (a terminal, say)
    int stderr_fd = -1;          // likewise for standard error
    std::string binary{};        // a copy nobody can reach, for `unprivileged`
    bool unprivileged = false;   // as the user nobody when the tests run as root
    rlim_t file_size_limit = 0;  // ulimit -f in bytes, when not 0
    rlim_t address_limit = 0;    // ulimit -v in bytes, when not 0
    bool ignore_sigpipe = false; // a write to a pipe without reader then fails with EPIPE
    // The 20 s limit counts from the client's last progress, not from its
    // start: the last byte it read or wrote (its /proc/PID/io) or processor
    // time it used. For a run whose length is its bytes or its work, which a
    // loaded machine may take long over without stalling; one that waits
    // for nothing still ends within the limit.
    bool limit_stalls_only = false;
};

// Runs fileclient with `args` in `cwd`. Killed after 20 s (without progress,
// with `limit_stalls_only`), which fails the test.
ClientRun run_client(const std::vector<std::string>& args, const std::string& cwd,
                     const RunOptions& options = {});

// A count from a /proc/PID/io text, such as "wchar"; -1 when missing.
long long io_count(const std::string& io, const std::string& field);

// A pseudo-terminal: the client gets `terminal`, the test reads `screen`.
struct Terminal {
    int screen = -1;
    int terminal = -1;
};

Terminal open_terminal();

// Closes the client's side and returns what reached the screen.
std::string close_terminal(Terminal& pair);

std::vector<std::string> entries(const std::string& directory);

// Bytes of every value, zeros included, in an order no simple bug reproduces.
std::string binary_contents(std::size_t size);

// What arrives on the non-blocking descriptor `fd` until its writer has sent
// something and closed it, or 10 s have passed.
std::string read_until_closed(int fd);

// Runs fileclient with its standard output into a pipe that a thread reads;
// `from_pipe` gets what came through it. With `reader_gone`, the pipe has no
// reader at all from the start.
ClientRun run_into_pipe(const std::vector<std::string>& args, const std::string& cwd, std::string& from_pipe,
                        RunOptions options = {}, bool reader_gone = false);

// What a scripted server does with one connection: it reads one request,
// sends `reply`, waits `pause`, sends `then`, and closes the connection, with a
// reset when `reset`.
struct Scripted {
    std::string reply;
    std::chrono::milliseconds pause{0};
    std::string then{};
    bool reset = false;
};

// Connections served by a script, one after the other, each by its entry.
struct ScriptedServer {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread thread;
};

int listen_on_loopback(std::uint16_t& port);

// Reads one message from `fd`: its payload, and its type into `type`; nullopt
// at the end of the stream or for a length over 64 KiB.
std::optional<std::string> read_message(int fd, std::uint8_t& type);

// Reads the next request as a server without the extensions takes it: HELLO,
// DIRECTORY and RANGE requests (types 2 to 4) are passed over unanswered, as
// such a server logs them and answers nothing.
std::optional<std::string> read_plain_request(int fd, std::uint8_t& type);

// Accepts a connection within 10 s and reads its request; -1 when none came.
int accept_request(int listener, std::string* name = nullptr);

ScriptedServer start_scripted(std::vector<Scripted> script);

ScriptedServer start_scripted(std::string reply);

// Waits for the script to end and returns how many connections were made
// beyond it (they wait in the listen backlog).
std::size_t stop_scripted(ScriptedServer& server);

// A server for one connection that sends `replies` all at once after the
// first request, and then reads until the client closes the connection.
ScriptedServer start_sending_all(std::string replies);

// A server that holds the first request of each connection until two
// connections are open or 1.5 s have passed, answers each request for NAME
// with the file "contents of NAME", and goes on serving each connection, one
// after the other, until it closes. `together` is how many it held at once.
std::thread start_gathering(int listener, std::size_t& together);

// a request for any other NAME with the file "contents of NAME", serves each
// connection in a thread of its own until the client closes it, and records
// every name asked for.
struct AnsweringServer {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread thread;
    std::mutex lock;
    std::vector<std::string> asked;
};

void start_answering(AnsweringServer& server, const std::vector<std::string>& names);

void stop_answering(AnsweringServer& server);

// A file an ExtendedServer serves: `contents`, or when `size` is set, that
// many zero bytes with the bytes of `marks` set at their offsets (a large file
// that costs no memory).
struct FakeFile {
    std::string contents;
    std::uint64_t size = 0;
    std::vector<std::pair<std::uint64_t, char>> marks;
    std::int64_t mtime = 1700000000;
    std::uint32_t mtime_nanoseconds = 0;
    std::uint64_t serial = 1;
    std::uint64_t length() const
    {
        return size != 0 ? size : contents.size();
    }
};

// A server that speaks the extensions (or, with `extended` false, answers as
// one without them: HELLO, DIRECTORY and RANGE unanswered), encoding its
// replies with the wire's own encoders (extensions.h), for the client's
// side of them: files by path, ranges with versions, and the faults of a real
// transfer on demand. Each connection is served in a thread of its own until
// the client closes it.
struct ExtendedServer {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread thread;
    bool extended = true;
    std::map<std::string, FakeFile> files;
    // Faults: the first connection that sends file bytes is closed after this
    // many of them (0: never); after the first range reply the file it was for
    // changes (a new mtime).
    std::uint64_t cut_after = 0;
    bool change_after_first_range = false;
    bool change_at_cut = false; // the cut file changes (a new mtime, its first byte) at the cut
    // After this many range replies that carried bytes, the file they were
    // for is rewritten: every byte changed and a new mtime (0: never).
    std::size_t rewrite_after_ranges = 0;
    // With `signatures`, SIGNATURE requests are answered (from `contents`)
    // and offered in the greeting; the first `hash_lies[path]` replies for a
    // path give a whole-file hash that is not the file's.
    bool signatures = false;
    std::map<std::string, std::size_t> hash_lies;
    std::uint64_t range_piece = 1U << 30; // the most bytes a range reply carries
    std::size_t page_entries = 1000;      // the most entries a directory page carries
    // After the first three requests of a connection (HELLO, a version and a
    // file), no reply goes until this many more requests have arrived (0:
    // each is answered as it comes); later ones are answered as they come.
    std::size_t gather = 0;
    int receive_buffer = 0;           // SO_RCVBUF of each connection (0: the system's)
    std::vector<std::string> planted; // paths the listing of `planted_in` adds as files
    std::string planted_in;           // "" for the served directory
    // Directories the server lists but refuses to list the entries of, as
    // one it may not read.
    std::set<std::string> refused;
    // Replies to the first page of a directory wait until the first page of
    // every directory as deep (in the tree `files` make) has been asked on
    // the connection; when they do not come within 10 s, `stalls` counts it
    // and the connection's replies wait no more. A client that reads a reply
    // before it asks for the next directory of the level stalls.
    bool hold_levels = false;
    std::size_t stalls = 0;
    // The first connection that sends this many directory pages is closed
    // after the last of them (0: never).
    std::size_t cut_after_pages = 0;
    // Called, under `lock`, with each directory page (type 3) and each range
    // reply's version and offset (type 4, 36 bytes) before they are sent,
    // encoded by the wire's own encoders: a hostile server's replies.
    std::function<void(std::uint8_t type, std::string& bytes)> tamper;
    std::mutex lock;
    // "HELLO", "RANGE path offset length", "FILE name", "LIST", "DIRECTORY path cookie",
    // "SIGNATURE path first most"
    std::vector<std::string> asked;
    std::uint64_t sent = 0; // file bytes sent, over every connection
};

void start_extended(ExtendedServer& server);
void stop_extended(ExtendedServer& server);

// A FIFO at `path` with a thread reading it to the end into `got`.
std::thread read_fifo(const std::string& path, std::string& got);

} // namespace test
