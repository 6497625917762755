#include "get.h"

#include "output.h"
#include "printable.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace fileclient
{

namespace
{

// The first wait before a retry and the longest; each wait doubles the last.
constexpr auto FIRST_RETRY_WAIT = std::chrono::seconds(1);
constexpr auto LONGEST_RETRY_WAIT = std::chrono::seconds(30);

// The capacity a pipe that file bytes go into is raised to: by default the
// most an unprivileged process may set (/proc/sys/fs/pipe-max-size).
constexpr int PIPE_CAPACITY = 1 << 20;

// A name that, saved under itself, stays in the directory it is saved in.
bool is_plain_name(std::string_view name)
{
    return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// What stat says is at `path` (following links): 0 when nothing is.
mode_t file_type(const std::string& path)
{
    struct stat status {
    };
    return stat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

// `name` saved under itself in `directory` ("" for the current one). A name
// that begins with a dash gets "./" before it, so that messages cannot read it
// as an option or as standard output.
std::string saved_path(const std::string& directory, const std::string& name)
{
    if (directory.empty()) {
        return name.front() == '-' ? "./" + name : name;
    }
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Waits `duration`, or less when a signal asks the run to end.
void pause_for(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (interrupted == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(100), end - std::chrono::steady_clock::now()));
    }
}

// What a file is, whatever the path that led to it.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
};

// A stream (standard output, a FIFO, a socket, a device) kept open for the
// targets after the one that opened it, and what it is. It is closed when the
// run ends.
struct Stream {
    Output output;
    bool standard_output = false;
    Identity identity;
};

struct Job {
    const Targets& targets;
    std::size_t count; // of targets
    const Endpoint& endpoint;
    const GetOptions& options;
    Progress& progress;
    Tally& tally;
    std::vector<Failure> failures; // one for each target, written by the thread that fetched it
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    bool sequential = true; // one connection: the only one that touches `stream`
    Stream stream;
};

// What `target` leads to when that is a stream (not a regular file, a
// directory or a symbolic link left unfollowed), as device and inode, looked
// at as the target's rules look: links are followed only where they are. A
// socket's identity is that of its name, not of the connection made to it.
bool stream_identity(const Target& target, Identity& identity)
{
    struct stat status {
    };
    const int found =
        target.from_list ? lstat(target.path.c_str(), &status) : stat(target.path.c_str(), &status);
    if (found != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) {
        return false;
    }
    identity = Identity{status.st_dev, status.st_ino};
    return true;
}

// Whether `target` leads to what `stream` is: its own standard output, or the
// same device and inode.
bool leads_to(const Target& target, const Stream& stream)
{
    if (stream.output.fd < 0) {
        return false;
    }
    if (target.to_stdout || stream.standard_output) {
        return target.to_stdout && stream.standard_output;
    }
    Identity identity;
    return stream_identity(target, identity) && identity.device == stream.identity.device &&
           identity.inode == stream.identity.inode;
}

// Keeps the stream `own`, just opened for `target`, open for the targets after
// it, when the run is sequential and no stream is kept yet; `output` is then
// the kept one.
void keep_stream(Job& job, const Target& target, Output& own, Output*& output)
{
    if (!job.sequential || job.stream.output.fd >= 0) {
        return;
    }
    Stream& stream = job.stream;
    if (own.destination == Destination::STANDARD_OUTPUT) {
        stream.standard_output = true;
    } else if (own.destination != Destination::IN_PLACE || !stream_identity(target, stream.identity)) {
        return;
    }
    stream.output = std::move(own);
    own = Output{};
    output = &stream.output;
}

// Opens where the target's bytes go into `own`, or takes the stream kept
// open, when the target leads to it. `output` is then what to write.
bool open_target(Job& job, Session& session, const Target& target, Output& own, Output*& output)
{
    output = &own;
    if (job.sequential && leads_to(target, job.stream)) {
        output = &job.stream.output;
        return true;
    }
    OutputRules rules;
    rules.no_clobber = job.options.no_clobber;
    if (target.from_list) {
        rules.root = job.targets.root;
        rules.inside = target.name;
    }
    rules.quiet = job.options.quiet;
    if (!open_output(target.path, target.to_stdout, rules, own, session.failure)) {
        return false;
    }
    keep_stream(job, target, own, output);
    return true;
}

// What the tries of one target share: where its bytes go, opened by the
// first try, and how far a temporary file kept between tries has come.
struct Attempt {
    Output own;
    Output* output = nullptr; // set once opened: `own` or the stream kept open
    bool versioned = false;   // `version` is that of the bytes written
    FileVersion version;
    std::uint64_t written = 0; // bytes in the temporary file, from its start, in order
};

// What one file's transfer has come to, for the sink's calls.
struct Transfer {
    Job& job;
    Session& session;
    Attempt& attempt;
    Output& output;
    std::uint64_t size = 0; // announced to the progress line
    std::uint64_t done = 0; // arrived in this try
    bool begun = false;
    std::uint64_t most = std::numeric_limits<std::uint64_t>::max(); // bytes the file may have
};

// Whether `version` is the one `target` was listed with (any, for a target
// not from a tree listing). A file that changed since is not fetched: what
// the listing said of it no longer holds, and the next mirror takes it.
bool as_listed(Session& session, const Target& target, const FileVersion& version)
{
    const std::optional<FileVersion>& listed = target.listed;
    if (!listed || (version.size == listed->size && version.mtime_seconds == listed->mtime_seconds &&
                    version.mtime_nanoseconds == listed->mtime_nanoseconds)) {
        return true;
    }
    return fail(session.failure, Failure::SERVER,
                quoted(target.name) + " changed since it was listed (" + std::to_string(listed->size) +
                    " bytes then, " + std::to_string(version.size) + " now); a later mirror fetches it");
}

// Announces `size` more bytes to the progress line, once a try.
void begin_transfer(Transfer& transfer, std::uint64_t size)
{
    if (!transfer.begun) {
        transfer.begun = true;
        transfer.size = size;
        progress_begin_file(transfer.job.progress, size);
    }
}

// Takes back what the progress line was told of a try that starts over.
void forget_transfer(Transfer& transfer)
{
    if (transfer.begun) {
        progress_end_file(transfer.job.progress, transfer.size, transfer.done, false);
    }
    transfer.begun = false;
    transfer.size = 0;
    transfer.done = 0;
}

// The sink that writes a reply into `transfer.output` and counts it. A
// temporary file is written at the offsets the bytes have in the file, so
// that a transfer may go on from where it was cut.
Sink sink_for(Transfer& transfer)
{
    Sink sink;
    sink.begin = [&transfer](std::uint64_t announced) { begin_transfer(transfer, announced); };
    sink.write = [&transfer](std::string_view bytes) {
        Output& output = transfer.output;
        Attempt& attempt = transfer.attempt;
        if (attempt.written + bytes.size() > transfer.most) {
            return fail(transfer.session.failure, Failure::SERVER,
                        printable_name(output.path) + ": more bytes came than the " +
                            std::to_string(transfer.most) + " it was listed with");
        }
        const bool positioned = output.destination == Destination::REPLACE;
        if (!(positioned ? write_output_at(output, bytes, attempt.written) : write_output(output, bytes))) {
            return local_failure(transfer.session.failure, "writing " + printable_name(output.path));
        }
        attempt.written += bytes.size();
        transfer.done += bytes.size();
        progress_add(transfer.job.progress, bytes.size());
        return true;
    };
    // Into a pipe (standard output or a FIFO), the bytes go straight from the
    // connection: they need not pass through this process.
    struct stat status {
    };
    const int fd = transfer.output.fd;
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
        sink.pipe = fd;
        // A pipe of the usual 64 KiB wakes its reader for every 64 KiB; a
        // larger one lets both ends move more at a time. It is never made
        // smaller, and where the system refuses it stays as it is.
        if (fcntl(fd, F_GETPIPE_SZ) < PIPE_CAPACITY) {
            fcntl(fd, F_SETPIPE_SZ, PIPE_CAPACITY);
        }
        sink.moved = [&transfer](std::size_t count, int error) {
            if (error != 0) {
                errno = error;
                return local_failure(transfer.session.failure,
                                     "writing " + printable_name(transfer.output.path));
            }
            transfer.attempt.written += count;
            transfer.done += count;
            progress_add(transfer.job.progress, count);
            return true;
        };
    }
    return sink;
}

// How many times a file that changes while it is fetched is started over
// before the try fails.
constexpr unsigned MAX_RESTARTS = 3;

enum class Outcome { DONE, FAILED, CHANGED };

// Empties what a try wrote, for a transfer that starts over from byte 0.
// Bytes that went into a stream (standard output, a device) cannot be taken
// back: the file then fails.
bool start_over(Transfer& transfer, const Target& target)
{
    Attempt& attempt = transfer.attempt;
    if (attempt.written > 0 && transfer.output.destination != Destination::REPLACE) {
        return fail(transfer.session.failure, Failure::SERVER,
                    quoted(target.name) +
                        " changed while it was fetched, and what came of it is already written to " +
                        printable_name(transfer.output.path));
    }
    if (attempt.written > 0 && !restart_output(transfer.output)) {
        return local_failure(transfer.session.failure, "writing " + printable_name(transfer.output.path));
    }
    attempt.written = 0;
    attempt.versioned = false;
    return true;
}

// Fetches the rest of the file by ranges from `attempt.written` on, over a
// connection to a server known to offer them. The first reply gives the
// version when none is known; every later one must have the same.
Outcome fetch_ranges(Transfer& transfer, const Target& target, const Sink& sink)
{
    Attempt& attempt = transfer.attempt;
    for (;;) {
        if (attempt.versioned) {
            begin_transfer(transfer, attempt.version.size - std::min(attempt.written, attempt.version.size));
            if (attempt.written >= attempt.version.size) {
                return Outcome::DONE;
            }
        }
        // Before the version is known, no more than a listed file has.
        const std::uint64_t length = std::min(
            attempt.versioned ? attempt.version.size - attempt.written : transfer.most, MAX_RANGE_DATA);
        FileVersion version;
        std::uint64_t count = 0;
        bool taken = true;
        const RangeResult result =
            request_range(transfer.session, target.name, attempt.written, length,
                          attempt.versioned ? &attempt.version : nullptr, version, sink, count, taken);
        if (result == RangeResult::CHANGED) {
            return Outcome::CHANGED;
        }
        if (result == RangeResult::FAILED || !taken) {
            return Outcome::FAILED;
        }
        if (!attempt.versioned) {
            if (!as_listed(transfer.session, target, version)) {
                return Outcome::FAILED;
            }
            attempt.version = version;
            attempt.versioned = true;
        }
    }
}

// Whether the run is one file to be fetched over several connections.
bool job_is_one_file(const Job& job)
{
    return job.count == 1 && job.options.parallel > 1;
}

// A file at least this large is fetched in parts over -j connections; a
// smaller one comes faster over the one already open.
constexpr std::uint64_t PARALLEL_THRESHOLD = std::uint64_t{16} << 20U;

// Fetches the bytes [begin, end) of the file of `version` over `session`
// into the temporary file, at their offsets: a connection of its own for one
// part of a file fetched in parallel. Its first request checks that the
// server has ranges and the same version of the file.
bool fetch_part(Job& job, Session& session, const Target& target, const Output& output,
                const FileVersion& version, std::uint64_t begin, std::uint64_t end)
{
    FileProbe probe;
    if (!connect_session(session, job.endpoint) || !request_version(session, target.name, probe)) {
        return false;
    }
    if (!offers(session, FEATURE_RANGES) || !probe.known || !(probe.version == version)) {
        return fail(session.failure, Failure::SERVER,
                    quoted(target.name) + " changed while it was fetched, or " + session.peer +
                        " is not the server the first part came from");
    }
    std::uint64_t offset = begin;
    Sink sink;
    sink.write = [&](std::string_view bytes) {
        if (!write_output_at(output, bytes, offset)) {
            return local_failure(session.failure, "writing " + printable_name(output.path));
        }
        offset += bytes.size();
        progress_add(job.progress, bytes.size());
        return true;
    };
    while (offset < end) {
        FileVersion got;
        std::uint64_t count = 0;
        bool taken = true;
        const RangeResult result =
            request_range(session, target.name, offset, std::min(end - offset, MAX_RANGE_DATA), &version, got,
                          sink, count, taken);
        if (result == RangeResult::CHANGED) {
            return fail(session.failure, Failure::SERVER,
                        quoted(target.name) + " changed while it was fetched");
        }
        if (result != RangeResult::DONE || !taken) {
            return false;
        }
    }
    return true;
}

// Fetches one large file in parts over -j connections at once, the first of
// them `transfer.session`, which found the version. A part that fails fails
// the file; the next try, when there is one, starts it over.
Outcome fetch_parallel(Transfer& transfer, const Target& target)
{
    Job& job = transfer.job;
    Attempt& attempt = transfer.attempt;
    const FileVersion version = attempt.version;
    const std::uint64_t parts = job.options.parallel;
    begin_transfer(transfer, version.size);
    std::vector<Session> sessions(parts - 1);
    std::vector<char> done(parts, 0);
    const auto bounds = [&](std::uint64_t part) { return version.size / parts * part; };
    const auto run = [&](std::uint64_t part, Session& session) {
        const std::uint64_t end = part + 1 == parts ? version.size : bounds(part + 1);
        done[part] = fetch_part(job, session, target, transfer.output, version, bounds(part), end) ? 1 : 0;
    };
    std::vector<std::thread> threads;
    for (std::uint64_t part = 1; part < parts; ++part) {
        threads.push_back(thread_without_signals(run, part, std::ref(sessions[part - 1])));
    }
    run(0, transfer.session);
    for (std::thread& thread : threads) {
        thread.join();
    }
    bool all = done[0] != 0;
    for (Session& session : sessions) {
        close_session(session);
        if (session.failure != Failure::NONE) {
            all = false;
            transfer.session.transient = transfer.session.transient || session.transient;
            fail(transfer.session.failure, session.failure, "");
        }
    }
    all = all && std::all_of(done.begin(), done.end(), [](char part) { return part != 0; });
    transfer.done = all ? version.size : 0;
    attempt.written = all ? version.size : 0;
    if (!all) {
        attempt.versioned = false;
    }
    return all ? Outcome::DONE : Outcome::FAILED;
}

// Asks for the file's version before its bytes where the transfer needs it
// first: for one file over several connections on a connection whose server
// is known to have ranges (`in_parts` is then set when it is large enough to
// be fetched so; on a new connection the file request's probe finds it out at
// no cost), and to go on from where a cut try
// stopped on a new connection (the bytes written are dropped when the
// version is not theirs). False for a failure.
bool version_first(Transfer& transfer, const Target& target, bool& in_parts)
{
    Session& session = transfer.session;
    Attempt& attempt = transfer.attempt;
    in_parts = false;
    FileProbe probe;
    if (job_is_one_file(transfer.job) && attempt.written == 0 && session.discovered &&
        offers(session, FEATURE_RANGES)) {
        if (!request_version(session, target.name, probe)) {
            return false;
        }
        if (probe.known) {
            if (!as_listed(session, target, probe.version)) {
                return false;
            }
            attempt.version = probe.version;
            attempt.versioned = true;
            in_parts = probe.version.size >= PARALLEL_THRESHOLD;
        }
        return true;
    }
    if (attempt.written > 0 && attempt.versioned && !session.discovered) {
        if (!request_version(session, target.name, probe)) {
            return false;
        }
        if (!probe.known || !(probe.version == attempt.version)) {
            return start_over(transfer, target);
        }
    }
    return true;
}

// One transfer of a target over the connection `session`: by ranges where the
// server is known to offer them, else by a file request, which also finds out
// what a new connection's server offers. A temporary file that a cut try left
// is gone on with when the server has ranges and the file's version is the
// one its bytes came from; otherwise it starts over.
Outcome fetch_file(Transfer& transfer, const Target& target)
{
    Session& session = transfer.session;
    Attempt& attempt = transfer.attempt;
    const Sink sink = sink_for(transfer);
    const bool resumable = transfer.output.destination == Destination::REPLACE;
    bool in_parts = false;
    if (resumable && !version_first(transfer, target, in_parts)) {
        return Outcome::FAILED;
    }
    if (in_parts) {
        return fetch_parallel(transfer, target);
    }
    if (session.discovered && offers(session, FEATURE_RANGES)) {
        if ((!resumable || !attempt.versioned) && attempt.written > 0 && !start_over(transfer, target)) {
            return Outcome::FAILED;
        }
        return fetch_ranges(transfer, target, sink);
    }
    if (attempt.written > 0 && !start_over(transfer, target)) {
        return Outcome::FAILED;
    }
    // A path longer than a file request can carry comes by ranges alone; its
    // first request on a new connection is one every server answers.
    if (!is_requestable_name(target.name)) {
        FileProbe version;
        if (!session.discovered && !request_version(session, target.name, version)) {
            return Outcome::FAILED;
        }
        if (!offers(session, FEATURE_RANGES)) {
            fail(session.failure, Failure::SERVER,
                 quoted(target.name) + ": " + session.peer +
                     " does not offer ranges, and a file request cannot carry so long a path");
            return Outcome::FAILED;
        }
        return fetch_ranges(transfer, target, sink);
    }
    FileProbe probe;
    probe.parts_from = resumable && job_is_one_file(transfer.job) ? PARALLEL_THRESHOLD : 0;
    const bool fetched = request_file(session, target.name, sink, &probe);
    if (probe.known && !as_listed(session, target, probe.version)) {
        return Outcome::FAILED;
    }
    if (probe.known) {
        attempt.version = probe.version;
        attempt.versioned = true;
    }
    if (fetched) {
        return Outcome::DONE;
    }
    if (probe.in_parts) {
        return fetch_parallel(transfer, target);
    }
    return probe.needs_ranges ? fetch_ranges(transfer, target, sink) : Outcome::FAILED;
}

// One try at one target. Where its bytes go is settled before the first
// request is sent, so a target that cannot be written costs the server
// nothing, and is kept for the tries after it. A file cut short may be fetched
// again unless bytes of it already went where they cannot be taken back
// (standard output, a device); into a temporary file, the next try goes on
// from where this one was cut.
bool fetch_once(Job& job, Session& session, const Target& target, Attempt& attempt, bool& retryable)
{
    if (attempt.output == nullptr) {
        Output* opened = nullptr;
        if (!open_target(job, session, target, attempt.own, opened)) {
            return false;
        }
        attempt.output = opened;
        if (opened->destination == Destination::SKIPPED) {
            ++job.tally.kept;
            return true;
        }
    }
    if (attempt.output->destination == Destination::SKIPPED) {
        return true;
    }
    Output& output = *attempt.output;
    const bool kept_open = attempt.output == &job.stream.output;
    Transfer transfer{job, session, attempt, output};
    if (target.listed) {
        transfer.most = target.listed->size;
    }
    Outcome outcome = Outcome::FAILED;
    for (unsigned restarts = 0; connect_session(session, job.endpoint); ++restarts) {
        outcome = fetch_file(transfer, target);
        if (outcome != Outcome::CHANGED) {
            break;
        }
        // The file changed between two ranges: what was written is of another
        // version, so the file starts over on a new connection.
        forget_transfer(transfer);
        if (!start_over(transfer, target)) {
            outcome = Outcome::FAILED;
            break;
        }
        if (restarts + 1 >= MAX_RESTARTS) {
            fail(session.failure, Failure::SERVER,
                 quoted(target.name) + " changed " + std::to_string(MAX_RESTARTS) +
                     " times while it was fetched; try again later");
            outcome = Outcome::FAILED;
            break;
        }
    }
    bool fetched = outcome == Outcome::DONE;
    if (fetched && output.destination == Destination::REPLACE && attempt.versioned &&
        attempt.written != attempt.version.size) {
        fetched =
            broken(session, Failure::PROTOCOL,
                   "malformed reply: " + std::to_string(attempt.written) + " bytes of " +
                       quoted(target.name) + ", whose version has " + std::to_string(attempt.version.size));
    }
    if (fetched && job.options.set_mtime && attempt.versioned) {
        output.set_mtime = true;
        output.mtime = timespec{static_cast<time_t>(attempt.version.mtime_seconds),
                                static_cast<long>(attempt.version.mtime_nanoseconds)};
    }
    retryable = output.destination == Destination::REPLACE || transfer.done == 0;
    // A temporary file cut short is kept for the next try when one may come.
    const bool keep_for_retry = !fetched && output.destination == Destination::REPLACE && session.transient &&
                                job.endpoint.retries > 0;
    bool kept = fetched;
    if (!kept_open && !keep_for_retry) {
        kept = close_output(output, fetched, session.failure);
        attempt.output = nullptr;
    }
    progress_end_file(job.progress, transfer.size, transfer.done, kept);
    if (kept) {
        ++job.tally.fetched;
        job.tally.bytes += transfer.done;
    }
    return kept;
}

// Takes targets one at a time until none is left or the run must end.
void work(Job& job, Session& session)
{
    for (;;) {
        const std::size_t index = job.next++;
        if (index >= job.count || job.stop || interrupted != 0) {
            break;
        }
        const Target target = target_at(job.targets, index);
        session.failure = Failure::NONE;
        Attempt state;
        const auto attempt = [&](Session& tried, bool& retryable) {
            return fetch_once(job, tried, target, state, retryable);
        };
        if (!with_retries(session, job.endpoint, quoted(target.name), attempt)) {
            ++job.tally.failed;
        }
        // A temporary file kept for a try that did not come.
        if (state.output == &state.own) {
            close_output(state.own, false, session.failure);
        }
        job.failures[index] = session.failure;
        if (!session.in_step) {
            job.stop = true; // a network or protocol failure ends the run
        }
    }
    close_session(session);
}

} // namespace

