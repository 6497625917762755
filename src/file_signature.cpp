#include "file_signature.h"

#include "services.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <unistd.h>

namespace
{

// The buffer one read fills.
constexpr std::size_t READ_BYTES = std::size_t{256} << 10U;

// How long a file may keep changing within a tick of each run's start before
// the page is refused as changed: a file being written all the time.
constexpr std::int64_t SETTLE_LIMIT_NS = 1'000'000'000;

// How many whole-file hashes a process keeps (about 64 bytes each).
constexpr std::size_t KNOWN_HASHES = 1024;

// A whole-file hash computed before, and the file it was computed of.
struct KnownHash {
    bool set = false;
    dev_t device = 0;
    FileStamp stamp;
    ContentHash whole;
};

// The kept hashes, one slot per file by its device and inode; a file hashed
// later takes its slot.
std::vector<KnownHash>& known_hashes()
{
    static std::vector<KnownHash> known(KNOWN_HASHES);
    return known;
}

KnownHash& known_slot(dev_t device, std::uint64_t inode)
{
    const std::uint64_t mixed = (inode ^ (static_cast<std::uint64_t>(device) << 32U)) * 0x9e3779b97f4a7c15U;
    return known_hashes()[(mixed >> 32U) % KNOWN_HASHES];
}

// How many bytes of block entries a process keeps: the pages of the last
// files whose blocks were asked for (a 256 MiB file's are 96 KiB).
constexpr std::size_t KNOWN_PAGE_BYTES = std::size_t{16} << 20U;

// A page of block entries computed before, the file it was computed of, and
// the whole-file hash that came with it (for the first page).
struct KnownPage {
    dev_t device = 0;
    FileStamp stamp;
    std::uint64_t first = 0;
    std::uint64_t blocks = 0;
    ContentHash whole;
    std::string entries;
};

// The kept pages, the most recently used last.
std::vector<KnownPage>& known_pages()
{
    static std::vector<KnownPage> known;
    return known;
}

// The kept page of the file `work` stands at, for its page, moved to the
// end as the most recently used; null when there is none.
const KnownPage* known_page(const SignatureWork& work, std::uint64_t blocks)
{
    std::vector<KnownPage>& known = known_pages();
    const auto found = std::find_if(known.begin(), known.end(), [&](const KnownPage& page) {
        return page.device == work.device && page.stamp == work.stamp && page.first == work.head.first &&
               page.blocks == blocks;
    });
    if (found == known.end()) {
        return nullptr;
    }
    std::rotate(found, found + 1, known.end());
    return &known.back();
}

// Keeps the page `work` has just computed, letting go of the least recently
// used pages for its room.
void keep_page(const SignatureWork& work)
{
    if (work.entries.size() > KNOWN_PAGE_BYTES) {
        return;
    }
    std::vector<KnownPage>& known = known_pages();
    std::size_t held = work.entries.size();
    for (const KnownPage& page : known) {
        held += page.entries.size();
    }
    auto kept = known.begin();
    for (; held > KNOWN_PAGE_BYTES && kept != known.end(); ++kept) {
        held -= kept->entries.size();
    }
    known.erase(known.begin(), kept);
    const std::uint64_t blocks = work.entries.size() / SIGNATURE_ENTRY_SIZE;
    known.push_back(
        KnownPage{work.device, work.stamp, work.head.first, blocks, work.head.whole, work.entries});
}

std::int64_t nanoseconds(const timespec& time)
{
    return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

std::int64_t real_time_ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// The resolution of the coarse clock the kernel stamps file times with.
std::int64_t coarse_tick_ns()
{
    timespec tick{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) {
        return 10'000'000;
    }
    return nanoseconds(tick);
}

// Begins a run over the file from the start of the page's reading: takes the
// file's stamp and clears what an earlier run summed. False when the file
// cannot be looked at.
bool begin_run(SignatureWork& work)
{
    struct stat status {
    };
    if (fstat(fd_of(work.file), &status) != 0) {
        return false;
    }
    work.started_ns = real_time_ns();
    work.stamp = file_stamp(status);
    work.device = status.st_dev;
    work.position = work.head.first * work.head.block_size;
    work.block_start = work.position;
    work.weak = WeakSum{};
    work.entries.clear();
    XXH3_64bits_reset(work.strong.get());
    XXH3_128bits_reset(work.whole.get());
    return true;
}

// Ends the block being summed at `work.position`, when the page has one.
void end_block(SignatureWork& work)
{
    put_block_sum(work.entries, BlockSum{weak_value(work.weak), XXH3_64bits_digest(work.strong.get())});
    work.weak = WeakSum{};
    XXH3_64bits_reset(work.strong.get());
    work.block_start = work.position;
}

// Hashes `count` bytes just read at `work.position`, ending blocks where they end.
void hash_bytes(SignatureWork& work, const unsigned char* data, std::size_t count)
{
    if (work.head.first == 0) {
        XXH3_128bits_update(work.whole.get(), data, count);
    }
    while (count > 0 && work.position < work.blocks_end) {
        const std::uint64_t block_end = std::min(work.block_start + work.head.block_size, work.blocks_end);
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, block_end - work.position));
        weak_add(work.weak, data, take);
        XXH3_64bits_update(work.strong.get(), data, take);
        work.position += take;
        data += take;
        count -= take;
        if (work.position == block_end) {
            end_block(work);
        }
    }
    work.position += count;
}

