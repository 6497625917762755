// fileclient: lists and fetches the files of a fileserver from the command
// line. This file reads the arguments, runs the command and decides the exit
// status; the work is in get.h and requests.h.
#include "get.h"
#include "printable.h"
#include "progress.h"
#include "requests.h"
#include "tls.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef FILECLIENT_VERSION
#define FILECLIENT_VERSION "unknown"
#endif

using namespace fileclient;

namespace
{

// Exit statuses, one for each kind of failure; documented in the usage text
// and the manual page.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_LOCAL = 3;
constexpr int EXIT_NETWORK = 4;
constexpr int EXIT_SERVER = 5;
constexpr int EXIT_PROTOCOL = 6;
constexpr int EXIT_TLS = 7;

constexpr const char* USAGE_TEXT = R"(Usage: fileclient [OPTION]... list
       fileclient [OPTION]... get NAME... [-n] [-o FILE|DIRECTORY|-]
       fileclient [OPTION]... mirror DIRECTORY [-n]
Lists or fetches the files of a fileserver.

Commands:
  list                 the names of the served files, one a line, sorted; on
                       a terminal a name that must be escaped is shown as a
                       shell reads it back ($'new\x0aline'); into a pipe a name
                       holding a newline is left out with a warning (use -0)
  get NAME...          fetch files by name; each is saved under its own name
                       in the current directory
  get --all            fetch every listed file (into -o DIRECTORY, else here)
  mirror DIRECTORY     fetch every listed file into DIRECTORY (made if it is
                       missing) and end with a summary line

Options:
  -H, --host=HOST      server address or name (default: $HOST, else 127.0.0.1)
  -p, --port=PORT      server port (default: $PORT, else 5000)
  -o, --output=PATH    get: write to PATH (one NAME), into the directory PATH,
                       to standard output with -o -, or every file into an
                       existing device, FIFO or socket (-o /dev/null)
  -j, --parallel=N     get, mirror: fetch up to N files at once, each over a
                       connection of its own (default 1: one connection)
      --retry=N        try a request again up to N times after a refused or
                       reset connection, a reply cut short or no reply in
                       time, waiting 1 s, 2 s, 4 s... (at most 30 s); a file
                       cut short is fetched again from its start (default 0)
  -n, --no-clobber     get, mirror: leave existing files alone (a note, not
                       an error)
  -U, --unsorted       list: in the server's order instead of sorted
  -0, --null           list: end each name with a NUL byte, not a newline
  -q, --quiet          no progress line (shown only on a terminal anyway),
                       and no summary after a mirror
  -t, --timeout=SECS   give up when the server sends nothing for SECS (30;
                       0: no limit)
      --connect-timeout=SECS
                       give up connecting after SECS (5; 0: no limit)
      --tls            speak TLS (1.2 or later) to the server, which must show
                       a certificate valid for HOST from a trusted issuer
      --cacert=FILE    trust the CA certificates in FILE (PEM), not the
                       system's trust store
      --servername=NAME
                       the name the server's certificate must carry, when
                       HOST is an address or another name
      --cert=FILE      present the client certificate in FILE (PEM)
      --key=FILE       its private key (PEM; default: in the --cert FILE)
      --insecure       check neither certificate nor name (said at every use)
  -h, --help           show this help and exit
  -V, --version        show the version and exit

A file is written to a temporary file beside its target and renamed into
place only when every byte the server announced has arrived. An existing file
is replaced only if you may write to it, and keeps its permissions; a device,
FIFO or socket (-o /dev/null) is written into, never replaced.

Exit status:
  0  success
  2  usage error
  3  local file error (cannot create or write the output)
  4  network error (cannot connect, time-out, connection closed early)
  5  the server answered with an error (its text is shown)
  6  protocol error (the reply does not follow the message format)
  7  TLS error (the handshake failed or the server's certificate was refused:
     unknown issuer, name mismatch, expired; no client certificate)
After a failure the status is the first failed file's, in the order given.
After a server error or a local file error for one file, the other files
are still fetched; a network, protocol or TLS error that retries did not get
past ends the run. A refusal by the server and a local error are never retried.
)";

enum class Command { LIST, GET, MIRROR, HELP, VERSION };

// getopt_long's values for the long options that have no letter.
constexpr int CONNECT_TIMEOUT = 256;
constexpr int RETRY = 257;
constexpr int ALL = 258;
// The TLS options, which have no letters either.
enum TlsOption { TLS = 300, CACERT, SERVERNAME, CERT, KEY, INSECURE };