std::size_t target_count(const Targets& targets)
{
    return targets.listed != nullptr ? targets.listed->offsets.size() : targets.named.size();
}

Target target_at(const Targets& targets, std::size_t index)
{
    if (targets.listed == nullptr) {
        return targets.named[index];
    }
    std::string name(listed_name(*targets.listed, targets.listed->offsets[index]));
    std::string path = saved_path(targets.directory, name);
    return Target{std::move(name), std::move(path), false, true, std::nullopt};
}

bool make_targets(const std::vector<std::string>& names, const std::string& output, Targets& targets,
                  Failure& failure)
{
    const bool to_stdout = output == "-";
    const mode_t type = output.empty() || to_stdout ? 0 : file_type(output);
    const bool into_directory = type == S_IFDIR;
    // A device, FIFO or socket takes any number of files, one after the other.
    const bool into_stream = type != 0 && type != S_IFDIR && type != S_IFREG;
    if (!output.empty() && !to_stdout && !into_directory && !into_stream && names.size() > 1) {
        return fail(
            failure, Failure::USAGE,
            "-o FILE takes one NAME; for several use -o DIRECTORY, -o - or a device such as /dev/null");
    }
    targets.one_output = to_stdout || into_stream;
    for (const std::string& name : names) {
        if (!is_requestable_name(name)) {
            return fail(failure, Failure::USAGE,
                        quoted(name) + ": a file name has 1 to " + std::to_string(MAX_REQUESTED_NAME) +
                            " bytes");
        }
        Target target{name, output, to_stdout, false, std::nullopt};
        if (!to_stdout && (into_directory || output.empty())) {
            if (!is_plain_name(name)) {
                return fail(
                    failure, Failure::USAGE,
                    quoted(name) +
                        " cannot be saved under its own name: a path into a subdirectory (which only a "
                        "server with the extensions serves) is fetched with -o FILE or -o -");
            }
            target.path = saved_path(output, name);
        }
        targets.named.push_back(target);
    }
    return true;
}

