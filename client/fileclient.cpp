// fileclient: lists and fetches the files of a fileserver from the command
// line. This file reads the arguments, runs the command and decides the exit
// status; the work is in get.h and requests.h.
#include "get.h"
#include "printable.h"
#include "requests.h"
#include "tls.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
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
Lists or fetches the files of a fileserver.

Commands:
  list                 the names of the served files, one a line, sorted;
                       escaped on a terminal, as they are elsewhere
  get NAME...          fetch files by name, all over one connection; each is
                       saved under its own name in the current directory

Options:
  -H, --host=HOST      server address or name (default: $HOST, else 127.0.0.1)
  -p, --port=PORT      server port (default: $PORT, else 5000)
  -o, --output=PATH    get: write to PATH (one NAME), into the directory PATH,
                       or to standard output with -o -
  -n, --no-clobber     get: leave existing files alone (a note, not an error)
  -U, --unsorted       list: in the server's order instead of sorted
  -0, --null           list: end each name with a NUL byte, not a newline
  -q, --quiet          no progress bar (it is shown only on a terminal anyway)
  -t, --timeout=SECS   give up when the server sends nothing for SECS (30)
      --connect-timeout=SECS
                       give up connecting after SECS (5)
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
After a failure the status is the first failure's. After a server error or
a local file error for one file of a get command, the files after it are
still fetched; a network, protocol or TLS error ends the run.
)";

enum class Command { LIST, GET, HELP, VERSION };

// getopt_long's value for the long option that has no letter.
constexpr int CONNECT_TIMEOUT = 256;
// The TLS options, which have no letters either.
enum TlsOption { TLS = 300, CACERT, SERVERNAME, CERT, KEY, INSECURE };

struct Options {
    Command command = Command::LIST;
    std::string host;
    std::string port;
    std::string output;
    bool unsorted = false;
    bool null = false;
    bool quiet = false;
    bool no_clobber = false;
    bool output_given = false;
    bool help = false;
    bool version = false;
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

bool parse_seconds(const char* text, std::chrono::milliseconds& duration)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    // At most a day, which also keeps the count of milliseconds within an int
    // for poll.
    if (end == text || *end != '\0' || errno != 0 || !(value > 0) || value > 86400) {
        return false;
    }
    duration = std::chrono::milliseconds(std::llround(value * 1000.0));
    duration = std::max(duration, std::chrono::milliseconds(1));
    return true;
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
        return true;
    case 'p':
        options.port = optarg;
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

// Checks that the options given fit the command.
bool check_command(const std::string& command, const Options& options, Failure& failure)
{
    if (command == "list") {
        if (!options.names.empty()) {
            return usage_error(failure, "list takes no names");
        }
        if (options.output_given || options.no_clobber) {
            return usage_error(failure, "-o and -n are for get");
        }
        return true;
    }
    if (command == "get") {
        if (options.names.empty()) {
            return usage_error(failure, "get needs at least one NAME");
        }
        if (options.unsorted || options.null) {
            return usage_error(failure, "-U and -0 are for list");
        }
        if (options.output_given && options.output.empty()) {
            return usage_error(failure, "-o needs a file, a directory or -");
        }
        return true;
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
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options.host = environment("HOST", "127.0.0.1");
    options.port = environment("PORT", "5000");
    // Our own messages, which name the program the same way wherever it lives.
    opterr = 0;
    int option = 0;
    while ((option = getopt_long(argc, argv, ":H:p:o:nU0qt:hV", LONG_OPTIONS, nullptr)) != -1) {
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
    options.command = command == "list" ? Command::LIST : Command::GET;
    if (!valid_port(options.port)) {
        return usage_error(failure, "invalid port '" + options.port + "' (a number from 1 to 65535)");
    }
    if (options.host.empty()) {
        return usage_error(failure, "empty host");
    }
    return check_tls_options(options.tls, failure);
}

// Prints the names of a list. Names come from the server: on a terminal they
// are shown escaped, so that they cannot move the cursor or retitle the
// window; into a pipe or a file, and with -0, they are written as they are.
bool run_list(Session& session, const Options& options)
{
    NameList list;
    if (!request_list(session, list)) {
        return false;
    }
    if (!options.unsorted) {
        std::sort(list.offsets.begin(), list.offsets.end(), [&list](std::uint32_t a, std::uint32_t b) {
            return listed_name(list, a) < listed_name(list, b);
        });
    }
    const bool escaped = !options.null && isatty(STDOUT_FILENO) == 1;
    const char end = options.null ? '\0' : '\n';
    for (const std::uint32_t offset : list.offsets) {
        const std::string_view name = listed_name(list, offset);
        if (escaped) {
            const std::string shown = printable_name(name);
            std::fwrite(shown.data(), 1, shown.size(), stdout);
        } else {
            std::fwrite(name.data(), 1, name.size(), stdout);
        }
        std::fputc(end, stdout);
    }
    return true;
}

bool run(const Options& options, Failure& failure)
{
    std::vector<Target> targets;
    if (options.command == Command::GET && !make_targets(options.names, options.output, targets, failure)) {
        return false;
    }
    Session session;
    session.connect_timeout = options.connect_timeout;
    session.idle_timeout = options.idle_timeout;
    GetOptions get;
    get.progress = !options.quiet && isatty(STDERR_FILENO) == 1;
    get.no_clobber = options.no_clobber;
    session.tls_options = options.tls.enabled ? &options.tls : nullptr;
    bool ok = open_session(session, options.host, options.port);
    if (ok) {
        ok = options.command == Command::LIST ? run_list(session, options) : get_files(session, targets, get);
    }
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
