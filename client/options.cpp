/*
 * Turns argv and the environment into an Options, or into a usage error on the first thing that
 * does not fit. parse_arguments sets the host and port defaults, then hands each option
 * getopt_long finds to take_option, which converts values but does not compare options with each
 * other. Only after the last option is read are the combinations checked: the command against its
 * options, then the host and port, then the TLS options. The helpers read getopt's globals
 * (optarg, optind, optopt) directly, so they are valid only right after the getopt_long call that
 * set them.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <getopt.h>

namespace fileclient
{

namespace
{

// getopt_long's values for the long options that have no letter.
constexpr int CONNECT_TIMEOUT = 256;
// These values start at 256, above any character code, so that take_option's switch can tell them
// from the letters. A new one must also stay clear of the TLS values, which count up from 300.
constexpr int RETRY = 257;
constexpr int ALL = 258;
constexpr int DELETE = 259;
constexpr int MODIFY_WINDOW = 260;
constexpr int WHOLE_FILE = 261;
constexpr int CHECKSUM = 262;
constexpr int IN_FLIGHT = 263;
// The TLS options, which have no letters either.
enum TlsOption { TLS = 300, CACERT, SERVERNAME, CERT, KEY, INSECURE };

// The most connections -j opens, and retries --retry allows: far more than
// help, few enough that a typing slip cannot flood a server.
constexpr unsigned MAX_PARALLEL = 64;
constexpr unsigned MAX_RETRIES = 100;
// The widest --modify-window: a day, as for the time-outs.
constexpr unsigned MAX_MODIFY_WINDOW = 86400;

// The one way a refusal is made here: it records the USAGE kind and adds the hint about --help.
// Callers return its result as their own, which is what stops the parsing.
bool usage_error(Failure& failure, const std::string& text)
{
    return fail(failure, Failure::USAGE, text + "\nTry 'fileclient --help' for more information.");
}

// A port as a client means it: a decimal number from 1 to 65535, nothing else.
bool valid_port(const std::string& text)
{
    // The empty text needs its own test, since all_of is true for no characters. At most five
    // digits also keeps strtol far from overflow; "65536" gets past this line and is refused by
    // the range below, while "00080" is accepted as 80.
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
    // strtod sets errno on a range error but does not clear it on success, so a value left from an
    // earlier call would refuse a good number.
    errno = 0;
    const double value = std::strtod(text, &end);
    // At most a day: a longer wait is no limit in all but name.
    if (end == text || *end != '\0' || errno != 0 || !(value >= 0) || value > 86400) {
        // Written as !(value >= 0) so that "nan", which strtod accepts, is refused too: a
        // comparison with NaN is false. "inf" fails the upper limit, "5s" leaves end on the 's',
        // and empty text leaves end at its start.
        return false;
    }
    duration = std::chrono::milliseconds(std::llround(value * 1000.0));
    if (value > 0) {
        // A tiny time-out must not round to 0, which would mean no limit: "0.0001" is 0.1 ms,
        // rounds to 0 and is raised to 1 ms. "2.5" simply becomes 2500 ms, and a plain "0" stays
        // 0.
        duration = std::max(duration, std::chrono::milliseconds(1));
    }
    return true;
}

// A count from `low` to `high`, in decimal digits only.
bool parse_count(const char* text, unsigned low, unsigned high, unsigned& count)
{
    // The length limit keeps strtoul from overflowing while allowing some leading zeros: with a
    // `high` of 64 up to three digits pass, so "064" is 64 and "0064" is refused; with 86400 up to
    // five pass.
    const std::string_view digits(text);
    if (digits.empty() || digits.size() > std::max<std::size_t>(3, std::to_string(high).size()) ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // Stored before the range is checked, so on a false return `count` may hold a value out of
    // range; callers must not use it then.
    count = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    return count >= low && count <= high;
}

// A variable that is set but empty counts as unset, so the fallback is used. parse_arguments
// repeats this test when it records where the host and port came from, and the two have to agree.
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
    // --tls and --insecure take no value, so optarg is null for them; they must be ruled out
    // before it is dereferenced.
    if (option != TLS && option != INSECURE && *optarg == '\0') {
        static const char* const NAMES[] = {"--cacert", "--servername", "--cert", "--key"};
        // The index relies on CACERT, SERVERNAME, CERT and KEY being consecutive in TlsOption and
        // in the same order as NAMES: SERVERNAME is 302, less 301 gives 1, "--servername".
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
    // This can only be INSECURE, as take_option passes on just the six TLS values. Another TLS
    // option needs its own case here, or it would turn on `insecure`.
    default:
        tls.insecure = true;
        break;
    }
    return true;
}

// Takes one option that getopt_long returned into `options`.
bool take_option(int option, char** argv, Options& options, Failure& failure)
{
    // An option given twice keeps its last value, since each case simply overwrites. Where an
    // option also sets a source or a `_given` flag, the later checks and messages depend on it, so
    // the two are set together.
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
    // The character '0', not the number 0, which getopt_long returns only for table rows with a
    // flag pointer.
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
    case IN_FLIGHT:
        return parse_count(optarg, 1, MAX_IN_FLIGHT, options.in_flight) ||
               usage_error(failure, std::string("invalid number of requests in flight '") + optarg +
                                        "' (1 to " + std::to_string(MAX_IN_FLIGHT) + ")");
    case RETRY:
        return parse_count(optarg, 0, MAX_RETRIES, options.retries) ||
               usage_error(failure, std::string("invalid number of retries '") + optarg + "' (0 to " +
                                        std::to_string(MAX_RETRIES) + ")");
    case ALL:
        options.all = true;
        return true;
    case DELETE:
        options.delete_unlisted = true;
        return true;
    case WHOLE_FILE:
        options.whole_file = true;
        return true;
    case CHECKSUM:
        options.checksum = true;
        return true;
    case MODIFY_WINDOW: {
        unsigned window = 0;
        if (!parse_count(optarg, 0, MAX_MODIFY_WINDOW, window)) {
            return usage_error(failure, std::string("invalid modify window '") + optarg + "' (0 to " +
                                            std::to_string(MAX_MODIFY_WINDOW) + " seconds)");
        }
        options.modify_window = std::chrono::seconds(window);
        // Recorded apart from the value because 0 is both the default and a window the user may
        // ask for; check_list and check_get refuse the option even then.
        options.modify_window_given = true;
        return true;
    }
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
    if (options.delete_unlisted || options.modify_window_given || options.checksum) {
        return usage_error(failure, "--delete, --modify-window and --checksum are for mirror");
    }
    // The two counts have no `_given` flag and are compared with their defaults, so `list -j 1`
    // passes while `list -j 2` is refused. A changed default for `parallel` must be changed here
    // too.
    if (options.output_given || options.no_clobber || options.all || options.parallel != 1 ||
        options.whole_file || options.in_flight != DEFAULT_IN_FLIGHT) {
        return usage_error(failure, "-o, -n, -j, --in-flight, --all and --whole-file are for get and mirror");
    }
    return true;
}

bool check_mirror(const Options& options, Failure& failure)
{
    // An empty argument still counts as one name, hence the second test; front() is reached only
    // when there is exactly one.
    if (options.names.size() != 1 || options.names.front().empty()) {
        return usage_error(failure, "mirror needs one DIRECTORY");
    }
    if (options.unsorted || options.null || options.output_given || options.all) {
        return usage_error(failure, "mirror takes -n, -j, --in-flight, --retry, --delete, --modify-window, "
                                    "--checksum and --whole-file; -U, -0, "
                                    "-o and --all are not for it");
    }
    return true;
}

bool check_get(const Options& options, Failure& failure)
{
    // Refuses both mismatches at once: --all with names (true != false) and neither of them (false
    // != true). Exactly one of the two has to be present, and `all` then tells which message fits.
    if (options.all != options.names.empty()) {
        return usage_error(failure, options.all ? "get --all takes no names" : "get needs at least one NAME");
    }
    if (options.all && options.output_given && options.output == "-") {
        return usage_error(failure, "get --all saves files: give -o a DIRECTORY");
    }
    if (options.delete_unlisted || options.modify_window_given || options.checksum) {
        return usage_error(failure, "--delete, --modify-window and --checksum are for mirror");
    }
    if (options.unsorted || options.null) {
        return usage_error(failure, "-U and -0 are for list");
    }
    // output_given separates `-o ''`, refused here, from no -o at all, which also leaves `output`
    // empty.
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
    // parse_arguments relies on this refusal: it takes a command that is neither list nor get to
    // be mirror.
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
    // The reverse is accepted: --cert without --key passes this check.
    if (!tls.key_file.empty() && tls.cert_file.empty()) {
        return usage_error(failure, "--key needs --cert");
    }
    return true;
}

} // namespace

// Declared in options.h, so it stands outside the unnamed namespace, which is closed before it and
// opened again after it. Only sources starting with '$' are named: "$PORT" gives " in $PORT",
// while "-p" and the empty source of a built-in default give nothing.
std::string from(const std::string& source)
{
    return source.empty() || source.front() != '$' ? "" : " in " + source;
}

namespace
{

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
    // "[ipv6]", "[ipv6]:port" and "name:port" are what other tools take; here
    // the address goes bare in -H and the port in -p, so that an IPv6
    // address's last group is never taken for a port.
    std::string address = host;
    // From here on the host is either accepted as bare or bound to be refused; `address` and
    // `port` only serve to suggest the right spelling.
    std::string port;
    if (host.front() == '[') {
        const std::size_t close = host.find(']');
        // For "[::1]:8080", `close` is 4, so the address is the three characters "::1" and the
        // port, from position 6, is "8080". Without a closing bracket everything after the first
        // one is the address. For "[::1]" the comparison starts at the end of the string, which
        // compare allows, and finds no colon.
        address = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && host.compare(close + 1, 1, ":") == 0) {
            port = host.substr(close + 2);
        }
    } else if (const std::size_t colon = host.find(':');
               colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        // Reached only with exactly one colon, as in "name:8080". An IPv6 address such as "::1"
        // has at least two and goes to the branch below, which accepts it.
        address = host.substr(0, colon);
        port = host.substr(colon + 1);
    } else {
        return true;
    }
    const std::string said = "host '" + host + "'" + from(options.host_from) + ": ";
    // An exact command is suggested only when the part after the colon is a usable port;
    // "name:http" or "name:" gets the general advice instead.
    if (valid_port(port)) {
        return usage_error(failure, said + "the port goes in -p (or $PORT): -H " + address + " -p " + port);
    }
    return usage_error(failure, said + (host.front() == '['
                                            ? "an IPv6 address goes without brackets: -H " + address
                                            : std::string("give an address or a host name, the port in -p")));
}

} // namespace

bool parse_arguments(int argc, char** argv, Options& options, Failure& failure)
{
    // Every row has a null flag pointer, so getopt_long returns the last column, and a long option
    // with a letter arrives in take_option exactly as its short form does. The row of zeros ends
    // the table.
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
        {"in-flight", required_argument, nullptr, IN_FLIGHT},
        {"retry", required_argument, nullptr, RETRY},
        {"all", no_argument, nullptr, ALL},
        {"delete", no_argument, nullptr, DELETE},
        {"modify-window", required_argument, nullptr, MODIFY_WINDOW},
        {"whole-file", no_argument, nullptr, WHOLE_FILE},
        {"checksum", no_argument, nullptr, CHECKSUM},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Set before the options are read, so that -H and -p override the environment. The sources set
    // below replace the "-H" and "-p" that Options starts with; take_option puts those back when
    // the option is given.
    options.host = environment("HOST", "127.0.0.1");
    options.port = environment("PORT", "5000");
    options.host_from = std::getenv("HOST") != nullptr && *std::getenv("HOST") != '\0' ? "$HOST" : "";
    options.port_from = std::getenv("PORT") != nullptr && *std::getenv("PORT") != '\0' ? "$PORT" : "";
    // Our own messages, which name the program the same way wherever it lives.
    opterr = 0;
    int option = 0;
    // The leading ':' makes a missing value come back as ':' instead of '?', which gives it its
    // own message. The short letters here and the rows of LONG_OPTIONS have to agree on which
    // options take a value.
    while ((option = getopt_long(argc, argv, ":H:p:o:nU0qt:j:hV", LONG_OPTIONS, nullptr)) != -1) {
        if (!take_option(option, argv, options, failure)) {
            return false;
        }
    }
    // Answered before the command, host and port are checked, so --help works with no command or
    // with a bad $PORT. A bad option anywhere in the loop still fails first, and help wins when
    // both are given.
    if (options.help || options.version) {
        options.command = options.help ? Command::HELP : Command::VERSION;
        return true;
    }
    if (optind >= argc) {
        return usage_error(failure, "no command given");
    }
    const std::string command = argv[optind];
    // GNU getopt_long by default moves the names behind the options, so by now everything after
    // the command is a name, even if options were written between them. The range is empty when
    // the command stands alone.
    options.names.assign(argv + optind + 1, argv + argc);
    if (!check_command(command, options, failure)) {
        return false;
    }
    options.command = command == "list" ? Command::LIST : command == "get" ? Command::GET : Command::MIRROR;
    return check_endpoint(options, failure) && check_tls_options(options.tls, failure);
}

} // namespace fileclient
