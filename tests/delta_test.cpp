// The client's delta matching (client/delta.h) as a table of edits: each new
// file is rebuilt from its plan (local pieces from the old file, the rest
// from the new file's bytes, as the server would send them) and must come out
// byte for byte, fetching no more than the blocks the edit touched.
#include "delta.h"
#include "owned_fd.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace
{

using fileclient::DeltaPiece;
using fileclient::DeltaPlan;
using fileclient::NOT_FOUND;

constexpr std::uint32_t BLOCK = 2048;

using test::random_bytes;

using test::bytes_of;

OwnedFd memory_file(const std::string& content)
{
    OwnedFd file = own_fd(memfd_create("delta", 0));
    EXPECT_GE(fd_of(file), 0);
    EXPECT_EQ(write(fd_of(file), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return file;
}

// The signature a server gives of `content`, in blocks of `block`.
Signature signature_of(const std::string& content, std::uint32_t block)
{
    Signature signature;
    signature.head.version.size = content.size();
    signature.head.block_size = block;
    signature.head.block_count = signature_block_count(content.size(), block);
    signature.head.whole = content_hash(XXH3_128bits(content.data(), content.size()));
    for (std::size_t start = 0; start < content.size(); start += block) {
        const std::size_t length = std::min<std::size_t>(block, content.size() - start);
        signature.blocks.push_back(BlockSum{weak_checksum(bytes_of(content) + start, length),
                                            strong_hash(bytes_of(content) + start, length)});
    }
    return signature;
}

// The new file built as a client builds it, in order: the plan's local pieces
// copied from the old file by copy_local_pieces, the others from `fresh`,
// each written and hashed as it comes. The hash taken on the way must be
// the new file's.
std::string rebuild(const DeltaPlan& plan, int old, const std::string& fresh)
{
    const OwnedFd out = memory_file("");
    fileclient::LocalCopy copy;
    fileclient::StreamHash hash;
    std::uint64_t next = 0;
    for (const DeltaPiece& piece : plan.pieces) {
        EXPECT_EQ(piece.offset, next) << "pieces back to back";
        next = piece.offset + piece.length;
        if (!piece.local) {
            EXPECT_TRUE(fileclient::copy_local_pieces(plan, old, fd_of(out), piece.offset, copy, hash));
            const std::string_view bytes = std::string_view(fresh).substr(piece.offset, piece.length);
            EXPECT_EQ(pwrite(fd_of(out), bytes.data(), bytes.size(), static_cast<off_t>(piece.offset)),
                      static_cast<ssize_t>(bytes.size()));
            EXPECT_TRUE(fileclient::hash_written(hash, fd_of(out), piece.offset, bytes));
        }
    }
    EXPECT_TRUE(fileclient::copy_local_pieces(plan, old, fd_of(out),
                                              std::numeric_limits<std::uint64_t>::max(), copy, hash));
    EXPECT_EQ(next, fresh.size()) << "pieces up to the size";
    EXPECT_EQ(hash.hashed, fresh.size()) << "every byte hashed on its way";
    ContentHash whole;
    EXPECT_TRUE(fileclient::finish_hash(hash, fd_of(out), whole));
    EXPECT_EQ(whole, content_hash(XXH3_128bits(fresh.data(), fresh.size())));
    std::string built(fresh.size(), '\0');
    EXPECT_EQ(pread(fd_of(out), built.data(), built.size(), 0), static_cast<ssize_t>(built.size()));
    return built;
}

// The block at `offset` of `data`, with the same weak checksum and other
// bytes: +1, -2, +1 on three bytes in a row (none of which wraps) leaves
// both sums as they were.
std::string weak_twin(std::string data, std::size_t offset)
{
    data[offset + 100] = static_cast<char>(data[offset + 100] + 1);
    data[offset + 101] = static_cast<char>(data[offset + 101] - 2);
    data[offset + 102] = static_cast<char>(data[offset + 102] + 1);
    return data;
}

TEST(Delta, EditsAreRebuiltFetchingOnlyWhatChanged)
{
    const std::string old = random_bytes(40 * BLOCK, 10); // 80 KiB, whole blocks
    std::string overwritten = old;
    overwritten.replace(10 * BLOCK + 300, 3000, random_bytes(3000, 11));
    std::string prefixed = random_bytes(100, 12) + old;
    std::string cut = old;
    cut.erase(5 * BLOCK + 7, 999);
    std::string tail_added = old + random_bytes(1500, 13);
    // Bytes that look like block 3 to the weak checksum, block 3 itself gone.
    std::string plain = old;
    plain.replace(3 * BLOCK + 100, 3, "ddd");
    const std::string colliding = weak_twin(plain, 3 * BLOCK);
    const std::string zeros(40 * BLOCK, '\0');
    std::string zeros_edited = zeros;
    zeros_edited[20 * BLOCK + 5] = 'x';
    // Blocks 7 and 30 change places; block 5 is written again over block 6.
    std::string swapped = old;
    swapped.replace(7 * BLOCK, BLOCK, old, 30 * BLOCK, BLOCK);
    swapped.replace(30 * BLOCK, BLOCK, old, 7 * BLOCK, BLOCK);
    std::string repeated = old;
    repeated.replace(6 * BLOCK, BLOCK, old, 5 * BLOCK, BLOCK);
    const struct {
        const char* what;
        std::string old;
        std::string fresh;
        std::uint64_t most_fetched; // at most this many bytes come from the server
        std::uint64_t least_fetched;
    } cases[] = {
        {"identical", old, old, 0, 0},
        {"an overwrite in the middle", old, overwritten, 3 * BLOCK, 2 * BLOCK},
        {"an insertion at the start", old, prefixed, BLOCK, BLOCK},
        {"a deletion", old, cut, 2 * BLOCK, 1},
        {"bytes appended: the short last block is new", old, tail_added, 1500, 1500},
        {"an old file cut short", old.substr(0, 25 * BLOCK + 10), old, 15 * BLOCK, 15 * BLOCK},
        {"an empty old file", "", old, old.size(), old.size()},
        {"an empty new file", old, "", 0, 0},
        {"a block whose weak checksum collides", colliding, plain, BLOCK, BLOCK},
        {"blocks of equal content", zeros, zeros_edited, BLOCK, BLOCK},
        {"blocks that changed places", old, swapped, 0, 0},
        {"a block repeated over the next", old, repeated, 0, 0},
        {"the new file shorter than a block, at the old one's end", old, old.substr(old.size() - 700), 0, 0},
        {"everything different", old, random_bytes(old.size(), 14), old.size(), old.size()},
    };
    for (const auto& c : cases) {
        const OwnedFd file = memory_file(c.old);
        DeltaPlan plan;
        ASSERT_TRUE(fileclient::plan_delta(signature_of(c.fresh, BLOCK), fd_of(file), plan)) << c.what;
        const std::string built = rebuild(plan, fd_of(file), c.fresh);
        const auto differ = std::mismatch(built.begin(), built.end(), c.fresh.begin());
        EXPECT_TRUE(built == c.fresh) << c.what << ": differs from byte " << (differ.first - built.begin());
        EXPECT_LE(plan.remote_bytes, c.most_fetched) << c.what;
        EXPECT_GE(plan.remote_bytes, c.least_fetched) << c.what;
        EXPECT_EQ(plan.local_bytes + plan.remote_bytes, c.fresh.size()) << c.what;
    }
}

TEST(Delta, AdjacentPiecesAreMerged)
{
    // Blocks 0-1 found in order, 2-3 missing, 4 found elsewhere, 5 found
    // after it, 6 short and missing.
    const std::vector<std::uint64_t> sources{0, 100, NOT_FOUND, NOT_FOUND, 5000, 5100, NOT_FOUND};
    const DeltaPlan plan = fileclient::delta_plan(sources, 100, 650);
    const std::vector<DeltaPiece> expected{
        {true, 0, 0, 200}, {false, 0, 200, 200}, {true, 5000, 400, 200}, {false, 0, 600, 50}};
    EXPECT_EQ(plan.pieces, expected);
    EXPECT_EQ(plan.local_bytes, 400U);
    EXPECT_EQ(plan.remote_bytes, 250U);
    // Found out of order: no merge.
    const DeltaPlan swapped = fileclient::delta_plan({100, 0}, 100, 200);
    EXPECT_EQ(swapped.pieces.size(), 2U);
}

TEST(Delta, RefusesSignaturesItCannotUse)
{
    const std::string content = random_bytes(10 * BLOCK, 15);
    const OwnedFd file = memory_file(content);
    DeltaPlan plan;
    Signature incomplete = signature_of(content, BLOCK);
    incomplete.blocks.pop_back();
    EXPECT_FALSE(fileclient::plan_delta(incomplete, fd_of(file), plan));
    Signature zero = signature_of(content, BLOCK);
    zero.head.block_size = 0;
    EXPECT_FALSE(fileclient::plan_delta(zero, fd_of(file), plan));
    const OwnedFd closed = own_fd(-1);
    EXPECT_FALSE(fileclient::plan_delta(signature_of(content, BLOCK), fd_of(closed), plan));
}

TEST(Delta, WholeFileHashIsXxh128OfTheBytes)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20U}) {
        const std::string content = random_bytes(size, 16);
        const OwnedFd file = memory_file(content);
        ContentHash hash;
        ASSERT_TRUE(fileclient::hash_file(fd_of(file), hash));
        EXPECT_EQ(hash, content_hash(XXH3_128bits(content.data(), content.size()))) << size;
    }
    // The known value of an empty input (XXH3-128, seed 0).
    ContentHash empty;
    const OwnedFd file = memory_file("");
    ASSERT_TRUE(fileclient::hash_file(fd_of(file), empty));
    EXPECT_EQ(empty, (ContentHash{0x99aa06d3014798d8U, 0x6001c324468d497fU}));
}