// Checks the file once its bytes are read: DONE when one version was seen, a
// new run when the run is too close to a change to tell, REFUSED otherwise.
SignatureStep finish_run(SignatureWork& work, std::string_view& refusal)
{
    struct stat status {
    };
    if (fstat(fd_of(work.file), &status) != 0) {
        refusal = INACCESSIBLE;
        return SignatureStep::REFUSED;
    }
    const FileStamp after = file_stamp(status);
    if (after != work.stamp || after.version != work.head.version) {
        refusal = FILE_CHANGED;
        return SignatureStep::REFUSED;
    }
    if (!one_version_seen(work.stamp, after, work.started_ns, work.tick_ns)) {
        if (work.started_ns - work.first_started_ns > SETTLE_LIMIT_NS || !begin_run(work)) {
            refusal = FILE_CHANGED;
            return SignatureStep::REFUSED;
        }
        return SignatureStep::MORE;
    }
    if (work.head.first == 0) {
        work.head.whole = content_hash(XXH3_128bits_digest(work.whole.get()));
        known_slot(work.device, work.stamp.version.serial) =
            KnownHash{true, work.device, work.stamp, work.head.whole};
    }
    if (!work.entries.empty()) {
        keep_page(work);
    }
    return SignatureStep::DONE;
}

} // namespace

FileStamp file_stamp(const struct stat& status)
{
    FileStamp stamp;
    stamp.version.size = static_cast<std::uint64_t>(status.st_size);
    stamp.version.mtime_seconds = status.st_mtim.tv_sec;
    stamp.version.mtime_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    stamp.version.serial = status.st_ino;
    stamp.ctime_seconds = status.st_ctim.tv_sec;
    stamp.ctime_nanoseconds = status.st_ctim.tv_nsec;
    return stamp;
}

bool one_version_seen(const FileStamp& before, const FileStamp& after, std::int64_t started_ns,
                      std::int64_t tick_ns)
{
    const std::int64_t changed_ns = after.ctime_seconds * 1'000'000'000 + after.ctime_nanoseconds;
    return before == after && changed_ns < started_ns - tick_ns;
}

SignatureStep start_signature(SignatureWork& work, OwnedFd file, const SignatureRequest& request,
                              std::string_view& refusal)
{
    work = SignatureWork{};
    work.file = std::move(file);
    work.request = request;
    work.request.path = {};
    work.strong = new_hash_state();
    work.whole = new_hash_state();
    work.tick_ns = coarse_tick_ns();
    if (!work.strong || !work.whole || !begin_run(work)) {
        refusal = INACCESSIBLE;
        return SignatureStep::REFUSED;
    }
    work.first_started_ns = work.started_ns;
    const std::uint64_t size = work.stamp.version.size;
    work.head.version = work.stamp.version;
    work.head.block_size = signature_block_size(size);
    work.head.block_count = signature_block_count(size, work.head.block_size);
    work.head.first = request.first;
    if (work.head.block_count > MAX_SIGNATURE_BLOCKS) {
        refusal = TOO_LARGE;
        return SignatureStep::REFUSED;
    }
    if (request.first > work.head.block_count) {
        refusal = SIGNATURE_PAST_END;
        return SignatureStep::REFUSED;
    }
    const std::uint64_t blocks = signature_page_blocks(request.first, request.most, work.head.block_count);
    work.position = request.first * work.head.block_size;
    work.block_start = work.position;
    work.blocks_end = std::min(size, (request.first + blocks) * work.head.block_size);
    work.end = request.first == 0 ? size : work.blocks_end;
    if (request.first == 0 && blocks == 0) {
        const KnownHash& known = known_slot(work.device, work.stamp.version.serial);
        if (known.set && known.device == work.device && known.stamp == work.stamp) {
            work.head.whole = known.whole;
            work.position = work.end;
            return SignatureStep::DONE;
        }
    }
    if (blocks > 0) {
        if (const KnownPage* known = known_page(work, blocks); known != nullptr) {
            work.head.whole = known->whole;
            work.entries = known->entries;
            work.position = work.end;
            return SignatureStep::DONE;
        }
    }
    work.entries.reserve(blocks * SIGNATURE_ENTRY_SIZE);
    work.buffer.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(READ_BYTES, work.end - work.position)));
    return SignatureStep::MORE;
}

// The two outputs are told apart by name at every call; a pair for them would
// only move the names into a struct.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
SignatureStep start_signature_request(SignatureWork& work, std::string_view payload, std::string_view& path,
                                      std::string_view& refusal)
{
    SignatureRequest request;
    if (!decode_signature_request(payload, request)) {
        path = {};
        refusal = SIGNATURE_INVALID;
        return SignatureStep::REFUSED;
    }
    path = request.path;
    ServedFile file = open_served_file(std::string(request.path), Naming::PATH);
    if (!file.contents) {
        refusal = file.refusal;
        return SignatureStep::REFUSED;
    }
    return start_signature(work, std::move(file.contents), request, refusal);
}

SignatureStep advance_signature(SignatureWork& work, std::size_t budget, std::string_view& refusal)
{
    while (budget > 0 && work.position < work.end) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({work.buffer.size(), budget, work.end - work.position}));
        const ssize_t got =
            pread(fd_of(work.file), work.buffer.data(), want, static_cast<off_t>(work.position));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            refusal = INACCESSIBLE;
            return SignatureStep::REFUSED;
        }
        if (got == 0) {
            refusal = FILE_CHANGED; // it ends before the size it had
            return SignatureStep::REFUSED;
        }
        hash_bytes(work, work.buffer.data(), static_cast<std::size_t>(got));
        budget -= static_cast<std::size_t>(got);
    }
    if (work.position < work.end) {
        return SignatureStep::MORE;
    }
    return finish_run(work, refusal);
}

std::vector<std::string> signature_page(SignatureWork& work)
{
    std::string head;
    put_signature_head(head, work.head);
    std::vector<std::string> page;
    page.push_back(std::move(head));
    page.push_back(std::move(work.entries));
    work.entries = {};
    return page;
}