// The most connections -j opens, and retries --retry allows: far more than
// help, few enough that a typing slip cannot flood a server.
constexpr unsigned MAX_PARALLEL = 64;
constexpr unsigned MAX_RETRIES = 100;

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
    unsigned parallel = 1;
    unsigned retries = 0;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds idle_timeout{30000};
    std::vector<std::string> names;
    TlsOptions tls;
};

// The one place that turns the run's failure into the exit status.
int exit_status(Failure failure)
{
    switch (failure) {
    case Failure::NONE:
        return EXIT_SUCCESS;
    case Failure::USAGE:
        return EXIT_USAGE;
    case Failure::LOCAL:
        return EXIT_LOCAL;
    case Failure::NETWORK:
    case Failure::INTERRUPTED:
        return EXIT_NETWORK;
    case Failure::SERVER:
        return EXIT_SERVER;
    case Failure::PROTOCOL:
        return EXIT_PROTOCOL;
    case Failure::TLS:
        return EXIT_TLS;
    }
    return EXIT_FAILURE;
}

bool usage_error(Failure& failure, const std::string& text)
{
    return fail(failure, Failure::USAGE, text + "\nTry 'fileclient --help' for more information.");
}

// A port as a client means it: a decimal number from 1 to 65535, nothing else.
bool valid_port(const std::string& text)
{
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

// A time-out in seconds; 0 means no limit.
bool parse_seconds(const char* text, std::chrono::milliseconds& duration)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    // At most a day: a longer wait is no limit in all but name.
    if (end == text || *end != '\0' || errno != 0 || !(value >= 0) || value > 86400) {
        return false;
    }
    duration = std::chrono::milliseconds(std::llround(value * 1000.0));
    if (value > 0) {
        duration = std::max(duration, std::chrono::milliseconds(1));
    }
    return true;
}

// A count from `low` to `high`, in decimal digits only.
bool parse_count(const char* text, unsigned low, unsigned high, unsigned& count)
{
    const std::string_view digits(text);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    count = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    return count >= low && count <= high;
}

std::string environment(const char* name, std::string_view fallback)
{
    const char* value = std::getenv(name);
    return std::string(value != nullptr && *value != '\0' ? value : fallback);
}

// The option getopt_long just rejected: the letter when it was a short one,
// else the argument as written.
std::string option_name(char** argv, int letter)
{
    if (letter != 0) {
        return std::string("-") + static_cast<char>(letter);
    }
    return argv[optind - 1];
}

// Takes one of the TLS options into `tls`. An empty value would quietly mean
// the default (the system's trust store, no client certificate), so it is
// refused.
bool take_tls_option(int option, TlsOptions& tls, Failure& failure)
{
    if (option != TLS && option != INSECURE && *optarg == '\0') {
        static const char* const NAMES[] = {"--cacert", "--servername", "--cert", "--key"};
        return usage_error(failure, std::string("option '") + NAMES[option - CACERT] + "' needs a value");
    }
    switch (option) {
    case TLS:
        tls.enabled = true;
        break;
    case CACERT:
        tls.ca_file = optarg;
        break;
    case SERVERNAME:
        tls.server_name = optarg;
        break;
    case CERT:
        tls.cert_file = optarg;
        break;
    case KEY:
        tls.key_file = optarg;
        break;
    default:
        tls.insecure = true;
        break;
    }
    return true;
}

// Takes one option that getopt_long returned into `options`.
bool take_option(int option, char** argv, Options& options, Failure& failure)
{
    switch (option) {
    case 'H':
        options.host = optarg;
        options.host_from = "-H";
        return true;
    case 'p':
        options.port = optarg;
        options.port_from = "-p";
        return true;
    case 'o':
        options.output = optarg;
        options.output_given = true;
        return true;
    case 'n':
        options.no_clobber = true;
        return true;
    case 'U':
        options.unsorted = true;
        return true;
    case '0':
        options.null = true;
        return true;
    case 'q':
        options.quiet = true;
        return true;
    case 't':
        return parse_seconds(optarg, options.idle_timeout) ||
               usage_error(failure, std::string("invalid time-out '") + optarg + "'");
    case CONNECT_TIMEOUT:
        return parse_seconds(optarg, options.connect_timeout) ||
               usage_error(failure, std::string("invalid time-out '") + optarg + "'");
    case TLS:
    case CACERT:
    case SERVERNAME:
    case CERT:
    case KEY:
    case INSECURE:
        return take_tls_option(option, options.tls, failure);
    case 'j':
        return parse_count(optarg, 1, MAX_PARALLEL, options.parallel) ||
               usage_error(failure, std::string("invalid number of connections '") + optarg + "' (1 to " +
                                        std::to_string(MAX_PARALLEL) + ")");
    case RETRY:
        return parse_count(optarg, 0, MAX_RETRIES, options.retries) ||
               usage_error(failure, std::string("invalid number of retries '") + optarg + "' (0 to " +
                                        std::to_string(MAX_RETRIES) + ")");
    case ALL:
        options.all = true;
        return true;
    case 'h':
        options.help = true;
        return true;
    case 'V':
        options.version = true;
        return true;
    case ':':
        return usage_error(failure, "option '" + option_name(argv, optopt) + "' needs a value");
    default:
        return usage_error(failure, "unknown option '" + option_name(argv, optopt) + "'");
    }
}

