// The command-line client: a connection to a server with time-outs, the list and
// file requests, the local output files, and the progress bar. The message format
// comes from the server's wire.h; nothing else of the server is used.
#pragma once

#include "printable.h"
#include "wire.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fileclient
{

// What went wrong first in a run. Every failing function records one of these
// through `fail` and returns false; main turns the record into the exit status.
enum class Failure {
    NONE,
    USAGE,       // the command line cannot be carried out
    LOCAL,       // a local file or standard output could not be written
    NETWORK,     // no connection, a time-out, or the connection ended early
    SERVER,      // the server answered with an error message
    PROTOCOL,    // the server's reply does not follow the message format
    INTERRUPTED, // SIGINT, SIGTERM or SIGHUP arrived; main re-raises it
};

// The signal that interrupted the run, or 0. Set by the handler main installs.
extern volatile std::sig_atomic_t interrupted;

// Writes "fileclient: <text>" on standard error (unless `text` is empty), keeps
// `kind` as the run's failure unless an earlier one is recorded, and returns
// false for the caller to pass up.
bool fail(Failure& failure, Failure kind, std::string_view text);

// Untrusted bytes (server error texts, names) are echoed through printable_name.

// One connection to a server. The time-outs bound every wait: connecting, and
// each wait for the next bytes to arrive or to fit into the send buffer.
struct Session {
    int socket = -1;
    std::string peer; // host:port, for messages
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds idle_timeout{30000};
    bool answered = false; // whether any reply byte has arrived yet
    bool in_step = true;   // whether the connection can carry another request
    Failure failure = Failure::NONE;
};

// Connects to host:port (a name or dotted IPv4 address; IPv4 only, as the server).
bool open_session(Session& session, const std::string& host, const std::string& port);
void close_session(Session& session);

// Asks for the list of files. On success `names` holds them in the server's order.
bool request_list(Session& session, std::vector<std::string>& names);

// The progress bar for one transfer, drawn on standard error when `enabled`.
struct Progress {
    bool enabled = false;
    std::string label;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point drawn{}; // when it was last drawn
    bool visible = false;                          // a line is on screen, not yet ended
};

// The progress line for `done` of `total` bytes after `elapsed` seconds, at
// most `width` columns: the label, the percentage, a bar where it fits, the
// byte counts, the rate and the time left.
std::string format_progress(std::string_view label, std::uint64_t done, std::uint64_t total, double elapsed,
                            std::size_t width);

// A byte count in binary units with one decimal from KiB on: "512 B", "1.5 KiB".
std::string format_size(std::uint64_t bytes);

// A number of seconds as m:ss, or h:mm:ss from an hour on.
std::string format_duration(std::uint64_t seconds);

// Starts, advances and ends the bar; each does nothing unless it is enabled.
// Redrawing is limited to ten times a second. `progress_end` draws the final
// state after a complete transfer and ends the line either way.
void progress_begin(Progress& progress, std::string_view label, std::uint64_t total);
void progress_update(Progress& progress, std::uint64_t done);
void progress_end(Progress& progress, bool complete);

// Asks for the file `name` and writes its bytes to `out`, an open descriptor
// that messages call `out_label`. True only when exactly the announced number
// of bytes arrived and were written. A server error leaves the session in step
// for the next request; a network or protocol failure does not.
bool request_file(Session& session, const std::string& name, int out, std::string_view out_label,
                  Progress& progress);

// Where `get` puts one file: `path` is its final name ("-" for standard output).
struct Target {
    std::string name; // the name asked of the server
    std::string path;
};

// The targets for the names of a get command. `output` is the -o argument
// (empty when there is none): "-" for standard output, an existing directory
// to save into, or, for a single name, the file to write. Without it each file
// is saved in the current directory under its own name. Usage errors (a name
// the message format cannot carry, a name with '/' to save under its own name,
// a file for several names) are reported before anything is sent.
bool make_targets(const std::vector<std::string>& names, const std::string& output,
                  std::vector<Target>& targets, Failure& failure);

// Fetches every target on the one session, in order. A server error for one
// name, or a local file that cannot be created, is reported and the others
// still fetched; a network or protocol failure ends the run.
bool get_files(Session& session, const std::vector<Target>& targets, bool progress);

// Downloads one target into a temporary file beside `target.path` and renames
// it into place only once every announced byte is there, so an interrupted
// transfer never leaves a file that looks complete.
bool get_to_file(Session& session, const Target& target, bool progress);

} // namespace fileclient
