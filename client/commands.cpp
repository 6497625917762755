#include "commands.h"

#include "get.h"
#include "mirror.h"
#include "printable.h"
#include "progress.h"
#include "requests.h"
#include "tls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileclient
{

namespace
{

// A name as a terminal shows it in a list: as it is when it needs no escaping,
// else in the $'...' form a shell reads back into the same bytes.
std::string shown_in_list(std::string_view name)
{
    std::string shown = printable_name(name);
    return shown == name ? shown : quoted(name);
}

Endpoint endpoint_of(const Options& options, const TlsContext* tls)
{
    Endpoint endpoint;
    endpoint.host = options.host;
    endpoint.port = options.port;
    endpoint.host_from = from(options.host_from);
    endpoint.connect_timeout = options.connect_timeout;
    endpoint.idle_timeout = options.idle_timeout;
    endpoint.retries = options.retries;
    endpoint.tls = tls;
    return endpoint;
}

// Asks for the list, connecting first and trying again as --retry allows.
bool fetch_list(Session& session, const Endpoint& endpoint, NameList& list)
{
    const auto attempt = [&](Session& tried, bool&) {
        list = NameList{};
        return connect_session(tried, endpoint) && request_list(tried, list);
    };
    return with_retries(session, endpoint, "the list", attempt);
}

// A mirror's first request, as request_first_page makes it, connecting first
// and trying again as --retry allows.
bool fetch_first_page(Session& session, const Endpoint& endpoint, std::string& page, bool& tree)
{
    const auto attempt = [&](Session& tried, bool&) {
        return connect_session(tried, endpoint) && request_first_page(tried, page, tree);
    };
    return with_retries(session, endpoint, "the listing of the served directory", attempt);
}

// Prints the names of a list. Names come from the server: on a terminal they
// are shown escaped, so that they cannot move the cursor or retitle the
// window; into a pipe or a file they are written as they are, except that a
// name holding a newline is left out (it would read as two names, the second
// of the server's choosing); with -0 every name is written as it is.
bool run_list(Session& session, const Options& options, const TlsContext* tls)
{
    NameList list;
    if (!fetch_list(session, endpoint_of(options, tls), list)) {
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

// Opens the directory a mirror or get --all saves into ("" for the current
// one), made first when it is missing. Every file the server names is saved
// through this opening of the directory the user named, never through a link
// below it.
bool open_root(const std::string& directory, OwnedFd& root, Failure& failure)
{
    if (!directory.empty() && !make_directory(directory, failure)) {
        return false;
    }
    const std::string opened = directory.empty() ? "." : directory;
    root = own_fd(open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd_of(root) >= 0 || local_failure(failure, "cannot read the directory " + printable_name(opened));
}

// The summary line of a mirror: files fetched, kept and failed; bytes; time.
void summarise(const Tally& tally, bool removing, std::chrono::steady_clock::duration took)
{
    const std::string removed = removing ? ", " + std::to_string(tally.removed.load()) + " removed" : "";
    say(std::to_string(tally.fetched.load()) + " fetched, " + std::to_string(tally.kept.load()) + " kept, " +
        std::to_string(tally.failed.load()) + " failed" + removed + "; " + format_size(tally.bytes) + " in " +
        seconds(std::chrono::duration_cast<std::chrono::milliseconds>(took)));
}

// The names of `list`, sorted, for a flat mirror's --delete.
std::vector<std::string> sorted_names(const NameList& list)
{
    std::vector<std::string> names;
    names.reserve(list.offsets.size());
    for (const std::uint32_t offset : list.offsets) {
        names.emplace_back(listed_name(list, offset));
    }
    std::sort(names.begin(), names.end());
    return names;
}

GetOptions get_options(const Options& options)
{
    GetOptions get;
    get.progress = !options.quiet && isatty(STDERR_FILENO) == 1;
    get.no_clobber = options.no_clobber;
    get.quiet = options.quiet;
    get.parallel = options.parallel;
    get.in_flight = options.in_flight;
    get.whole_file = options.whole_file;
    return get;
}

// Mirrors the tree of a server that lists it, and ends with the summary line.
bool run_tree_mirror(Session& session, const Endpoint& endpoint, const Options& options, int root,
                     std::string first_page, std::chrono::steady_clock::time_point start, Failure& failure)
{
    Tally tally;
    const MirrorOptions mirror{options.names.front(), root, options.delete_unlisted, options.modify_window,
                               options.checksum};
    const bool ok =
        mirror_tree(session, endpoint, get_options(options), mirror, std::move(first_page), tally, failure);
    if (!options.quiet) {
        summarise(tally, options.delete_unlisted, std::chrono::steady_clock::now() - start);
    }
    return ok;
}

// The targets of every name of a list: a get --all, or the mirror of a
// server that lists no directories.
void flat_targets(const Session& session, const Options& options, NameList& list,
                  const std::string& directory, Targets& targets)
{
    // Said once, so that a mirror of a server with subdirectories it cannot
    // show is not taken for a copy of its whole tree.
    if (options.command == Command::MIRROR && !options.quiet) {
        say("note: " + session.peer +
            " does not list directories (a server without the extensions): only its top level is mirrored");
    }
    // A list that names a file twice would have it fetched twice, and each
    // copy written over the last.
    if (const std::size_t repeated = drop_repeated_names(list); repeated > 0) {
        say("warning: the list names " + std::to_string(repeated) + (repeated == 1 ? " file" : " files") +
            " more than once; each is fetched once");
    }
    mirror_targets(list, directory, targets);
}

bool run_get(Session& session, const Options& options, const TlsContext* tls, Failure& failure)
{
    const Endpoint endpoint = endpoint_of(options, tls);
    Targets targets;
    NameList list;
    OwnedFd root;
    const bool all = options.command == Command::MIRROR || options.all;
    const std::string directory = options.command == Command::MIRROR ? options.names.front() : options.output;
    const auto start = std::chrono::steady_clock::now();
    if (!all) {
        if (!make_targets(options.names, options.output, targets, failure)) {
            return false;
        }
    } else {
        if (!open_root(directory, root, failure)) {
            return false;
        }
        // A server that lists its tree is mirrored whole, and only what
        // changed is fetched; it is never asked for the flat list.
        if (options.command == Command::MIRROR) {
            std::string first_page;
            bool tree = false;
            if (!fetch_first_page(session, endpoint, first_page, tree)) {
                return false;
            }
            if (tree) {
                return run_tree_mirror(session, endpoint, options, fd_of(root), std::move(first_page), start,
                                       failure);
            }
        }
        if (!fetch_list(session, endpoint, list)) {
            return false;
        }
        flat_targets(session, options, list, directory, targets);
        targets.root = fd_of(root);
    }
    Tally tally;
    bool ok = get_files(targets, endpoint, get_options(options), session, tally, failure);
    // A flat mirror holds the top level only; only a list fetched whole says
    // which files the server no longer has.
    if (ok && options.command == Command::MIRROR && options.delete_unlisted) {
        delete_unlisted(fd_of(root), directory, sorted_names(list), tally, failure);
        ok = failure == Failure::NONE;
    }
    if (all && !options.quiet) {
        summarise(tally, options.delete_unlisted, std::chrono::steady_clock::now() - start);
    }
    return ok;
}

} // namespace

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

} // namespace fileclient