bool check_list(const Options& options, Failure& failure)
{
    if (!options.names.empty()) {
        return usage_error(failure, "list takes no names");
    }
    if (options.output_given || options.no_clobber || options.all || options.parallel != 1) {
        return usage_error(failure, "-o, -n, -j and --all are for get and mirror");
    }
    return true;
}

bool check_mirror(const Options& options, Failure& failure)
{
    if (options.names.size() != 1 || options.names.front().empty()) {
        return usage_error(failure, "mirror needs one DIRECTORY");
    }
    if (options.unsorted || options.null || options.output_given || options.all) {
        return usage_error(failure, "mirror takes -n, -j and --retry; -U, -0, -o and --all are not for it");
    }
    return true;
}

bool check_get(const Options& options, Failure& failure)
{
    if (options.all != options.names.empty()) {
        return usage_error(failure, options.all ? "get --all takes no names" : "get needs at least one NAME");
    }
    if (options.all && options.output_given && options.output == "-") {
        return usage_error(failure, "get --all saves files: give -o a DIRECTORY");
    }
    if (options.unsorted || options.null) {
        return usage_error(failure, "-U and -0 are for list");
    }
    if (options.output_given && options.output.empty()) {
        return usage_error(failure, "-o needs a file, a directory or -");
    }
    return true;
}

// Checks that the options given fit the command.
bool check_command(const std::string& command, const Options& options, Failure& failure)
{
    if (command == "list") {
        return check_list(options, failure);
    }
    if (command == "mirror") {
        return check_mirror(options, failure);
    }
    if (command == "get") {
        return check_get(options, failure);
    }
    return usage_error(failure, "unknown command '" + command + "'");
}

// The TLS options mean nothing without --tls; never a quiet plain connection.
bool check_tls_options(const TlsOptions& tls, Failure& failure)
{
    const bool any = !tls.ca_file.empty() || !tls.server_name.empty() || !tls.cert_file.empty() ||
                     !tls.key_file.empty() || tls.insecure;
    if (any && !tls.enabled) {
        return usage_error(failure, "--cacert, --servername, --cert, --key and --insecure need --tls");
    }
    if (!tls.key_file.empty() && tls.cert_file.empty()) {
        return usage_error(failure, "--key needs --cert");
    }
    return true;
}

// " in $PORT" and the like: where a value came from, when not from the
// command line.
std::string from(const std::string& source)
{
    return source.empty() || source.front() != '$' ? "" : " in " + source;
}

// Checks the host and the port, saying how to write what was meant.
bool check_endpoint(const Options& options, Failure& failure)
{
    if (!valid_port(options.port)) {
        return usage_error(failure, "invalid port '" + options.port + "'" + from(options.port_from) +
                                        " (a number from 1 to 65535)");
    }
    const std::string& host = options.host;
    if (host.empty()) {
        return usage_error(failure, "empty host");
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        const std::string port = host.substr(colon + 1);
        if (host.find(':', colon + 1) == std::string::npos && valid_port(port)) {
            return usage_error(failure, "host '" + host + "'" + from(options.host_from) +
                                            ": the port goes in -p (or $PORT): -H " + host.substr(0, colon) +
                                            " -p " + port);
        }
        return usage_error(failure, "host '" + host + "'" + from(options.host_from) +
                                        ": only IPv4 is served; give an IPv4 address or a host name");
    }
    return true;
}

