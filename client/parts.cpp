#include "parts.h"

#include "plan.h"
#include "printable.h"
#include "requests.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace fileclient
{

namespace
{

// How long the hashing of the parts waits for more bytes from the start.
constexpr std::chrono::milliseconds HASH_PAUSE{2};
// The most the hashing reads between two looks at whether the fetch ended:
// small, since the end waits for the step under way, which a thread of the
// idle class may be given little time for.
constexpr std::uint64_t HASH_STEP = 1U << 20U;

// Hashes the temporary file of `file` in order while its parts are fetched:
// the bytes from its start as far as `reached` (each part's bytes written)
// makes them whole, read back from the file just after they were written.
// Stops when `ended` is set; a read that fails empties the hash, which the
// check then takes again from the file.
void hash_in_order(const FileParts& file, const std::vector<std::atomic<std::uint64_t>>& reached,
                   const std::atomic<bool>& ended)
{
    // Only on a processor nothing else wants: where the fetch keeps them all
    // busy (a fast link), what is left is read after it, as it would be
    // without this; where they wait for the network, it is read meanwhile.
    const sched_param lowest{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
    std::vector<std::uint64_t> written(reached.size());
    while (!ended.load()) {
        for (std::size_t index = 0; index < reached.size(); ++index) {
            written[index] = reached[index].load(std::memory_order_acquire);
        }
        const std::uint64_t whole = written_from_start(file.version.size, written);
        if (whole <= file.hash->hashed) {
            std::this_thread::sleep_for(HASH_PAUSE);
            continue;
        }
        if (!hash_written(*file.hash, file.output->fd, std::min(whole, file.hash->hashed + HASH_STEP), {})) {
            forget_hashed(*file.hash);
            return;
        }
    }
}

// Fetches part `index` of `file` over `session`; a connection of its own is
// made and asked for the version first unless `known` (the connection that
// gave it). `written` counts the bytes written, `reached[index]` those of
// this part.
Outcome fetch_part(const FileParts& file, const Endpoint& endpoint, Session& session, bool known,
                   unsigned index, std::atomic<std::uint64_t>& written,
                   std::vector<std::atomic<std::uint64_t>>& reached)
{
    if (!known) {
        FileProbe probe;
        if (!connect_session(session, endpoint) || !request_version(session, file.name, probe)) {
            return Outcome::FAILED;
        }
        if (!offers(session, FEATURE_RANGES)) {
            fail(session.failure, Failure::SERVER,
                 quoted(file.name) + ": " + session.peer +
                     " has no ranges: it is not the server the file's first part came from");
            return Outcome::FAILED;
        }
        if (!probe.known || !(probe.version == file.version)) {
            return Outcome::CHANGED;
        }
    }
    const Span span = part_span(file.version.size, file.parts, index);
    std::uint64_t offset = span.begin;
    Sink sink;
    sink.write = [&](std::string_view bytes) {
        if (!write_output_at(*file.output, bytes, offset)) {
            return local_failure(session.failure, "writing " + printable_name(file.output->path));
        }
        offset += bytes.size();
        written += bytes.size();
        reached[index].store(offset - span.begin, std::memory_order_release);
        progress_add(*file.progress, bytes.size());
        return true;
    };
    while (offset < span.end) {
        FileVersion got;
        std::uint64_t count = 0;
        bool taken = true;
        const RangeResult result =
            request_range(session, file.name, offset, std::min(span.end - offset, MAX_RANGE_DATA),
                          &file.version, got, sink, count, taken);
        if (result == RangeResult::CHANGED) {
            return Outcome::CHANGED;
        }
        if (result != RangeResult::DONE || !taken) {
            return Outcome::FAILED;
        }
    }
    return Outcome::DONE;
}

} // namespace

Outcome fetch_parts(const FileParts& file, const Endpoint& endpoint, Session& first, std::uint64_t& written)
{
    std::vector<Session> others(file.parts - 1);
    std::vector<Outcome> outcomes(file.parts, Outcome::FAILED);
    std::atomic<std::uint64_t> count{0};
    std::vector<std::atomic<std::uint64_t>> reached(file.parts);
    std::atomic<bool> ended{false};
    std::thread hashing;
    if (file.hash != nullptr) {
        forget_hashed(*file.hash);
        hashing =
            thread_without_signals(hash_in_order, std::cref(file), std::cref(reached), std::cref(ended));
    }
    const auto run = [&](unsigned index, Session& session) {
        outcomes[index] = fetch_part(file, endpoint, session, index == 0, index, count, reached);
        // Given back at once: a server that serves one connection at a time
        // takes the next part's only once this one is closed.
        close_session(session);
    };
    std::vector<std::thread> threads;
    for (unsigned index = 1; index < file.parts; ++index) {
        threads.push_back(thread_without_signals(run, index, std::ref(others[index - 1])));
    }
    run(0, first);
    for (std::thread& thread : threads) {
        thread.join();
    }
    ended = true;
    if (hashing.joinable()) {
        hashing.join();
    }
    written = count;
    for (const Session& session : others) {
        if (session.failure != Failure::NONE) {
            first.transient = first.transient || session.transient;
            fail(first.failure, session.failure, "");
        }
    }
    // A failure is the file's; a change alone starts it over.
    const auto any = [&](Outcome outcome) {
        return std::find(outcomes.begin(), outcomes.end(), outcome) != outcomes.end();
    };
    const Outcome outcome = any(Outcome::FAILED)    ? Outcome::FAILED
                            : any(Outcome::CHANGED) ? Outcome::CHANGED
                                                    : Outcome::DONE;
    if (file.hash != nullptr && outcome != Outcome::DONE) {
        forget_hashed(*file.hash);
    }
    return outcome;
}

} // namespace fileclient
