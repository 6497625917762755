#include "get.h"

#include "output.h"
#include "parts.h"
#include "plan.h"
#include "printable.h"
#include "progress.h"
#include "rebuild.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fileclient
{

namespace
{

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

// A file fetched, handed on to be made durable and renamed into place
// (close_output) while the next ones arrive.
struct Landing {
    Output output;
    std::size_t index = 0;  // of its target
    std::uint64_t size = 0; // told to the progress line
    std::uint64_t done = 0;
};

// The threads that close fetched files. An fsync is most of a small file's
// save (milliseconds each on a disk, far less each when several are waited
// for at once), so files are closed a few at a time beside the transfers,
// not one after another in their way.
struct Landings {
    std::mutex lock;
    std::condition_variable work; // a landing queued, or the run ending: one thread takes it
    std::condition_variable room; // a landing taken: one fetch waiting for room goes on
    std::deque<Landing> queue;
    bool ending = false;
    std::vector<std::thread> threads; // started with the first landing
};

// How many threads close files, how many files one of them makes durable
// together, and how many may wait for it (each holds its temporary file
// open) before the fetches wait for them. On the development machine (ext4
// on a virtual disk, 3,000 small files through a 50 ms round trip), 4 to 16
// threads of 16 to 256 files were within 10% of each other; 2 threads were
// 25% slower.
constexpr unsigned LANDING_THREADS = 8;
constexpr std::size_t MOST_LANDED_TOGETHER = 32;
constexpr std::size_t MOST_LANDINGS_WAITING = 256;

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
    Stream& stream;
    unsigned in_flight = 1; // file requests outstanding on a connection
    Landings& landings;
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

// The fetch of one target across its tries: where its bytes go, opened by
// the first try, and how far a temporary file kept between tries has come.
struct FileFetch {
    Output own;
    Output* output = nullptr; // set once opened: `own` or the stream kept open
    bool versioned = false;   // `version` is that of the bytes written
    FileVersion version;
    std::uint64_t written = 0; // bytes in the temporary file, from its start (in parts: at their places)
    bool delta_tried = false;  // a rebuild from the local copy was tried: not again
    bool checked = false;      // this try's bytes were checked against the server's hash
    bool mismatched = false;   // a try's bytes did not match it: the next mismatch fails the file
    StreamHash hash;           // of the temporary file's bytes as they were written in order
    // The server offers hashes: seen while a connection to it was open (the
    // fetch in parts gives its connection back before the check).
    bool hashes = false;
};

// One try at a target over one connection, for the sink's calls.
struct Try {
    Job& job;
    Session& session;
    FileFetch& fetch;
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
void announce_size(Try& attempt, std::uint64_t size)
{
    if (!attempt.begun) {
        attempt.begun = true;
        attempt.size = size;
        progress_begin_file(attempt.job.progress, size);
    }
}

// Takes back what the progress line was told of a try that starts over.
void forget_try(Try& attempt)
{
    if (attempt.begun) {
        progress_end_file(attempt.job.progress, attempt.size, attempt.done, false);
    }
    attempt.begun = false;
    attempt.size = 0;
    attempt.done = 0;
}

// The sink that writes a reply into `attempt.output` and counts it. A
// temporary file is written at the offsets the bytes have in the file, so
// that a fetch may go on from where it was cut.
Sink sink_for(Try& attempt)
{
    Sink sink;
    sink.begin = [&attempt](std::uint64_t announced) { announce_size(attempt, announced); };
    sink.write = [&attempt](std::string_view bytes) {
        Output& output = attempt.output;
        FileFetch& fetch = attempt.fetch;
        if (fetch.written + bytes.size() > attempt.most) {
            return fail(attempt.session.failure, Failure::SERVER,
                        printable_name(output.path) + ": more bytes came than the " +
                            std::to_string(attempt.most) + " it was listed with");
        }
        const bool positioned = output.destination == Destination::REPLACE;
        if (!(positioned ? write_output_at(output, bytes, fetch.written) : write_output(output, bytes))) {
            return local_failure(attempt.session.failure, "writing " + printable_name(output.path));
        }
        // What a server with hashes will check is hashed on its way, once.
        if (positioned && offers(attempt.session, FEATURE_SIGNATURES) &&
            !hash_written(fetch.hash, output.fd, fetch.written, bytes)) {
            return local_failure(attempt.session.failure, "reading back " + printable_name(output.path));
        }
        fetch.written += bytes.size();
        attempt.done += bytes.size();
        progress_add(attempt.job.progress, bytes.size());
        return true;
    };
    // Into a pipe (standard output or a FIFO), the bytes go straight from the
    // connection: they need not pass through this process.
    struct stat status {
    };
    const int fd = attempt.output.fd;
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
        sink.pipe = fd;
        // A pipe of the usual 64 KiB wakes its reader for every 64 KiB; a
        // larger one lets both ends move more at a time. It is never made
        // smaller, and where the system refuses it stays as it is.
        if (fcntl(fd, F_GETPIPE_SZ) < PIPE_CAPACITY) {
            fcntl(fd, F_SETPIPE_SZ, PIPE_CAPACITY);
        }
        sink.moved = [&attempt](std::size_t count, int error) {
            if (error != 0) {
                errno = error;
                return local_failure(attempt.session.failure,
                                     "writing " + printable_name(attempt.output.path));
            }
            attempt.fetch.written += count;
            attempt.done += count;
            progress_add(attempt.job.progress, count);
            return true;
        };
    }
    return sink;
}

// How many times a file that changes while it is fetched is started over
// before the try fails.
constexpr unsigned MAX_RESTARTS = 3;

// Empties what a try wrote, for a fetch that starts over from byte 0.
// Bytes that went into a stream (standard output, a device) cannot be taken
// back: the file then fails.
bool start_over(Try& attempt, const Target& target)
{
    FileFetch& fetch = attempt.fetch;
    if (fetch.written > 0 && attempt.output.destination != Destination::REPLACE) {
        return fail(attempt.session.failure, Failure::SERVER,
                    quoted(target.name) +
                        " changed while it was fetched, and what came of it is already written to " +
                        printable_name(attempt.output.path));
    }
    if (fetch.written > 0 && !restart_output(attempt.output)) {
        return local_failure(attempt.session.failure, "writing " + printable_name(attempt.output.path));
    }
    fetch.written = 0;
    fetch.versioned = false;
    forget_hashed(fetch.hash);
    return true;
}

// Fetches the rest of the file by ranges from `fetch.written` on, over a
// connection to a server known to offer them. The first reply gives the
// version when none is known; every later one must have the same.
Outcome fetch_ranges(Try& attempt, const Target& target, const Sink& sink)
{
    FileFetch& fetch = attempt.fetch;
    for (;;) {
        if (fetch.versioned) {
            announce_size(attempt, fetch.version.size - std::min(fetch.written, fetch.version.size));
            if (fetch.written >= fetch.version.size) {
                return Outcome::DONE;
            }
        }
        // Before the version is known, no more than a listed file has.
        const std::uint64_t length =
            std::min(fetch.versioned ? fetch.version.size - fetch.written : attempt.most, MAX_RANGE_DATA);
        FileVersion version;
        std::uint64_t count = 0;
        bool taken = true;
        const RangeResult result =
            request_range(attempt.session, target.name, fetch.written, length,
                          fetch.versioned ? &fetch.version : nullptr, version, sink, count, taken);
        if (result == RangeResult::CHANGED) {
            return Outcome::CHANGED;
        }
        if (result == RangeResult::FAILED || !taken) {
            return Outcome::FAILED;
        }
        if (!fetch.versioned) {
            if (!as_listed(attempt.session, target, version)) {
                return Outcome::FAILED;
            }
            fetch.version = version;
            fetch.versioned = true;
        }
    }
}

// Fetches the file in `parts` parts at once, the first over this try's
// connection, which just gave the version. A part that fails fails the file;
// the next try, when there is one, starts it over.
Outcome fetch_in_parts(Try& attempt, const Target& target, unsigned parts)
{
    FileFetch& fetch = attempt.fetch;
    announce_size(attempt, fetch.version.size);
    const FileParts file{target.name,     fetch.version,         parts,
                         &attempt.output, &attempt.job.progress, &fetch.hash};
    std::uint64_t written = 0;
    const Outcome outcome = fetch_parts(file, attempt.job.endpoint, attempt.session, written);
    attempt.done = written;
    fetch.written = written;
    if (outcome == Outcome::FAILED && !start_over(attempt, target)) {
        return Outcome::FAILED;
    }
    return outcome;
}

// Asks for the file's version alone, on a connection that may be new (which
// then finds out what its server offers too). Bytes an earlier try wrote are
// dropped unless they are of that version.
bool ask_version(Try& attempt, const Target& target)
{
    FileFetch& fetch = attempt.fetch;
    FileProbe probe;
    if (!request_version(attempt.session, target.name, probe) ||
        (probe.known && !as_listed(attempt.session, target, probe.version))) {
        return false;
    }
    if (fetch.written > 0 && fetch.versioned && probe.known && probe.version == fetch.version) {
        return true;
    }
    if (!start_over(attempt, target)) {
        return false;
    }
    fetch.versioned = probe.known;
    fetch.version = probe.version;
    return true;
}

// The file request, which on a new connection brings the version too. A file
// too large for a file reply from a server with ranges leaves `needs_ranges`.
Outcome fetch_whole(Try& attempt, const Target& target, const Sink& sink, bool& needs_ranges)
{
    FileFetch& fetch = attempt.fetch;
    FileProbe probe;
    const bool fetched = request_file(attempt.session, target.name, sink, &probe);
    if (probe.known && !as_listed(attempt.session, target, probe.version)) {
        return Outcome::FAILED;
    }
    if (probe.known) {
        fetch.version = probe.version;
        fetch.versioned = true;
    }
    needs_ranges = !fetched && probe.needs_ranges;
    return fetched ? Outcome::DONE : Outcome::FAILED;
}

// The local copy a file may be rebuilt from: the regular file at `path`,
// when it is large enough for a delta to pay; none otherwise.
OwnedFd open_local_copy(const std::string& path)
{
    OwnedFd old = own_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status {
    };
    if (fd_of(old) < 0 || fstat(fd_of(old), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) < DELTA_MIN_SIZE) {
        return own_fd(-1);
    }
    return old;
}

bool has_local_copy(const std::string& path)
{
    struct stat status {
    };
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_size) >= DELTA_MIN_SIZE;
}

// What a delta step found.
enum class DeltaStep {
    DONE,    // the file is rebuilt in the temporary file and checked
    REPLAN,  // no delta to be had (or its blocks did not add up): plan again
    CHANGED, // the file changed on the server: start over
    FAILED,
};

// Rebuilds the file from the blocks of its local copy and the ranges that
// differ (client/rebuild.h), checked against the whole-file hash. A server
// that turns out not to offer signatures, or whose blocks do not add up to
// the file, leaves the file to the next plan; the latter counts as the one
// mismatch a file is fetched again for.
DeltaStep fetch_by_delta(Try& attempt, const Target& target)
{
    FileFetch& fetch = attempt.fetch;
    Session& session = attempt.session;
    fetch.delta_tried = true;
    const OwnedFd old = open_local_copy(attempt.output.path);
    if (fd_of(old) < 0) {
        return DeltaStep::REPLAN;
    }
    Signature signature;
    const SignatureResult asked = request_signature(session, target.name, true, signature);
    if (asked == SignatureResult::CHANGED) {
        return DeltaStep::CHANGED;
    }
    if (asked == SignatureResult::FAILED) {
        return DeltaStep::FAILED;
    }
    if (asked == SignatureResult::NOT_OFFERED || !offers(session, FEATURE_RANGES)) {
        return DeltaStep::REPLAN;
    }
    const std::uint64_t size = signature.head.version.size;
    announce_size(attempt, size);
    DeltaPlan plan;
    const RebuildResult rebuilt =
        rebuild_file(session, target.name, signature, fd_of(old), attempt.output.fd, plan);
    fetch.written = size; // what start_over empties, whatever came of it
    forget_hashed(fetch.hash);
    switch (rebuilt) {
    case RebuildResult::DONE:
        fetch.version = signature.head.version;
        fetch.versioned = true;
        fetch.checked = true;
        attempt.done = size;
        progress_add(attempt.job.progress, size);
        return DeltaStep::DONE;
    case RebuildResult::CHANGED:
        return DeltaStep::CHANGED;
    case RebuildResult::MISMATCH:
        fetch.mismatched = true;
        forget_try(attempt);
        return start_over(attempt, target) ? DeltaStep::REPLAN : DeltaStep::FAILED;
    case RebuildResult::FAILED:
        break;
    }
    return DeltaStep::FAILED;
}

// Checks the file saved in the temporary file against the whole-file hash
// of a server that offers signatures, on a connection of its own when the
// fetch's was given back (parts). CHANGED when the server's file is no
// longer the one fetched, or, once, when the bytes do not match it (the
// file is then fetched again); a second mismatch fails the file (status 6).
Outcome check_saved(Try& attempt, const Target& target)
{
    FileFetch& fetch = attempt.fetch;
    Session& session = attempt.session;
    if (!connect_session(session, attempt.job.endpoint)) {
        return Outcome::FAILED;
    }
    const CheckResult checked = check_with_server(
        session, target.name, fetch.versioned ? &fetch.version : nullptr, attempt.output.fd, &fetch.hash);
    switch (checked) {
    case CheckResult::MATCHES:
        return Outcome::DONE;
    case CheckResult::CHANGED:
        return Outcome::CHANGED;
    case CheckResult::DIFFERS:
        if (!fetch.mismatched) {
            fetch.mismatched = true;
            return Outcome::CHANGED;
        }
        fail(session.failure, Failure::PROTOCOL,
             quoted(target.name) + " does not match the hash " + session.peer +
                 " gives of it, fetched twice; the local file is kept");
        return Outcome::FAILED;
    case CheckResult::FAILED:
        break;
    }
    return Outcome::FAILED;
}

// What the planner is told of a try.
FetchFacts facts_of(const Try& attempt, const Target& target, bool version_asked)
{
    const Session& session = attempt.session;
    const FileFetch& fetch = attempt.fetch;
    FetchFacts facts;
    facts.server_known = session.discovered;
    facts.ranges = offers(session, FEATURE_RANGES);
    facts.resumable = attempt.output.destination == Destination::REPLACE;
    facts.requestable = is_requestable_name(target.name);
    facts.version_asked = version_asked;
    facts.versioned = fetch.versioned;
    facts.size = fetch.version.size;
    facts.written = fetch.written;
    // Several connections for one file only when it is the whole run.
    facts.connections = attempt.job.count == 1 ? attempt.job.options.parallel : 1;
    facts.signatures = offers(session, FEATURE_SIGNATURES);
    facts.whole_file = attempt.job.options.whole_file;
    facts.delta_tried = fetch.delta_tried;
    facts.local_copy =
        facts.resumable && !fetch.delta_tried && !facts.whole_file && has_local_copy(attempt.output.path);
    return facts;
}

// One try at a target over the connection `attempt.session`: the planner
// names each step, and the step is carried out, until one fetches the file
// or fails.
Outcome fetch_file(Try& attempt, const Target& target)
{
    const Sink sink = sink_for(attempt);
    bool version_asked = false;
    for (;;) {
        const FetchPlan plan = plan_fetch(facts_of(attempt, target, version_asked));
        attempt.fetch.hashes = attempt.fetch.hashes || offers(attempt.session, FEATURE_SIGNATURES);
        if (plan.start_over && !start_over(attempt, target)) {
            return Outcome::FAILED;
        }
        bool needs_ranges = false;
        Outcome outcome = Outcome::FAILED;
        switch (plan.method) {
        case Method::VERSION_FIRST:
            if (!ask_version(attempt, target)) {
                return Outcome::FAILED;
            }
            version_asked = true;
            continue;
        case Method::WHOLE:
            outcome = fetch_whole(attempt, target, sink, needs_ranges);
            if (needs_ranges) {
                continue; // the server has ranges now known, and the version
            }
            return outcome;
        case Method::RANGES:
            return fetch_ranges(attempt, target, sink);
        case Method::DELTA:
            switch (fetch_by_delta(attempt, target)) {
            case DeltaStep::DONE:
                return Outcome::DONE;
            case DeltaStep::REPLAN:
                continue;
            case DeltaStep::CHANGED:
                return Outcome::CHANGED;
            case DeltaStep::FAILED:
                return Outcome::FAILED;
            }
            return Outcome::FAILED;
        case Method::PARTS:
            return fetch_in_parts(attempt, target, plan.parts);
        case Method::NO_RANGES:
            fail(attempt.session.failure, Failure::SERVER,
                 quoted(target.name) + ": " + attempt.session.peer +
                     " does not offer ranges, and a file request cannot carry so long a path");
            return Outcome::FAILED;
        }
    }
}

// Whether the temporary file holds the `size` bytes of the version it was
// fetched at; a failure otherwise, before anything is renamed into place.
bool saved_whole(Try& attempt, const Target& target)
{
    const FileFetch& fetch = attempt.fetch;
    struct stat status {
    };
    if (fstat(attempt.output.fd, &status) != 0) {
        return local_failure(attempt.session.failure, "reading " + printable_name(attempt.output.path));
    }
    if (fetch.written == fetch.version.size &&
        static_cast<std::uint64_t>(status.st_size) == fetch.version.size) {
        return true;
    }
    return broken(attempt.session, Failure::PROTOCOL,
                  "malformed reply: " + std::to_string(fetch.written) + " bytes of " + quoted(target.name) +
                      " (a file of " + std::to_string(status.st_size) + " bytes), whose version has " +
                      std::to_string(fetch.version.size));
}

// One fetch of the file and, against a server that offers hashes, the check
// of what it saved before the rename.
Outcome fetch_and_check(Try& attempt, const Target& target)
{
    FileFetch& fetch = attempt.fetch;
    fetch.checked = false;
    Outcome outcome = fetch_file(attempt, target);
    fetch.hashes = fetch.hashes || offers(attempt.session, FEATURE_SIGNATURES);
    if (outcome == Outcome::DONE && attempt.output.destination == Destination::REPLACE && !fetch.checked &&
        fetch.hashes) {
        outcome = check_saved(attempt, target);
    }
    return outcome;
}

// One try at one target. Where its bytes go is settled before the first
// request is sent, so a target that cannot be written costs the server
// nothing, and is kept for the tries after it. A file cut short may be fetched
// again unless bytes of it already went where they cannot be taken back
// (standard output, a device); into a temporary file, the next try goes on
// from where this one was cut.
bool fetch_once(Job& job, Session& session, const Target& target, FileFetch& fetch, bool& retryable)
{
    if (fetch.output == nullptr) {
        Output* opened = nullptr;
        if (!open_target(job, session, target, fetch.own, opened)) {
            return false;
        }
        fetch.output = opened;
        if (opened->destination == Destination::SKIPPED) {
            ++job.tally.kept;
            return true;
        }
    }
    if (fetch.output->destination == Destination::SKIPPED) {
        return true;
    }
    Output& output = *fetch.output;
    const bool kept_open = fetch.output == &job.stream.output;
    Try attempt{job, session, fetch, output};
    if (target.listed) {
        attempt.most = target.listed->size;
    }
    Outcome outcome = Outcome::FAILED;
    for (unsigned restarts = 0; connect_session(session, job.endpoint); ++restarts) {
        outcome = fetch_and_check(attempt, target);
        if (outcome != Outcome::CHANGED) {
            break;
        }
        // The file changed between two ranges: what was written is of another
        // version, so the file starts over on a new connection.
        forget_try(attempt);
        if (!start_over(attempt, target)) {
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
    if (fetched && output.destination == Destination::REPLACE && fetch.versioned) {
        fetched = saved_whole(attempt, target);
    }
    if (fetched && job.options.set_mtime && fetch.versioned) {
        output.set_mtime = true;
        output.mtime = timespec{static_cast<time_t>(fetch.version.mtime_seconds),
                                static_cast<long>(fetch.version.mtime_nanoseconds)};
    }
    retryable = output.destination == Destination::REPLACE || attempt.done == 0;
    // A temporary file cut short is kept for the next try when one may come.
    const bool keep_for_retry = !fetched && output.destination == Destination::REPLACE && session.transient &&
                                job.endpoint.retries > 0;
    bool kept = fetched;
    if (!kept_open && !keep_for_retry) {
        kept = close_output(output, fetched, session.failure);
        fetch.output = nullptr;
    }
    progress_end_file(job.progress, attempt.size, attempt.done, kept);
    if (kept) {
        ++job.tally.fetched;
        job.tally.bytes += attempt.done;
    }
    return kept;
}

// Closes fetched files handed on by land_later until the run ends, all those
// waiting at a time (up to MOST_LANDED_TOGETHER): several are made durable
// together, and then each is fsynced and renamed in turn.
void land_files(Job& job)
{
    Landings& landings = job.landings;
    for (;;) {
        std::vector<Landing> group;
        {
            std::unique_lock<std::mutex> hold(landings.lock);
            landings.work.wait(hold, [&] { return !landings.queue.empty() || landings.ending; });
            if (landings.queue.empty()) {
                return;
            }
            while (!landings.queue.empty() && group.size() < MOST_LANDED_TOGETHER) {
                group.push_back(std::move(landings.queue.front()));
                landings.queue.pop_front();
            }
        }
        landings.room.notify_all();
        if (group.size() > 1) {
            std::vector<Output*> outputs;
            outputs.reserve(group.size());
            for (Landing& landing : group) {
                outputs.push_back(&landing.output);
            }
            sync_together(outputs);
        }
        for (Landing& landing : group) {
            Failure failure = Failure::NONE;
            const bool kept = close_output(landing.output, true, failure);
            progress_end_file(job.progress, landing.size, landing.done, kept);
            if (kept) {
                ++job.tally.fetched;
                job.tally.bytes += landing.done;
            } else {
                ++job.tally.failed;
            }
            job.failures[landing.index] = failure;
        }
    }
}

// Hands a fetched file on to be closed, waiting while too many wait already.
void land_later(Job& job, Landing landing)
{
    Landings& landings = job.landings;
    {
        std::unique_lock<std::mutex> hold(landings.lock);
        if (landings.threads.empty()) {
            for (unsigned i = 0; i < LANDING_THREADS; ++i) {
                landings.threads.push_back(thread_without_signals(land_files, std::ref(job)));
            }
        }
        landings.room.wait(hold, [&] { return landings.queue.size() < MOST_LANDINGS_WAITING; });
        landings.queue.push_back(std::move(landing));
    }
    // One thread for one landing: waking them all for each would cost more
    // than a small file's save.
    landings.work.notify_one();
}

// Waits until every file handed on is closed.
void end_landings(Landings& landings)
{
    {
        const std::lock_guard<std::mutex> hold(landings.lock);
        landings.ending = true;
    }
    landings.work.notify_all();
    for (std::thread& thread : landings.threads) {
        thread.join();
    }
}

// The most bytes a file fetched among others asks for in its one request:
// a file listed larger is fetched on its own, and one found larger goes on
// on its own from there.
constexpr std::uint64_t IN_FLIGHT_SIZE = std::uint64_t{1} << 20U;

// What a request for a path costs besides the path, at most (a range's
// header, offset and length).
constexpr std::size_t REQUEST_OVERHEAD = 5 + 16;

// One target fetched among others outstanding on one connection.
struct Ticket {
    std::size_t index = 0;
    Target target;
    FileFetch fetch;
    std::optional<Try> attempt;    // once its output is open
    std::uint64_t asked = 0;       // the length of its range request
    std::size_t request_bytes = 0; // of its requests
    unsigned tried = 0;            // 1 when its try here failed transiently: its next is a retry
};

// Whether `target` may be fetched among others: not a file listed larger than
// IN_FLIGHT_SIZE, nor one that a delta from its local copy may rebuild, nor,
// from a server without ranges, a name a file request cannot carry.
bool fits_in_flight(const Job& job, const Session& session, const Target& target)
{
    if (target.to_stdout || (target.listed && target.listed->size > IN_FLIGHT_SIZE)) {
        return false;
    }
    if (!offers(session, FEATURE_RANGES) && !is_requestable_name(target.name)) {
        return false;
    }
    return job.options.whole_file || !offers(session, FEATURE_SIGNATURES) || !has_local_copy(target.path);
}

// Whether a connection can carry files in flight: its server is known, and
// the targets go to files of their own.
bool flies(const Job& job, const Session& session)
{
    return job.in_flight > 1 && !job.targets.one_output && job.count > 1 && fd_of(session.socket) >= 0 &&
           session.in_step && session.discovered;
}

// Closes what a target fetched in flight had open, without keeping it.
void drop_ticket(Ticket& ticket)
{
    if (ticket.attempt) {
        forget_try(*ticket.attempt);
    }
    Failure ignored = Failure::NONE;
    if (ticket.fetch.output == &ticket.fetch.own) {
        close_output(ticket.fetch.own, false, ignored);
    }
    ticket.fetch.output = nullptr;
}

// Ends a target that failed here: its output closed (the temporary file
// removed), its failure recorded.
void fail_ticket(Job& job, Ticket& ticket, Failure failure)
{
    drop_ticket(ticket);
    ++job.tally.failed;
    job.failures[ticket.index] = failure;
}

// Hands a whole (and checked) target on to be closed.
void save_ticket(Job& job, Ticket& ticket)
{
    Try& attempt = *ticket.attempt;
    FileFetch& fetch = ticket.fetch;
    if (fetch.versioned && !saved_whole(attempt, ticket.target)) {
        fail_ticket(job, ticket, attempt.session.failure);
        return;
    }
    Output& output = fetch.own;
    if (job.options.set_mtime && fetch.versioned) {
        output.set_mtime = true;
        output.mtime = timespec{static_cast<time_t>(fetch.version.mtime_seconds),
                                static_cast<long>(fetch.version.mtime_nanoseconds)};
    }
    fetch.output = nullptr;
    land_later(job, Landing{std::move(output), ticket.index, attempt.size, attempt.done});
}

// The bytes of the requests of `flying`.
std::size_t request_bytes(const std::list<Ticket>& flying)
{
    std::size_t bytes = 0;
    for (const Ticket& ticket : flying) {
        bytes += ticket.request_bytes;
    }
    return bytes;
}

// Queues the requests of `ticket`, whose output is open.
bool queue_ticket(Job& job, Session& session, Ticket& ticket, Output& output)
{
    const Target& target = ticket.target;
    Try& attempt = ticket.attempt.emplace(Try{job, session, ticket.fetch, output});
    if (target.listed) {
        attempt.most = target.listed->size;
        announce_size(attempt, target.listed->size);
    }
    ticket.asked = std::min(target.listed ? target.listed->size : IN_FLIGHT_SIZE, IN_FLIGHT_SIZE);
    ticket.request_bytes = REQUEST_OVERHEAD + target.name.size();
    if (!(offers(session, FEATURE_RANGES)
              ? queue_request(session, Type::RANGE, encode_range_request(0, ticket.asked, target.name))
              : queue_request(session, Type::FILE, target.name))) {
        return false;
    }
    if (!offers(session, FEATURE_SIGNATURES)) {
        return true;
    }
    ticket.request_bytes += REQUEST_OVERHEAD + target.name.size();
    return queue_signature_head(session, target.name);
}

// Takes the next target, opens where its bytes go and queues its requests:
// a range of the whole file (at most IN_FLIGHT_SIZE) from a server with
// ranges, else a file request; and, from a server with hashes, its
// signature's head. A target that cannot go among others is handed to
// `own` (and no more are asked until it is done); one that fails to open
// or is left alone (-n) ends here.
//
// Over TLS, requests are written whole before anything is read, so those
// outstanding are kept to what the socket buffers on the way hold for sure
// (TLS_REQUEST_BYTES): the server is then never waited for while it waits.
Ask ask_next(Job& job, Session& session, std::list<Ticket>& flying, std::list<Ticket>& own)
{
    for (;;) {
        if (!own.empty() || job.stop || interrupted != 0) {
            return Ask::DONE;
        }
        if (session.tls != nullptr && request_bytes(flying) >= TLS_REQUEST_BYTES) {
            return Ask::LATER;
        }
        const std::size_t index = job.next++;
        if (index >= job.count) {
            return Ask::DONE;
        }
        Ticket& ticket = flying.emplace_back();
        ticket.index = index;
        ticket.target = target_at(job.targets, index);
        if (!fits_in_flight(job, session, ticket.target)) {
            own.splice(own.end(), flying, std::prev(flying.end()));
            return Ask::DONE;
        }
        session.failure = Failure::NONE;
        Output* opened = nullptr;
        if (!open_target(job, session, ticket.target, ticket.fetch.own, opened)) {
            fail_ticket(job, ticket, session.failure);
            flying.pop_back();
            continue;
        }
        ticket.fetch.output = opened;
        if (opened->destination == Destination::SKIPPED) {
            ++job.tally.kept;
            flying.pop_back();
            continue;
        }
        if (opened->destination != Destination::REPLACE) {
            own.splice(own.end(), flying, std::prev(flying.end()));
            return Ask::DONE;
        }
        return queue_ticket(job, session, ticket, *opened) ? Ask::ASKED : Ask::FAILED;
    }
}

// Reads the replies of the oldest outstanding target and acts on what they
// say. False when the connection failed: the target is then still the
// first in `flying`, for the caller to end or try again.
bool answer_next(Job& job, Session& session, std::list<Ticket>& flying, std::list<Ticket>& own)
{
    Ticket& ticket = flying.front();
    Try& attempt = *ticket.attempt;
    FileFetch& fetch = ticket.fetch;
    const Target& target = ticket.target;
    session.failure = Failure::NONE;
    session.transient = false;
    // The sink hashes the bytes as they are written, when the server offers hashes.
    Sink sink = sink_for(attempt);
    sink.pipe = -1;
    Arrival arrival;
    bool taken = true;
    if (offers(session, FEATURE_RANGES)) {
        FileVersion version;
        std::uint64_t count = 0;
        arrival.arrived = receive_range(session, target.name, 0, ticket.asked, nullptr, version, sink, count,
                                        taken) == RangeResult::DONE &&
                          taken && as_listed(session, target, version);
        if (arrival.arrived) {
            fetch.version = version;
            fetch.versioned = true;
            announce_size(attempt, version.size);
            arrival.whole = fetch.written == version.size;
        }
    } else {
        arrival.arrived = receive_file(session, target.name, sink, taken) && taken;
        arrival.whole = arrival.arrived;
    }
    Signature signature;
    arrival.hashes = offers(session, FEATURE_SIGNATURES);
    if (arrival.hashes && session.in_step) {
        std::string refusal;
        arrival.signed_head =
            receive_signature_head(session, target.name, signature, &refusal) == SignatureResult::DONE;
        arrival.same_version = fetch.versioned && signature.head.version == fetch.version;
        ContentHash whole;
        arrival.matches = arrival.whole && arrival.signed_head &&
                          finish_hash(fetch.hash, fetch.own.fd, whole) && whole == signature.head.whole;
    }
    arrival.in_step = session.in_step;
    arrival.transient = session.transient;
    arrival.retry_left = job.endpoint.retries > 0;
    const Landed landed = landing_of(arrival);
    switch (landed) {
    case Landed::SAVE:
        fetch.checked = arrival.hashes;
        save_ticket(job, ticket);
        break;
    case Landed::FAIL:
        fail_ticket(job, ticket, session.failure);
        break;
    case Landed::FAIL_AND_END:
    case Landed::RETRY:
        return false;
    case Landed::START_OVER:
        fetch.mismatched = fetch.mismatched || (arrival.same_version && !arrival.matches);
        [[fallthrough]];
    case Landed::ON_ITS_OWN:
        forget_try(attempt);
        if (landed == Landed::START_OVER && !start_over(attempt, target)) {
            fail_ticket(job, ticket, session.failure);
            break;
        }
        ticket.attempt.reset();
        own.splice(own.end(), flying, flying.begin());
        return true;
    }
    flying.pop_front();
    return true;
}

// Fetches targets with up to `job.in_flight` of them outstanding on the
// connection, until none is left, one must be fetched on its own (it is
// then in `own`, after those the connection's failure left), or the
// connection fails.
void fly(Job& job, Session& session, std::list<Ticket>& own)
{
    std::list<Ticket> flying;
    const auto ask = [&] { return ask_next(job, session, flying, own); };
    const auto answer = [&] { return answer_next(job, session, flying, own); };
    if (keep_in_flight(job.in_flight, ask, answer) || flying.empty()) {
        return;
    }
    // The connection failed with targets outstanding (or the server was
    // busy for the first, whose replies after it are then still due): the
    // first was being read (or its request sent); it is tried again as
    // --retry allows, and the others with it, on a new connection. Without
    // a retry the run ends.
    session.in_step = false;
    const bool retry = session.transient && job.endpoint.retries > 0 && interrupted == 0;
    if (retry) {
        flying.front().tried = 1;
        for (Ticket& ticket : flying) {
            if (ticket.attempt) {
                forget_try(*ticket.attempt);
                ticket.attempt.reset();
            }
        }
        own.splice(own.begin(), flying);
        return;
    }
    fail_ticket(job, flying.front(), session.failure);
    flying.pop_front();
    job.stop = true;
    for (Ticket& ticket : flying) {
        drop_ticket(ticket);
    }
}

// Fetches one target on its own across its tries, its output perhaps
// already open.
void fetch_target(Job& job, Session& session, std::size_t index, const Target& target, FileFetch& fetch,
                  unsigned tried)
{
    session.failure = Failure::NONE;
    const auto attempt = [&](Session& connection, bool& retryable) {
        return fetch_once(job, connection, target, fetch, retryable);
    };
    if (!with_retries(session, job.endpoint, quoted(target.name), attempt, tried)) {
        ++job.tally.failed;
    }
    // A temporary file kept for a try that did not come.
    if (fetch.output == &fetch.own) {
        close_output(fetch.own, false, session.failure);
    }
    job.failures[index] = session.failure;
    if (!session.in_step) {
        job.stop = true; // a network or protocol failure ends the run
    }
}

// Takes targets until none is left or the run must end: many at once while
// the connection can carry them, else one at a time.
void work(Job& job, Session& session)
{
    std::list<Ticket> own;
    for (;;) {
        if (own.empty() && flies(job, session)) {
            fly(job, session, own);
        }
        if (!own.empty()) {
            Ticket& ticket = own.front();
            if (job.stop || interrupted != 0) {
                drop_ticket(ticket);
            } else {
                fetch_target(job, session, ticket.index, ticket.target, ticket.fetch, ticket.tried);
            }
            own.pop_front();
            continue;
        }
        const std::size_t index = job.next++;
        if (index >= job.count || job.stop || interrupted != 0) {
            break;
        }
        const Target target = target_at(job.targets, index);
        FileFetch fetch;
        fetch_target(job, session, index, target, fetch, 0);
    }
    close_session(session);
}

// How many file requests each of `connections` connections may keep
// outstanding: what --in-flight asks, within the descriptors the process may
// open (the soft limit raised to the hard one first), since each holds its
// temporary file open, and as many more may wait to be closed.
unsigned in_flight_for(const GetOptions& options, std::size_t connections)
{
    rlimit limit{};
    if (options.in_flight <= 1 || getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // Room for the connections, the landings and the rest of the process.
    constexpr rlim_t SPARE = 64;
    const rlim_t spare = SPARE + MOST_LANDINGS_WAITING + LANDING_THREADS + 2 * connections;
    const rlim_t room = limit.rlim_cur > spare ? (limit.rlim_cur - spare) / connections : 1;
    return static_cast<unsigned>(std::clamp<rlim_t>(room, 1, options.in_flight));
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
    Stream stream;
    Landings landings;
    Job job{.targets = targets,
            .count = total,
            .endpoint = endpoint,
            .options = options,
            .progress = progress,
            .tally = tally,
            .failures = std::vector<Failure>(total),
            .sequential = count == 1,
            .stream = stream,
            .in_flight = in_flight_for(options, count),
            .landings = landings};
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
    end_landings(job.landings);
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