// A file hashed as it is written: bytes added in order, bytes written before
// the hash saw them (read back once), a write from an earlier offset (the file
// started over), and the rest read at the end, all give the hash of what the
// file holds.
TEST(Delta, AFileHashedAsItIsWrittenHashesWhatItHolds)
{
    const std::string content = random_bytes((2U << 20U) + 777, 17);
    const std::string_view all(content);
    const ContentHash expected = content_hash(XXH3_128bits(content.data(), content.size()));
    // Pieces written in turn (offset, length); the file holds `content`.
    const struct {
        const char* what;
        std::vector<std::pair<std::size_t, std::size_t>> writes;
        std::uint64_t held; // bytes the hash holds once they are written
    } cases[] = {
        {"in order to the end",
         {{0, 1000}, {1000, 1U << 20U}, {1000 + (1U << 20U), content.size() - 1000 - (1U << 20U)}},
         content.size()},
        {"in order, the end read", {{0, 5000}}, 5000},
        {"a part kept from an earlier try", {{0, 100}, {300000, 1000}}, 301000},
        {"nothing written through it", {}, 0},
        {"started over", {{0, 400000}, {0, 7000}, {7000, 1}}, 7001},
    };
    for (const auto& c : cases) {
        const OwnedFd file = memory_file(content);
        fileclient::StreamHash hash;
        for (const auto& [offset, length] : c.writes) {
            ASSERT_TRUE(fileclient::hash_written(hash, fd_of(file), offset, all.substr(offset, length)))
                << c.what;
        }
        EXPECT_EQ(hash.hashed, c.held) << c.what;
        ContentHash whole;
        ASSERT_TRUE(fileclient::finish_hash(hash, fd_of(file), whole)) << c.what;
        EXPECT_EQ(whole, expected) << c.what;
        EXPECT_EQ(hash.hashed, 0U) << c.what << ": left empty";
    }
}

} // namespace
