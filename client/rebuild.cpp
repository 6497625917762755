#include "rebuild.h"

#include "interruption.h"
#include "output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace fileclient
{

namespace
{

// How often the rebuilt file's new bytes are started on their way to the disk.
constexpr std::chrono::milliseconds FLUSH_PAUSE{10};

// Builds the new file in `out` in order: the remote pieces of `plan`, of the
// version `version` of `path`, fetched in ranges asked for several at a time,
// and before each of them the local pieces that come before it, copied while
// the replies are on their way; every byte hashed into `hash` as it is
// written.
RebuildResult build_in_order(Session& session, std::string_view path, const FileVersion& version,
                             const DeltaPlan& plan, int old, int out, StreamHash& hash)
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
    LocalCopy copy;
    const auto copy_until = [&](std::uint64_t offset) {
        if (!copy_local_pieces(plan, old, out, offset, copy, hash)) {
            return local_failure(session.failure, "cannot copy the local blocks of " + quoted(path));
        }
        return true;
    };
    Output output;
    output.destination = Destination::REPLACE;
    output.fd = out;
    const auto before = [&](std::size_t index) { return copy_until(ranges[index].offset); };
    const auto write = [&](std::size_t index, std::string_view bytes) {
        if (!write_output_at(output, bytes, next[index]) || !hash_written(hash, out, next[index], bytes)) {
            return local_failure(session.failure, "cannot write the file rebuilt for " + quoted(path));
        }
        next[index] += bytes.size();
        return true;
    };
    const RangeResult result = request_ranges(session, path, ranges, version, before, write);
    if (result == RangeResult::CHANGED) {
        return RebuildResult::CHANGED;
    }
    if (result != RangeResult::DONE || !copy_until(std::numeric_limits<std::uint64_t>::max())) {
        return RebuildResult::FAILED;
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
    // The bytes written go on their way to the disk as they are written, on a
    // thread of its own (starting writes can wait for the disk's queue), while
    // the file is built and checked: the fsync before the rename then has
    // little left to wait for. Only a head start: where it fails, the fsync
    // does it all.
    std::atomic<bool> built{false};
    std::thread flush = thread_without_signals([out, &built] {
        while (!built) {
            sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
            std::this_thread::sleep_for(FLUSH_PAUSE);
        }
    });
    StreamHash hash;
    RebuildResult result = build_in_order(session, path, signature.head.version, plan, old, out, hash);
    ContentHash whole;
    if (result == RebuildResult::DONE && !finish_hash(hash, out, whole)) {
        local_failure(session.failure, "cannot read back the file saved for " + quoted(path));
        result = RebuildResult::FAILED;
    }
    if (result == RebuildResult::DONE && !(whole == signature.head.whole)) {
        result = RebuildResult::MISMATCH;
    }
    built = true;
    flush.join();
    return result;
}

CheckResult check_with_server(Session& session, std::string_view path, const FileVersion* fetched, int out,
                              StreamHash* hashed)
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
    StreamHash unhashed;
    ContentHash hash;
    if (!finish_hash(hashed != nullptr ? *hashed : unhashed, out, hash)) {
        local_failure(session.failure, "cannot read back the file saved for " + quoted(path));
        return CheckResult::FAILED;
    }
    return hash == signature.head.whole ? CheckResult::MATCHES : CheckResult::DIFFERS;
}

bool same_contents(Session& session, const std::vector<std::string_view>& paths,
                   const std::function<OwnedFd(std::size_t index)>& open_local, std::vector<bool>& same)
{
    same.assign(paths.size(), false);
    const auto take = [&](std::size_t index, const SignatureHead* head) {
        if (head == nullptr) {
            return true; // changed while hashed: fetched, which settles it
        }
        const OwnedFd local = open_local(index);
        struct stat status {
        };
        if (fd_of(local) < 0 || fstat(fd_of(local), &status) != 0 || !S_ISREG(status.st_mode) ||
            static_cast<std::uint64_t>(status.st_size) != head->version.size) {
            return true;
        }
        // A local file that cannot be read is fetched again, not a failure.
        ContentHash hash;
        same[index] = hash_file(fd_of(local), hash) && hash == head->whole;
        return true;
    };
    return request_hashes(session, paths, take);
}

} // namespace fileclient