void mirror_targets(const NameList& list, const std::string& directory, Targets& targets)
{
    targets.listed = &list;
    targets.directory = directory;
}

bool connect_session(Session& session, const Endpoint& endpoint)
{
    if (fd_of(session.socket) >= 0 && session.in_step) {
        return true;
    }
    close_session(session);
    session.connect_timeout = endpoint.connect_timeout;
    session.idle_timeout = endpoint.idle_timeout;
    session.host_from = endpoint.host_from;
    session.tls_context = endpoint.tls;
    return open_session(session, endpoint.host, endpoint.port);
}

bool with_retries(Session& session, const Endpoint& endpoint, const std::string& what,
                  const std::function<bool(Session& session, bool& retryable)>& attempt)
{
    std::chrono::milliseconds wait = FIRST_RETRY_WAIT;
    for (unsigned tried = 0;; ++tried) {
        session.transient = false;
        bool retryable = true;
        if (attempt(session, retryable)) {
            return true;
        }
        if (!session.transient || !retryable || tried >= endpoint.retries || interrupted != 0) {
            return false;
        }
        say("trying " + what + " again in " + seconds(wait) + " (retry " + std::to_string(tried + 1) +
            " of " + std::to_string(endpoint.retries) + ")");
        close_session(session);
        session.failure = Failure::NONE;
        pause_for(wait);
        wait = std::min<std::chrono::milliseconds>(2 * wait, LONGEST_RETRY_WAIT);
    }
}

