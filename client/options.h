// The command line: the options, their values and whether they fit the
// command, each refusal a usage error that says what to write instead.
#pragma once

#include "failure.h"
#include "tls.h"

#include <chrono>
#include <string>
#include <vector>

namespace fileclient
{

enum class Command { LIST, GET, MIRROR, HELP, VERSION };

// How many file requests get and mirror keep outstanding on one connection
// unless --in-flight says otherwise, and the most it may say: each holds a
// temporary file open.
constexpr unsigned DEFAULT_IN_FLIGHT = 256;
constexpr unsigned MAX_IN_FLIGHT = 1024;

struct Options {
    Command command = Command::LIST;
    std::string host;
    std::string port;
    std::string host_from = "-H"; // where each came from, for messages
    std::string port_from = "-p";
    std::string output;
    bool unsorted = false;
    bool null = false;
    bool quiet = false;
    bool no_clobber = false;
    bool output_given = false;
    bool help = false;
    bool version = false;
    bool all = false;
    bool delete_unlisted = false; // mirror --delete
    unsigned parallel = 1;
    unsigned in_flight = DEFAULT_IN_FLIGHT; // --in-flight: file requests outstanding on a connection
    unsigned retries = 0;
    // mirror --modify-window: times this many seconds apart count as equal.
    std::chrono::seconds modify_window{0};
    bool modify_window_given = false;
    bool whole_file = false; // --whole-file: never rebuild a file from its local copy
    bool checksum = false;   // mirror --checksum: decide by content hash, not size and time
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds idle_timeout{30000};
    std::vector<std::string> names;
    TlsOptions tls;
};

// " in $PORT" and the like: where a value came from, when not from the
// command line.
std::string from(const std::string& source);

// Reads the command line into `options`; a usage error is reported and
// recorded in `failure`. $HOST and $PORT are the defaults of -H and -p.
bool parse_arguments(int argc, char** argv, Options& options, Failure& failure);

} // namespace fileclient
