#include "delta.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileclient
{

namespace
{

// The bytes one read or copy moves.
constexpr std::size_t READ_BYTES = std::size_t{1} << 20U;

// A block of the signature, as the matching looks it up.
struct Indexed {
    std::uint32_t weak = 0;
    std::uint32_t block = 0;
    std::uint64_t strong = 0;
};

// The full-size blocks sorted by weak checksum, and a bitmap of the weak
// checksums present (by a hash of them), which rules most positions out
// without a search.
struct BlockIndex {
    std::vector<Indexed> entries;
    std::vector<std::uint64_t> present;
    unsigned shift = 0;
};

std::uint32_t present_slot(const BlockIndex& index, std::uint32_t weak)
{
    return (weak * 0x9e3779b1U) >> index.shift;
}

bool maybe_present(const BlockIndex& index, std::uint32_t weak)
{
    const std::uint32_t slot = present_slot(index, weak);
    return ((index.present[slot / 64] >> (slot % 64)) & 1U) != 0;
}

// Indexes the first `count` blocks of `signature`.
BlockIndex index_blocks(const Signature& signature, std::uint64_t count)
{
    BlockIndex index;
    unsigned bits = 16;
    while (bits < 26 && (std::uint64_t{1} << bits) < 16 * count) {
        ++bits;
    }
    index.shift = 32 - bits;
    index.present.assign((std::size_t{1} << bits) / 64, 0);
    index.entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const BlockSum& sum = signature.blocks[i];
        index.entries.push_back(Indexed{sum.weak, static_cast<std::uint32_t>(i), sum.strong});
        const std::uint32_t slot = present_slot(index, sum.weak);
        index.present[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
    std::sort(index.entries.begin(), index.entries.end(), [](const Indexed& a, const Indexed& b) {
        return a.weak != b.weak ? a.weak < b.weak : a.block < b.block;
    });
    return index;
}

// The old file, read through a window that slides over it.
struct Window {
    int fd = -1;
    std::uint64_t size = 0;
    std::vector<unsigned char> bytes;
    std::uint64_t base = 0; // the file offset of bytes[0]
    std::size_t length = 0; // the bytes of the window that hold the file's
};

// Makes bytes `offset` to `offset + count` of the file readable at
// at(window, offset); `count` is at most the window's capacity. False when
// reading fails or the file ends before them.
bool make_available(Window& window, std::uint64_t offset, std::size_t count)
{
    if (offset >= window.base && offset + count <= window.base + window.length) {
        return true;
    }
    if (offset >= window.base && offset < window.base + window.length) {
        const auto kept = static_cast<std::size_t>(window.base + window.length - offset);
        std::memmove(window.bytes.data(), window.bytes.data() + (offset - window.base), kept);
        window.length = kept;
    } else {
        window.length = 0;
    }
    window.base = offset;
    while (window.length < window.bytes.size() && window.base + window.length < window.size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(
            window.bytes.size() - window.length, window.size - window.base - window.length));
        const ssize_t got = pread(window.fd, window.bytes.data() + window.length, want,
                                  static_cast<off_t>(window.base + window.length));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        window.length += static_cast<std::size_t>(got);
    }
    return offset + count <= window.base + window.length;
}

const unsigned char* at(const Window& window, std::uint64_t offset)
{
    return window.bytes.data() + (offset - window.base);
}

// The first indexed block whose weak checksum is `weak`, or where it would be.
std::vector<Indexed>::const_iterator first_with_weak(const BlockIndex& index, std::uint32_t weak)
{
    return std::lower_bound(index.entries.begin(), index.entries.end(), weak,
                            [](const Indexed& e, std::uint32_t value) { return e.weak < value; });
}

// Records `offset` of the old file as the source of every indexed block from
// `entry` on (first_with_weak of `sum.weak`) whose sums are `sum` and that has
// none yet. Whether any block has them; `first` gets the lowest of them.
bool record(const BlockIndex& index, std::vector<Indexed>::const_iterator entry, const BlockSum& sum,
            std::uint64_t offset, std::vector<std::uint64_t>& sources, std::uint64_t& first)
{
    bool found = false;
    for (; entry != index.entries.end() && entry->weak == sum.weak; ++entry) {
        if (entry->strong == sum.strong) {
            first = found ? std::min<std::uint64_t>(first, entry->block) : entry->block;
            found = true;
            if (sources[entry->block] == NOT_FOUND) {
                sources[entry->block] = offset;
            }
        }
    }
    return found;
}

// Whether the `length` bytes at `data`, found at `offset` of the old file,
// are one or more of the indexed blocks; those not found before get `offset`
// as their source, and `first` the lowest of them.
bool match(const BlockIndex& index, std::uint32_t weak, const unsigned char* data, std::uint32_t length,
           std::uint64_t offset, std::vector<std::uint64_t>& sources, std::uint64_t& first)
{
    if (!maybe_present(index, weak)) {
        return false;
    }
    const auto entry = first_with_weak(index, weak);
    if (entry == index.entries.end() || entry->weak != weak) {
        return false;
    }
    return record(index, entry, BlockSum{weak, strong_hash(data, length)}, offset, sources, first);
}

// Looks for the full-size blocks (the first `index.entries.size()` of
// `blocks`) at every position of the old file: where a block is found the
// search goes on after it, elsewhere one byte further. Right after a block is
// found, the old file most often goes on as the new one does: the block that
// follows it is tried there first by its strong hash alone, which spares
// summing the weak checksum of every block of a file that mostly did not
// change.
bool find_full_blocks(Window& window, const BlockIndex& index, const std::vector<BlockSum>& blocks,
                      std::uint32_t size, std::vector<std::uint64_t>& sources)
{
    const std::uint64_t count = index.entries.size();
    std::uint64_t position = 0;
    std::uint64_t next = NOT_FOUND; // the block after the one found last, where it ended
    WeakSum sum;
    bool summed = false;
    while (position + size <= window.size) {
        const bool rolls = position + size < window.size;
        if (!make_available(window, position, size + (rolls ? 1 : 0))) {
            return false;
        }
        std::uint64_t found = NOT_FOUND;
        if (!summed && next < count) {
            const std::uint64_t strong = strong_hash(at(window, position), size);
            if (strong == blocks[next].strong && record(index, first_with_weak(index, blocks[next].weak),
                                                        blocks[next], position, sources, found)) {
                position += size;
                next = found + 1;
                continue;
            }
        }
        if (!summed) {
            sum = WeakSum{};
            weak_add(sum, at(window, position), size);
            summed = true;
        }
        if (match(index, weak_value(sum), at(window, position), size, position, sources, found)) {
            position += size;
            next = found + 1;
            summed = false;
            continue;
        }
        next = NOT_FOUND;
        if (!rolls) {
            break;
        }
        weak_roll(sum, *at(window, position), *at(window, position + size), size);
        ++position;
    }
    return true;
}

// Looks for the last block, shorter than the others, where the block before it
// was found continues and at the end of the old file.
bool find_short_block(Window& window, const Signature& signature, std::uint32_t length,
                      std::vector<std::uint64_t>& sources)
{
    const std::uint64_t last = sources.size() - 1;
    const BlockSum& wanted = signature.blocks[last];
    std::vector<std::uint64_t> places;
    if (last > 0 && sources[last - 1] != NOT_FOUND) {
        places.push_back(sources[last - 1] + signature.head.block_size);
    }
    if (window.size >= length) {
        places.push_back(window.size - length);
    }
    for (const std::uint64_t place : places) {
        if (place + length > window.size) {
            continue;
        }
        if (!make_available(window, place, length)) {
            return false;
        }
        if (weak_checksum(at(window, place), length) == wanted.weak &&
            strong_hash(at(window, place), length) == wanted.strong) {
            sources[last] = place;
            return true;
        }
    }
    return true;
}

bool same_file_state(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool read_fully(int fd, unsigned char* data, std::size_t count, std::uint64_t offset)
{
    while (count > 0) {
        const ssize_t got = pread(fd, data, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        data += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool write_fully(int fd, const unsigned char* data, std::size_t count, std::uint64_t offset)
{
    while (count > 0) {
        const ssize_t put = pwrite(fd, data, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return false;
        }
        data += put;
        count -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// Makes `hash` ready to take bytes: a fresh state when it holds none.
bool begin_hash(StreamHash& hash)
{
    if (hash.state) {
        return true;
    }
    hash.state = new_hash_state();
    hash.hashed = 0;
    if (!hash.state || XXH3_128bits_reset(hash.state.get()) != XXH_OK) {
        hash.state.reset();
        errno = ENOMEM;
        return false;
    }
    return true;
}

// Adds to `hash` the bytes of `file` from those it holds up to `end` (or the
// file's end, when that comes first), read through a buffer of at most
// `buffer_bytes` (more than 0; a small file needs no large one).
bool hash_until(StreamHash& hash, int file, std::uint64_t end, std::uint64_t buffer_bytes)
{
    const auto capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(buffer_bytes, 1, READ_BYTES));
    std::unique_ptr<unsigned char[]> buffer;
    while (hash.hashed < end) {
        if (!buffer) {
            buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, end - hash.hashed));
        const ssize_t got = pread(file, buffer.get(), want, static_cast<off_t>(hash.hashed));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        XXH3_128bits_update(hash.state.get(), buffer.get(), static_cast<std::size_t>(got));
        hash.hashed += static_cast<std::uint64_t>(got);
    }
    return true;
}

} // namespace

DeltaPlan delta_plan(const std::vector<std::uint64_t>& sources, std::uint32_t block_size, std::uint64_t size)
{
    DeltaPlan plan;
    for (std::uint64_t i = 0; i < sources.size(); ++i) {
        DeltaPiece piece;
        piece.local = sources[i] != NOT_FOUND;
        piece.from = piece.local ? sources[i] : 0;
        piece.offset = i * block_size;
        piece.length = std::min<std::uint64_t>(block_size, size - piece.offset);
        (piece.local ? plan.local_bytes : plan.remote_bytes) += piece.length;
        if (!plan.pieces.empty()) {
            DeltaPiece& before = plan.pieces.back();
            if (before.local == piece.local && (!piece.local || before.from + before.length == piece.from)) {
                before.length += piece.length;
                continue;
            }
        }
        plan.pieces.push_back(piece);
    }
    return plan;
}

bool plan_delta(const Signature& signature, int old, DeltaPlan& plan)
{
    const SignatureHead& head = signature.head;
    if (head.block_size == 0 || head.block_size > MAX_DELTA_BLOCK ||
        signature.blocks.size() != head.block_count) {
        return false;
    }
    struct stat before {
    };
    if (fstat(old, &before) != 0) {
        return false;
    }
    Window window;
    window.fd = old;
    window.size = static_cast<std::uint64_t>(before.st_size);
    window.bytes.resize(std::max<std::size_t>(4 * READ_BYTES, std::size_t{2} * head.block_size + 1));
    std::vector<std::uint64_t> sources(signature.blocks.size(), NOT_FOUND);
    const std::uint64_t size = head.version.size;
    const bool short_last = size % head.block_size != 0;
    const std::uint64_t full = head.block_count - (short_last ? 1 : 0);
    if (full > 0 && !find_full_blocks(window, index_blocks(signature, full), signature.blocks,
                                      head.block_size, sources)) {
        return false;
    }
    if (short_last &&
        !find_short_block(window, signature, static_cast<std::uint32_t>(size % head.block_size), sources)) {
        return false;
    }
    struct stat after {
    };
    if (fstat(old, &after) != 0 || !same_file_state(before, after)) {
        return false;
    }
    plan = delta_plan(sources, head.block_size, size);
    return true;
}

bool copy_local_pieces(const DeltaPlan& plan, int old, int out, std::uint64_t until, LocalCopy& copy,
                       StreamHash& hash)
{
    // Through a buffer of this process rather than in the kernel: the bytes
    // are hashed on their way, and need not be read back for the check.
    std::unique_ptr<unsigned char[]> buffer;
    for (; copy.piece < plan.pieces.size(); ++copy.piece, copy.done = 0) {
        const DeltaPiece& piece = plan.pieces[copy.piece];
        if (piece.offset >= until) {
            break;
        }
        while (piece.local && copy.done < piece.length) {
            if (!buffer) {
                buffer = std::make_unique_for_overwrite<unsigned char[]>(READ_BYTES);
            }
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(READ_BYTES, piece.length - copy.done));
            const std::uint64_t offset = piece.offset + copy.done;
            if (!read_fully(old, buffer.get(), count, piece.from + copy.done) ||
                !write_fully(out, buffer.get(), count, offset) ||
                !hash_written(hash, out, offset,
                              std::string_view(reinterpret_cast<const char*>(buffer.get()), count))) {
                return false;
            }
            copy.done += count;
        }
    }
    return true;
}

bool hash_file(int file, ContentHash& hash)
{
    StreamHash empty;
    return finish_hash(empty, file, hash);
}

bool hash_written(StreamHash& hash, int file, std::uint64_t offset, std::string_view bytes)
{
    if (offset < hash.hashed) {
        forget_hashed(hash);
    }
    if (!begin_hash(hash) || !hash_until(hash, file, offset, offset - std::min(offset, hash.hashed))) {
        return false;
    }
    if (hash.hashed != offset) {
        forget_hashed(hash);
        errno = EIO; // the file ends before the bytes written at `offset`
        return false;
    }
    XXH3_128bits_update(hash.state.get(), bytes.data(), bytes.size());
    hash.hashed += bytes.size();
    return true;
}

void forget_hashed(StreamHash& hash)
{
    hash.hashed = 0;
    hash.state.reset();
}

bool finish_hash(StreamHash& hash, int file, ContentHash& whole)
{
    struct stat status {
    };
    if (!begin_hash(hash) || fstat(file, &status) != 0) {
        return false;
    }
    // To the file's end, however far it is; the buffer for what it has now
    // (and a byte more, to see the end).
    const std::uint64_t left =
        static_cast<std::uint64_t>(status.st_size) -
        std::min<std::uint64_t>(hash.hashed, static_cast<std::uint64_t>(status.st_size));
    if (left > READ_BYTES) {
        posix_fadvise(file, static_cast<off_t>(hash.hashed), 0, POSIX_FADV_SEQUENTIAL);
    }
    const bool read = hash_until(hash, file, std::numeric_limits<std::uint64_t>::max(), left + 1);
    if (read) {
        whole = content_hash(XXH3_128bits_digest(hash.state.get()));
    }
    forget_hashed(hash);
    return read;
}

} // namespace fileclient