bool parse_arguments(int argc, char** argv, Options& options, Failure& failure)
{
    static const option LONG_OPTIONS[] = {
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"output", required_argument, nullptr, 'o'},
        {"no-clobber", no_argument, nullptr, 'n'},
        {"unsorted", no_argument, nullptr, 'U'},
        {"null", no_argument, nullptr, '0'},
        {"quiet", no_argument, nullptr, 'q'},
        {"timeout", required_argument, nullptr, 't'},
        {"connect-timeout", required_argument, nullptr, CONNECT_TIMEOUT},
        {"tls", no_argument, nullptr, TLS},
        {"cacert", required_argument, nullptr, CACERT},
        {"servername", required_argument, nullptr, SERVERNAME},
        {"cert", required_argument, nullptr, CERT},
        {"key", required_argument, nullptr, KEY},
        {"insecure", no_argument, nullptr, INSECURE},
        {"parallel", required_argument, nullptr, 'j'},
        {"retry", required_argument, nullptr, RETRY},
        {"all", no_argument, nullptr, ALL},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options.host = environment("HOST", "127.0.0.1");
    options.port = environment("PORT", "5000");
    options.host_from = std::getenv("HOST") != nullptr && *std::getenv("HOST") != '\0' ? "$HOST" : "";
    options.port_from = std::getenv("PORT") != nullptr && *std::getenv("PORT") != '\0' ? "$PORT" : "";
    // Our own messages, which name the program the same way wherever it lives.
    opterr = 0;
    int option = 0;
    while ((option = getopt_long(argc, argv, ":H:p:o:nU0qt:j:hV", LONG_OPTIONS, nullptr)) != -1) {
        if (!take_option(option, argv, options, failure)) {
            return false;
        }
    }
    if (options.help || options.version) {
        options.command = options.help ? Command::HELP : Command::VERSION;
        return true;
    }
    if (optind >= argc) {
        return usage_error(failure, "no command given");
    }
    const std::string command = argv[optind];
    options.names.assign(argv + optind + 1, argv + argc);
    if (!check_command(command, options, failure)) {
        return false;
    }
    options.command = command == "list" ? Command::LIST : command == "get" ? Command::GET : Command::MIRROR;
    return check_endpoint(options, failure) && check_tls_options(options.tls, failure);
}

// A name as a terminal shows it in a list: as it is when it needs no escaping,
// else in the $'...' form a shell reads back into the same bytes.
std::string shown_in_list(std::string_view name)
{
    std::string shown = printable_name(name);
    return shown == name ? shown : quoted(name);
}

Connection connection_of(const Options& options, const TlsContext* tls)
{
    Connection connection;
    connection.host = options.host;
    connection.port = options.port;
    connection.host_from = from(options.host_from);
    connection.connect_timeout = options.connect_timeout;
    connection.idle_timeout = options.idle_timeout;
    connection.retries = options.retries;
    connection.tls = tls;
    return connection;
}

// Asks for the list, connecting first and trying again as --retry allows.
bool fetch_list(Session& session, const Connection& connection, NameList& list)
{
    const auto attempt = [&](Session& tried, bool&) {
        list = NameList{};
        return connect_session(tried, connection) && request_list(tried, list);
    };
    return with_retries(session, connection, "the list", attempt);
}

// Prints the names of a list. Names come from the server: on a terminal they
// are shown escaped, so that they cannot move the cursor or retitle the
// window; into a pipe or a file they are written as they are, except that a
// name holding a newline is left out (it would read as two names, the second
// of the server's choosing); with -0 every name is written as it is.
bool run_list(Session& session, const Options& options, const TlsContext* tls)
{
    NameList list;
    if (!fetch_list(session, connection_of(options, tls), list)) {
        return false;
    }
    if (!options.unsorted) {
        std::sort(list.offsets.begin(), list.offsets.end(), [&list](std::uint32_t a, std::uint32_t b) {
            return listed_name(list, a) < listed_name(list, b);
        });
    }
    const bool terminal = !options.null && isatty(STDOUT_FILENO) == 1;
    const char end = options.null ? '\0' : '\n';
    std::size_t left_out = 0;
    for (const std::uint32_t offset : list.offsets) {
        const std::string_view name = listed_name(list, offset);
        if (terminal) {
            const std::string shown = shown_in_list(name);
            std::fwrite(shown.data(), 1, shown.size(), stdout);
        } else if (!options.null && name.find('\n') != std::string_view::npos) {
            ++left_out;
            continue;
        } else {
            std::fwrite(name.data(), 1, name.size(), stdout);
        }
        std::fputc(end, stdout);
    }
    if (left_out > 0) {
        say("left out " + std::to_string(left_out) + (left_out == 1 ? " name" : " names") +
            " holding a newline, which one a line cannot show; list -0 shows every name");
    }
    return true;
}

