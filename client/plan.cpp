#include "plan.h"

namespace fileclient
{

FetchPlan plan_fetch(const FetchFacts& facts)
{
    FetchPlan plan;
    const bool has_ranges = facts.server_known && facts.ranges;
    // Bytes from an earlier try are gone on with only in a temporary file,
    // when their version is known and the server has ranges to send the rest;
    // on a new connection the version is asked first, to see it is theirs.
    const bool resuming = facts.written > 0 && facts.resumable && facts.versioned;
    const bool wants_version =
        facts.resumable && !facts.version_asked &&
        ((resuming && !facts.server_known) ||
         // Several connections for one file: its size decides whether it
         // comes in parts, and no file reply is begun only to be dropped.
         (facts.connections > 1 && facts.written == 0 && (!facts.server_known || facts.ranges)));
    // A file that replaces a large local copy is rebuilt from it when the
    // server can say which blocks it has, once; nothing written yet.
    if (facts.resumable && facts.written == 0 && facts.local_copy && !facts.whole_file &&
        !facts.delta_tried && (!facts.server_known || (facts.signatures && facts.ranges))) {
        plan.method = Method::DELTA;
        return plan;
    }
    // A path too long for a file request comes by ranges alone; a new
    // connection is asked something every server answers first.
    if (wants_version || (!facts.requestable && !facts.server_known)) {
        plan.method = Method::VERSION_FIRST;
        return plan;
    }
    plan.start_over = facts.written > 0 && !(resuming && has_ranges);
    if (has_ranges && facts.connections > 1 && facts.versioned && facts.written == 0 &&
        facts.size >= PARTS_THRESHOLD) {
        plan.method = Method::PARTS;
        plan.parts = facts.connections;
        return plan;
    }
    if (has_ranges) {
        plan.method = Method::RANGES;
        return plan;
    }
    plan.method = facts.requestable ? Method::WHOLE : Method::NO_RANGES;
    return plan;
}

Span part_span(std::uint64_t size, unsigned parts, unsigned index)
{
    const std::uint64_t each = size / parts;
    return Span{each * index, index + 1 == parts ? size : each * (index + 1)};
}

std::uint64_t written_from_start(std::uint64_t size, const std::vector<std::uint64_t>& written)
{
    const auto parts = static_cast<unsigned>(written.size());
    for (unsigned index = 0; index < parts; ++index) {
        const Span span = part_span(size, parts, index);
        if (span.begin + written[index] < span.end) {
            return span.begin + written[index];
        }
    }
    return size;
}

Landed landing_of(const Arrival& arrival)
{
    if (!arrival.in_step) {
        return arrival.transient && arrival.retry_left ? Landed::RETRY : Landed::FAIL_AND_END;
    }
    if (!arrival.arrived) {
        return arrival.transient && arrival.retry_left ? Landed::RETRY : Landed::FAIL;
    }
    if (!arrival.whole) {
        return Landed::ON_ITS_OWN;
    }
    if (!arrival.hashes) {
        return Landed::SAVE;
    }
    if (!arrival.signed_head) {
        return Landed::ON_ITS_OWN; // checked on its own against the server's hash
    }
    return arrival.same_version && arrival.matches ? Landed::SAVE : Landed::START_OVER;
}

} // namespace fileclient
