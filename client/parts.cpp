#include "parts.h"

#include "plan.h"
#include "printable.h"
#include "requests.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace fileclient
{

namespace
{

// Fetches part `index` of `file` over `session`; a connection of its own is
// made and asked for the version first unless `known` (the connection that
// gave it). `written` counts the bytes written.
Outcome fetch_part(const FileParts& file, const Endpoint& endpoint, Session& session, bool known,
                   unsigned index, std::atomic<std::uint64_t>& written)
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
    const auto run = [&](unsigned index, Session& session) {
        outcomes[index] = fetch_part(file, endpoint, session, index == 0, index, count);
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
    return any(Outcome::FAILED) ? Outcome::FAILED : any(Outcome::CHANGED) ? Outcome::CHANGED : Outcome::DONE;
}

} // namespace fileclient