// The directory a mirror saves into, made when it is missing (one level, as
// mkdir does without -p).
bool make_directory(const std::string& directory, Failure& failure)
{
    if (mkdir(directory.c_str(), 0777) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return local_failure(failure, "cannot make the directory " + printable_name(directory));
    }
    struct stat status {
    };
    if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return fail(failure, Failure::LOCAL, printable_name(directory) + " is not a directory");
    }
    return true;
}

// The summary line of a mirror: files fetched, kept and failed; bytes; time.
void summarise(const Tally& tally, std::chrono::steady_clock::duration took)
{
    say(std::to_string(tally.fetched.load()) + " fetched, " + std::to_string(tally.kept.load()) + " kept, " +
        std::to_string(tally.failed.load()) + " failed; " + format_size(tally.bytes) + " in " +
        seconds(std::chrono::duration_cast<std::chrono::milliseconds>(took)));
}

bool run_get(Session& session, const Options& options, const TlsContext* tls, Failure& failure)
{
    const Connection connection = connection_of(options, tls);
    Targets targets;
    NameList list;
    const bool all = options.command == Command::MIRROR || options.all;
    const std::string directory = options.command == Command::MIRROR ? options.names.front() : options.output;
    const auto start = std::chrono::steady_clock::now();
    if (!all) {
        if (!make_targets(options.names, options.output, targets, failure)) {
            return false;
        }
    } else {
        if (!directory.empty() && !make_directory(directory, failure)) {
            return false;
        }
        if (!fetch_list(session, connection, list)) {
            return false;
        }
        // A list that names a file twice would have it fetched twice, and
        // each copy written over the last.
        if (const std::size_t repeated = drop_repeated_names(list); repeated > 0) {
            say("warning: the list names " + std::to_string(repeated) + (repeated == 1 ? " file" : " files") +
                " more than once; each is fetched once");
        }
        mirror_targets(list, directory, targets);
    }
    GetOptions get;
    get.progress = !options.quiet && isatty(STDERR_FILENO) == 1;
    get.no_clobber = options.no_clobber;
    get.quiet = options.quiet;
    get.parallel = options.parallel;
    Tally tally;
    const bool ok = get_files(targets, connection, get, session, tally, failure);
    if (all && !options.quiet) {
        summarise(tally, std::chrono::steady_clock::now() - start);
    }
    return ok;
}

bool run(const Options& options, Failure& failure)
{
    // One TLS context for every connection of the run, built before the
    // first: a trust store or certificate that cannot be used is said once,
    // before anything is sent.
    TlsContextHandle tls;
    if (options.tls.enabled) {
        std::string error;
        if (!make_tls_context(options.tls, tls, error)) {
            return fail(failure, Failure::TLS, error);
        }
    }
    Session session;
    const bool ok = options.command == Command::LIST ? run_list(session, options, tls.get())
                                                     : run_get(session, options, tls.get(), failure);
    close_session(session);
    if (session.failure != Failure::NONE) {
        fail(failure, session.failure, "");
    }
    return ok;
}

void on_signal(int signal)
{
    interrupted = signal;
}

// No SA_RESTART: a blocking poll, recv or write returns at once, the transfer
// ends through the ordinary failure path, and a partial file is removed.
void install_signal_handlers()
{
    struct sigaction action {
    };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    // Past a file size limit (ulimit -f) a write then fails like on a full
    // disk, instead of the signal ending the run with the partial file left.
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace

int main(int argc, char** argv)
{
    Failure failure = Failure::NONE;
    Options options;
    if (!parse_arguments(argc, argv, options, failure)) {
        return exit_status(failure);
    }
    if (options.command == Command::HELP) {
        std::fputs(USAGE_TEXT, stdout);
        return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_LOCAL;
    }
    if (options.command == Command::VERSION) {
        std::puts("fileclient " FILECLIENT_VERSION);
        return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_LOCAL;
    }
    install_signal_handlers();
    run(options, failure);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        fail(failure, Failure::LOCAL, std::string("writing standard output: ") + std::strerror(errno));
    }
    if (interrupted != 0) {
        // Partial files are gone; end the way the signal would have ended us,
        // so that a calling shell sees it.
        const int signal = interrupted;
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return exit_status(failure);
}
