#include "rebuild.h"

#include "output.h"

#include <algorithm>
#include <string>

#include <sys/stat.h>

namespace fileclient
{

namespace
{

// Fetches `piece` (a remote one) of the version `version` of `path` into `out`
// at its offset, in as many ranges as the server's replies take.
RebuildResult fetch_piece(Session& session, std::string_view path, const FileVersion& version,
                          const DeltaPiece& piece, int out)
{
    Output output;
    output.destination = Destination::REPLACE;
    output.fd = out;
    std::uint64_t done = 0;
    bool written = true;
    Sink sink;
    sink.write = [&](std::string_view bytes) {
        written = write_output_at(output, bytes, piece.offset + done);
        done += bytes.size();
        return written || local_failure(session.failure, "cannot write the file rebuilt for " + quoted(path));
    };
    while (done < piece.length) {
        FileVersion seen;
        std::uint64_t count = 0;
        bool taken = true;
        const RangeResult result = request_range(session, path, piece.offset + done, piece.length - done,
                                                 &version, seen, sink, count, taken);
        if (result == RangeResult::CHANGED) {
            return RebuildResult::CHANGED;
        }
        if (result == RangeResult::FAILED || !taken) {
            return RebuildResult::FAILED;
        }
    }
    return RebuildResult::DONE;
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
    for (const DeltaPiece& piece : plan.pieces) {
        if (!piece.local) {
            const RebuildResult fetched = fetch_piece(session, path, signature.head.version, piece, out);
            if (fetched != RebuildResult::DONE) {
                return fetched;
            }
        }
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
