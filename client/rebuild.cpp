#include "rebuild.h"

#include "output.h"

#include <algorithm>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace fileclient
{

namespace
{

// Fetches the remote pieces of `plan`, of the version `version` of `path`,
// into `out` at their offsets, in ranges asked for several at a time.
RebuildResult fetch_pieces(Session& session, std::string_view path, const FileVersion& version,
                           const DeltaPlan& plan, int out)
{
    std::vector<RangeAsk> ranges;
    for (const DeltaPiece& piece : plan.pieces) {
        for (std::uint64_t done = 0; !piece.local && done < piece.length;) {
            const std::uint64_t length = std::min(piece.length - done, MAX_RANGE_DATA);
            ranges.push_back(RangeAsk{piece.offset + done, length});
            done += length;
        }
    }
    std::vector<std::uint64_t> next(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        next[i] = ranges[i].offset;
    }
    Output output;
    output.destination = Destination::REPLACE;
    output.fd = out;
    const auto write = [&](std::size_t index, std::string_view bytes) {
        if (!write_output_at(output, bytes, next[index])) {
            return local_failure(session.failure, "cannot write the file rebuilt for " + quoted(path));
        }
        next[index] += bytes.size();
        return true;
    };
    const RangeResult result = request_ranges(session, path, ranges, version, write);
    if (result == RangeResult::CHANGED) {
        return RebuildResult::CHANGED;
    }
    return result == RangeResult::DONE ? RebuildResult::DONE : RebuildResult::FAILED;
}

} // namespace

RebuildResult rebuild_file(Session& session, std::string_view path, const Signature& signature, int old,
                           int out, DeltaPlan& plan)
{
    if (!plan_delta(signature, old, plan)) {
        local_failure(session.failure, "cannot read the local copy of " + quoted(path));
        return RebuildResult::FAILED;
    }
    if (!copy_local_pieces(plan, old, out)) {
        local_failure(session.failure, "cannot copy the local blocks of " + quoted(path));
        return RebuildResult::FAILED;
    }
    const RebuildResult fetched = fetch_pieces(session, path, signature.head.version, plan, out);
    if (fetched != RebuildResult::DONE) {
        return fetched;
    }
    bool matches = false;
    if (!check_saved_file(out, signature.head.whole, matches, session.failure, path)) {
        return RebuildResult::FAILED;
    }
    return matches ? RebuildResult::DONE : RebuildResult::MISMATCH;
}

CheckResult check_with_server(Session& session, std::string_view path, const FileVersion* fetched, int out)
{
    Signature signature;
    const SignatureResult asked = request_signature(session, path, false, signature);
    if (asked == SignatureResult::NOT_OFFERED) {
        return CheckResult::MATCHES; // nothing to check against
    }
    if (asked != SignatureResult::DONE) {
        return asked == SignatureResult::CHANGED ? CheckResult::CHANGED : CheckResult::FAILED;
    }
    struct stat status {
    };
    if (fstat(out, &status) != 0) {
        local_failure(session.failure, "cannot read back the file saved for " + quoted(path));
        return CheckResult::FAILED;
    }
    const FileVersion& version = signature.head.version;
    if (fetched != nullptr ? !(version == *fetched)
                           : version.size != static_cast<std::uint64_t>(status.st_size)) {
        return CheckResult::CHANGED;
    }
    bool matches = false;
    if (!check_saved_file(out, signature.head.whole, matches, session.failure, path)) {
        return CheckResult::FAILED;
    }
    return matches ? CheckResult::MATCHES : CheckResult::DIFFERS;
}

bool same_content(Session& session, std::string_view path, int local, bool& same)
{
    same = false;
    struct stat status {
    };
    if (local < 0 || fstat(local, &status) != 0 || !S_ISREG(status.st_mode)) {
        return true;
    }
    Signature signature;
    const SignatureResult asked = request_signature(session, path, false, signature);
    if (asked != SignatureResult::DONE) {
        return asked != SignatureResult::FAILED;
    }
    if (signature.head.version.size != static_cast<std::uint64_t>(status.st_size)) {
        return true;
    }
    // A local file that cannot be read is fetched again, not a failure.
    ContentHash hash;
    same = hash_file(local, hash) && hash == signature.head.whole;
    return true;
}

bool check_saved_file(int out, const ContentHash& whole, bool& matches, Failure& failure,
                      std::string_view name)
{
    ContentHash hash;
    if (!hash_file(out, hash)) {
        return local_failure(failure, "cannot read back the file saved for " + quoted(name));
    }
    matches = hash == whole;
    return true;
}

} // namespace fileclient