bool get_files(const Targets& targets, const Endpoint& endpoint, const GetOptions& options, Session& first,
               Tally& tally, Failure& failure)
{
    const std::size_t total = target_count(targets);
    Progress progress;
    progress.enabled = options.progress;
    progress_start(progress, total == 1 ? printable_name(target_at(targets, 0).name) : "", total);
    const std::size_t count =
        targets.one_output ? 1
                           : std::clamp<std::size_t>(options.parallel, 1, std::max<std::size_t>(total, 1));
    Job job{targets, total, endpoint,   options, progress, tally, std::vector<Failure>(total),
            {},      {},    count == 1, {}};
    std::vector<Session> sessions(count);
    // The first worker's session takes over the connection and its TLS state.
    sessions[0] = std::move(first);
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < count; ++i) {
        workers.push_back(thread_without_signals(work, std::ref(job), std::ref(sessions[i])));
    }
    work(job, sessions[0]);
    for (std::thread& worker : workers) {
        worker.join();
    }
    bool ok = true;
    if (job.stream.output.fd >= 0 && !close_output(job.stream.output, true, failure)) {
        ok = false;
    }
    for (const Failure kind : job.failures) {
        if (kind != Failure::NONE) {
            ok = fail(failure, kind, "");
            break; // the first, in the order given, decides
        }
    }
    if (interrupted != 0) {
        ok = fail(failure, Failure::INTERRUPTED, "");
    }
    // Every target was tried unless the run ended early.
    const bool complete = ok && job.next >= total;
    progress_finish(progress, complete);
    return complete;
}

} // namespace fileclient
