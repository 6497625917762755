// Signatures: the format and its bounds (wire/signature.h) and the server's
// computation of a page in steps (src/file_signature.h), checked against the
// hashes computed directly over the file's bytes.
#include "file_signature.h"
#include "services.h"
#include "signature.h"
#include "support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using test::random_bytes;

using test::bytes_of;

// The block size is the least power of two that is at least 2·√size and gives no more than 2^22
// blocks, kept between 2^11 and 2^31. The rows sit on the points where one of these limits takes
// over from another.
TEST(SignatureWire, BlockSizeFromFileSize)
{
    const struct {
        std::uint64_t size;
        std::uint32_t block;
    } cases[] = {
        {0, 2048},
        {1, 2048},
        {std::uint64_t{1} << 20U, 2048},       // 2·√(2^20) = 2^11
        {(std::uint64_t{1} << 20U) + 1, 4096}, // just above: the next power of two
        {std::uint64_t{256} << 20U, 32768},    // 2·√(2^28) = 2^15
        {std::uint64_t{1} << 30U, 65536},      // 2^16
        {std::uint64_t{1} << 44U, 1U << 23U},  // 2·√ = 2^23, 2^21 blocks
        {std::uint64_t{1} << 48U, 1U << 26U},  // 2·√ = 2^25, but 2^22 blocks at most: 2^26
        {std::uint64_t{1} << 53U, 1U << 31U},  // the largest block
        {~std::uint64_t{0}, 1U << 31U},        // bounded
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signature_block_size(c.size), c.block) << c.size;
    }
    // Below 2^53 bytes every file has a signature within the block bound.
    for (unsigned shift = 0; shift < 53; ++shift) {
        // Tries each power of two and one and a half times it, so sizes between the powers are
        // covered too. The largest, 1.5·2^52, is still below 2^53.
        for (const std::uint64_t size : {std::uint64_t{1} << shift, (std::uint64_t{1} << shift) * 3 / 2}) {
            const std::uint32_t block = signature_block_size(size);
            EXPECT_LE(signature_block_count(size, block), MAX_SIGNATURE_BLOCKS) << size;
        }
    }
    // The count rounds up: one byte over a block, 2049, makes a second block, and an empty file
    // has none.
    EXPECT_EQ(signature_block_count(0, 2048), 0U);
    EXPECT_EQ(signature_block_count(2048, 2048), 1U);
    EXPECT_EQ(signature_block_count(2049, 2048), 2U);
    // At the largest size, adding block - 1 before dividing would wrap past 2^64, so the rounding
    // has to be done another way to give 2^33.
    EXPECT_EQ(signature_block_count(~std::uint64_t{0}, 1U << 31U), std::uint64_t{1} << 33U);
}

TEST(SignatureWire, WeakChecksumRollsAsItIsRecomputed)
{
    // Random bytes followed by runs of the largest and the smallest byte value, so the window also
    // rolls through both extremes and the edges between them.
    const std::string data = random_bytes(3000, 1) + std::string(600, '\xff') + std::string(600, '\0');
    for (const std::uint32_t length : {1U, 2U, 7U, 64U, 1000U, 2048U}) {
        WeakSum sum;
        weak_add(sum, bytes_of(data), length);
        // Each roll drops the byte before the new window and takes in its last one. The bound
        // keeps start + length - 1 inside the data.
        for (std::size_t start = 1; start + length <= data.size(); ++start) {
            weak_roll(sum, bytes_of(data)[start - 1], bytes_of(data)[start + length - 1], length);
            // An assertion that stops the test, because a wrong sum is carried into each later
            // window and would fail them all.
            ASSERT_EQ(weak_value(sum), weak_checksum(bytes_of(data) + start, length))
                << "length " << length << " at " << start;
        }
    }
    // The definition, by hand: a = 1 + 2 + 3 = 6, b = 3·1 + 2·2 + 1·3 = 10.
    const unsigned char three[] = {1, 2, 3};
    // The low 16 bits hold a and the high 16 bits hold b, so these three bytes give 6 + 10·65536 =
    // 655366.
    EXPECT_EQ(weak_checksum(three, 3), 6U + (10U << 16U));
    // Summed in pieces as in one go.
    WeakSum pieces;
    // The second call must go on from the a and b the first one left, since b adds up the running
    // values of a.
    weak_add(pieces, bytes_of(data), 1000);
    weak_add(pieces, bytes_of(data) + 1000, 2000);
    EXPECT_EQ(weak_value(pieces), weak_checksum(bytes_of(data), 3000));
    // As the definition sums them, one byte at a time (a += x, b += a), from
    // sums already under way, at lengths and starts on either side of the
    // sixteen bytes summed side by side; all-ones bytes as well, whose sums
    // pass 2^32 over the longest length.
    const std::string ones(70000, '\xff');
    for (const std::string* bytes : {&data, &ones}) {
        for (const std::size_t start : {0U, 1U, 15U, 16U, 17U}) {
            for (const std::size_t length : {0U, 1U, 15U, 16U, 17U, 31U, 32U, 33U, 1000U, 2048U, 3000U}) {
                // 65536 is a multiple of 16, so the longer counts leave the same remainders after
                // groups of sixteen as the short ones.
                const std::size_t count = bytes == &ones ? 65536 + length : length;
                if (start + count > bytes->size()) {
                    continue;
                }
                WeakSum fast{123456789U, 987654321U};
                WeakSum slow = fast;
                weak_add(fast, bytes_of(*bytes) + start, count);
                for (std::size_t i = start; i < start + count; ++i) {
                    slow.a += bytes_of(*bytes)[i];
                    slow.b += slow.a;
                }
                // The raw sums are compared because weak_value packs both into 32 bits, which
                // would hide a difference in their upper halves.
                EXPECT_EQ(fast.a, slow.a) << start << " " << count;
                EXPECT_EQ(fast.b, slow.b) << start << " " << count;
            }
        }
    }
}

TEST(SignatureWire, RequestBytesAndRoundTrip)
{
    // Each byte of the two numbers is different, so a swapped or misplaced byte shows. Both go
    // most significant byte first, and the path follows with neither a length nor a terminator.
    const std::string payload = encode_signature_request(0x0102030405060708U, 0x0a0b0c0dU, "d/f");
    // The literal is split before the path because a hex escape takes in all the hex digits that
    // follow it: "\x0dd/f" would read the path's d as part of the escape.
    EXPECT_EQ(payload, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0a\x0b\x0c\x0d"
                                   "d/f"));
    SignatureRequest request;
    ASSERT_TRUE(decode_signature_request(payload, request));
    EXPECT_EQ(request.first, 0x0102030405060708U);
    EXPECT_EQ(request.most, 0x0a0b0c0dU);
    EXPECT_EQ(request.path, "d/f");
    // Any payload shorter than the two numbers, 8 + 4 bytes, must fail to decode.
    for (std::size_t cut = 0; cut < SIGNATURE_REQUEST_FIXED; ++cut) {
        EXPECT_FALSE(decode_signature_request(payload.substr(0, cut), request)) << cut;
    }
}

// A page's bytes as a server would send them, for the decoder's table.
struct PageFields {
    // The defaults agree with each other: 5000 bytes in blocks of 2048 make 3 blocks, all of them
    // sent from block 0. A row written as {} is therefore a valid whole signature.
    std::uint64_t size = 5000;
    std::uint32_t block_size = 2048;
    std::uint64_t block_count = 3;
    std::uint64_t first = 0;
    // The number of entries really written, kept apart from block_count so that a page can
    // contradict its own head.
    std::size_t entries = 3;
};

// Nothing is checked while writing, so inconsistent fields reach the decoder as they are.
std::string page_bytes(const PageFields& fields)
{
    SignatureHead head;
    head.version = FileVersion{fields.size, 1700000000, 5, 77};
    head.block_size = fields.block_size;
    head.block_count = fields.block_count;
    head.first = fields.first;
    head.whole = ContentHash{0x1122334455667788U, 0x99aabbccddeeff00U};
    std::string out;
    put_signature_head(out, head);
    for (std::size_t i = 0; i < fields.entries; ++i) {
        // The sums are made up but differ from entry to entry; the decoder has no file bytes to
        // check them against.
        put_block_sum(out, BlockSum{static_cast<std::uint32_t>(i), 1000 + i});
    }
    return out;
}

TEST(SignatureWire, PageRefusals)
{
    // 2^40 bytes in blocks of 2048 are 2^29 blocks, over the bound of 2^22. Adding 2^63 to that
    // count adds 2^74 to its product with 2048, which vanishes modulo 2^64, so a check that
    // multiplied count by block size would be fooled.
    const std::uint64_t huge = std::uint64_t{1} << 40U;
    // The fields describe the page received, and the first and most after them what was asked for.
    // A page can be consistent in itself and still be refused because it answers another request.
    const struct {
        const char* what;
        PageFields fields;
        std::uint64_t first;
        std::uint32_t most;
        bool valid;
    } cases[] = {
        {"a whole signature", {}, 0, 100, true},
        {"the hash alone", {5000, 2048, 3, 0, 0}, 0, 0, true},
        {"a later page", {5000, 2048, 3, 1, 2}, 1, 100, true},
        {"the page after the last block", {5000, 2048, 3, 3, 0}, 3, 100, true},
        {"an empty file", {0, 2048, 0, 0, 0}, 0, 100, true},
        {"block size 0", {5000, 0, 3, 0, 3}, 0, 100, false},
        {"block size not a power of two", {5000, 3000, 2, 0, 2}, 0, 100, false},
        {"block size below the least", {5000, 1024, 5, 0, 5}, 0, 100, false},
        {"block count not that of the size", {5000, 2048, 4, 0, 4}, 0, 100, false},
        {"block count that wraps",
         {huge, 2048, (huge / 2048) + (std::uint64_t{1} << 63U), 0, 0},
         0,
         0,
         false},
        {"too many blocks", {huge, 2048, huge / 2048, 0, 0}, 0, 0, false},
        {"more entries than blocks", {5000, 2048, 3, 0, 4}, 0, 100, false},
        {"more entries than asked", {5000, 2048, 3, 0, 3}, 0, 2, false},
        {"fewer entries than asked", {5000, 2048, 3, 0, 2}, 0, 100, false},
        {"another first block", {5000, 2048, 3, 1, 2}, 0, 100, false},
        {"a first block past the end", {5000, 2048, 3, 4, 0}, 4, 100, false},
    };
    for (const auto& c : cases) {
        const std::string payload = page_bytes(c.fields);
        SignatureHead head;
        // One entry is there beforehand, to tell appending from replacing: a valid page adds its
        // entries after it, and a refused page must leave it alone.
        std::vector<BlockSum> blocks{BlockSum{9, 9}};
        EXPECT_EQ(decode_signature_page(payload, c.first, c.most, head, blocks), c.valid) << c.what;
        if (c.valid) {
            EXPECT_EQ(blocks.size(), 1 + c.fields.entries) << c.what;
            EXPECT_EQ(head.whole, (ContentHash{0x1122334455667788U, 0x99aabbccddeeff00U})) << c.what;
        } else {
            EXPECT_EQ(blocks.size(), 1U) << c.what << ": entries kept from a refused page";
        }
    }
    // Cut anywhere, or with a byte more, a page is refused.
    const std::string whole = page_bytes({});
    // Some cuts fall exactly between entries, such as after the 64-byte head or 12 bytes later.
    // Those pages are well formed but hold fewer blocks than the request calls for.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SignatureHead head;
        std::vector<BlockSum> blocks;
        EXPECT_FALSE(decode_signature_page(whole.substr(0, cut), 0, 100, head, blocks)) << cut;
    }
    SignatureHead head;
    std::vector<BlockSum> blocks;
    EXPECT_FALSE(decode_signature_page(whole + "x", 0, 100, head, blocks));
}

// The example exchange of docs/protocol.md, byte for byte.
TEST(SignatureWire, TheDocumentedExample)
{
    const std::string request = encode_signature_request(0, MAX_SIGNATURE_PAGE_BLOCKS, "hello");
    // The length is given because the literal contains zero bytes, and without it the string would
    // end at the first one: 8 + 4 + 5 = 17.
    EXPECT_EQ(request, std::string("\0\0\0\0\0\0\0\0\0\x01\0\0hello", 17));
    const std::string content = "hello\n";
    SignatureHead head;
    head.version = FileVersion{6, 1700000000, 500000000, 4660};
    // Six bytes fall under the least block size, so the file is a single short block and its
    // strong hash covers the same bytes as the whole-file hash.
    head.block_size = signature_block_size(content.size());
    head.block_count = signature_block_count(content.size(), head.block_size);
    head.whole = content_hash(XXH3_128bits(content.data(), content.size()));
    std::string page;
    put_signature_head(page, head);
    put_block_sum(page, BlockSum{weak_checksum(bytes_of(content), 6), strong_hash(bytes_of(content), 6)});
    const unsigned char expected[] = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xf1, 0x00,
        0x1d, 0xcd, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x08, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x6b, 0xba, 0x86, 0xc7, 0xe0, 0x69, 0xf5, 0x6d, 0x5a, 0x10, 0xb4, 0x35, 0xf1, 0xc8, 0xe4, 0x9c,
        0x08, 0x45, 0x02, 0x1e, 0x99, 0xfc, 0x81, 0x9a, 0xab, 0xa2, 0x46, 0x2a,
    };
    EXPECT_EQ(page, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    // The length of a message counts its type byte as well: 1 + 64 for the head + 12 for the one
    // entry = 77, or 0x4d.
    EXPECT_EQ(1 + page.size(), 0x4dU);
}

TEST(SignatureWire, PagesOfAnotherVersionDoNotContinue)
{
    // No blocks are held here, yet a page from block 2 continues the signature. Whether pages
    // arrive in order is thus not checked by continues_signature but left to its caller.
    Signature signature;
    signature.head.version = FileVersion{5000, 1700000000, 5, 77};
    signature.head.block_size = 2048;
    signature.head.block_count = 3;
    SignatureHead page = signature.head;
    page.first = 2;
    EXPECT_TRUE(continues_signature(signature, page));
    page.version.mtime_nanoseconds = 6;
    EXPECT_FALSE(continues_signature(signature, page));
    // Starts again from the matching head, so that the serial is the one thing that differs.
    page = signature.head;
    page.first = 2;
    page.version.serial = 78;
    EXPECT_FALSE(continues_signature(signature, page));
}

// ---- The server's computation ----------------------------------------------------

// A file in memory with `content`, whose change time lies in the past far
// enough for a page to be computed without waiting.
OwnedFd memory_file(const std::string& content)
{
    OwnedFd file = own_fd(memfd_create("signature", 0));
    EXPECT_GE(fd_of(file), 0);
    // The write leaves the file offset at the end, so code given this descriptor has to read from
    // explicit positions or go back to the start.
    EXPECT_EQ(write(fd_of(file), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return file;
}

// The page computed directly: what the server's steps must give.
std::vector<BlockSum> expected_blocks(const std::string& content, std::uint64_t first, std::uint64_t count)
{
    const std::uint32_t block = signature_block_size(content.size());
    std::vector<BlockSum> out;
    // The blocks asked for must exist: a start past the end of the content would make the
    // subtraction below wrap and the sums read out of bounds.
    for (std::uint64_t i = first; i < first + count; ++i) {
        const std::size_t start = i * block;
        const std::size_t length = std::min<std::size_t>(block, content.size() - start);
        out.push_back(BlockSum{weak_checksum(bytes_of(content) + start, length),
                               strong_hash(bytes_of(content) + start, length)});
    }
    return out;
}

// The outcome of one run. The head and blocks are filled in when it ends in DONE, and refusal when
// it ends in REFUSED.
struct Computed {
    SignatureStep end = SignatureStep::MORE;
    std::string_view refusal;
    // Counts the calls to advance_signature. Zero means that start_signature settled the request
    // by itself, which is how the tests recognise an answer given without reading the file.
    std::size_t steps = 0;
    SignatureHead head;
    std::vector<BlockSum> blocks;
};

// Drives a computation to its end: start_signature takes over the descriptor, then
// advance_signature is called for as long as it says MORE. A budget of 0 could not make progress.
Computed compute(OwnedFd file, std::uint64_t first, std::uint32_t most, std::size_t budget)
{
    Computed computed;
    SignatureWork work;
    // The file is already open, so the path here is just a label.
    const SignatureRequest request{first, most, "f"};
    computed.end = start_signature(work, std::move(file), request, computed.refusal);
    while (computed.end == SignatureStep::MORE) {
        computed.end = advance_signature(work, budget, computed.refusal);
        ++computed.steps;
    }
    if (computed.end == SignatureStep::DONE) {
        std::string payload;
        for (const std::string& part : signature_page(work)) {
            payload += part;
        }
        // The parts are joined and put through the real decoder with the same first and most, so
        // each finished run also checks the page against its request.
        EXPECT_TRUE(decode_signature_page(payload, first, most, computed.head, computed.blocks));
    }
    return computed;
}

// Makes a new file for each call. A test about what is remembered between calls has to pass its
// own descriptor to the other overload.
Computed compute(const std::string& content, std::uint64_t first, std::uint32_t most, std::size_t budget)
{
    return compute(memory_file(content), first, most, budget);
}

// The whole-file hash of a file hashed before, and a page of blocks computed
// before, are given again without reading it, until the file is written,
// even when its modification time is put back.
TEST(FileSignature, AKnownHashIsGivenUntilTheFileIsWritten)
{
    const std::string content = random_bytes(100000, 5);
    std::string changed = content;
    // Flips a single bit, so the size stays the same and cannot give the change away.
    changed[50000] = static_cast<char>(changed[50000] ^ 1);
    const OwnedFd file = memory_file(content);
    // compute closes the descriptor it is given, so each run gets a duplicate. The duplicates
    // refer to the same file, which is what lets a later run find the earlier result.
    const auto again = [&](std::uint32_t most) { return compute(own_fd(dup(fd_of(file))), 0, most, 4096); };
    const Computed first = again(0);
    ASSERT_EQ(first.end, SignatureStep::DONE);
    // A step reads at most 4096 bytes, so 100000 bytes take at least 24 steps. The bound is a
    // minimum because a run may need further steps.
    EXPECT_GE(first.steps, content.size() / 4096);
    const Computed known = again(0);
    ASSERT_EQ(known.end, SignatureStep::DONE);
    EXPECT_EQ(known.steps, 0U) << "read again";
    EXPECT_EQ(known.head.whole, first.head.whole);
    EXPECT_EQ(known.head.version, first.head.version);
    // A page of blocks is read the first time it is asked for, then kept.
    const Computed blocks = again(10);
    // Knowing the whole-file hash does not help here, since the sums of the blocks still have to
    // be read from the file.
    EXPECT_GE(blocks.steps, content.size() / 4096);
    const Computed kept = again(10);
    ASSERT_EQ(kept.end, SignatureStep::DONE);
    EXPECT_EQ(kept.steps, 0U) << "read again";
    EXPECT_EQ(kept.blocks, blocks.blocks);
    EXPECT_EQ(kept.head.whole, first.head.whole);
    // Checked against sums computed directly as well, because two equal answers could both be
    // wrong.
    EXPECT_EQ(kept.blocks, expected_blocks(content, 0, 10));
    EXPECT_GE(again(11).steps, content.size() / 4096) << "another page is another page";
    // Written in place, the time put back: hashed anew.
    struct stat before {
    };
    ASSERT_EQ(fstat(fd_of(file), &before), 0);
    ASSERT_EQ(pwrite(fd_of(file), changed.data() + 50000, 1, 50000), 1);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // This restores the modification time, but the kernel moves the change time on both the write
    // and this call, and a program cannot set that back. It is what still shows that the file was
    // written.
    ASSERT_EQ(futimens(fd_of(file), times), 0);
    const Computed rewritten = again(0);
    ASSERT_EQ(rewritten.end, SignatureStep::DONE);
    // Size, modification time and serial are all as before, so a hash looked up by version alone
    // would be the old one.
    EXPECT_EQ(rewritten.head.version, first.head.version) << "the version does not show the write";
    EXPECT_EQ(rewritten.head.whole, content_hash(XXH3_128bits(changed.data(), changed.size())));
    EXPECT_GE(rewritten.steps, content.size() / 4096);
    const Computed reblocked = again(10);
    EXPECT_GE(reblocked.steps, content.size() / 4096) << "a kept page given for a file written since";
    EXPECT_EQ(reblocked.blocks, expected_blocks(changed, 0, 10));
}

TEST(FileSignature, PagesAreTheHashesOfTheBytes)
{
    const std::string content = random_bytes(3 * 2048 + 100, 2); // 2 KiB blocks, the last 100 bytes
    // The block numbers and byte counts below rest on this size.
    ASSERT_EQ(signature_block_size(content.size()), 2048U);
    const ContentHash whole = content_hash(XXH3_128bits(content.data(), content.size()));
    // entries is most cut to the blocks that remain: of 4 blocks, 100 from block 1 gives 3.
    // has_whole holds for the pages that start at block 0.
    const struct {
        const char* what;
        std::uint64_t first;
        std::uint32_t most;
        std::uint64_t entries;
        bool has_whole;
    } cases[] = {
        {"every block", 0, 100, 4, true},       {"the hash alone", 0, 0, 0, true},
        {"the first two", 0, 2, 2, true},       {"from the second", 1, 100, 3, false},
        {"the short last one", 3, 1, 1, false}, {"past the last", 4, 100, 0, false},
    };
    for (const auto& c : cases) {
        // Small steps: a step never reads more than its budget.
        const Computed computed = compute(content, c.first, c.most, 500);
        ASSERT_EQ(computed.end, SignatureStep::DONE) << c.what << ": " << computed.refusal;
        EXPECT_EQ(computed.blocks, expected_blocks(content, c.first, c.entries)) << c.what;
        // A page that starts later reads just its own blocks, so it cannot know the whole-file
        // hash and leaves it zero.
        EXPECT_EQ(computed.head.whole, c.has_whole ? whole : ContentHash{}) << c.what;
        EXPECT_EQ(computed.head.version.size, content.size()) << c.what;
        // The bytes that must be read: the whole file when its hash is wanted, otherwise the span
        // of the page. For the last block that is min(6244, 8192) - min(6244, 6144) = 100, and
        // past the last block it is 0.
        const std::uint64_t read =
            c.has_whole ? content.size()
                        : std::min<std::uint64_t>(content.size(), (c.first + c.entries) * 2048) -
                              std::min<std::uint64_t>(content.size(), c.first * 2048);
        // For the whole file, 6244 / 500 means at least 12 steps; fewer would mean that a step
        // went over its budget.
        EXPECT_GE(computed.steps, read / 500) << c.what;
    }
    // In one step, as in many.
    const Computed at_once = compute(content, 0, 100, SIGNATURE_STEP_BYTES);
    EXPECT_EQ(at_once.blocks, expected_blocks(content, 0, 4));
    // An empty file: no blocks, the hash of nothing.
    const Computed empty = compute("", 0, 100, 1000);
    ASSERT_EQ(empty.end, SignatureStep::DONE);
    EXPECT_TRUE(empty.blocks.empty());
    EXPECT_EQ(empty.head.whole, content_hash(XXH3_128bits(nullptr, 0)));
}

TEST(FileSignature, RefusesAFirstBlockPastTheEnd)
{
    // 5000 bytes are blocks 0 to 2. First block 3 would give an empty page, and 4 is the lowest
    // that is refused.
    const Computed computed = compute(std::string(5000, 'x'), 4, 1, 1000);
    EXPECT_EQ(computed.end, SignatureStep::REFUSED);
    EXPECT_EQ(computed.refusal, SIGNATURE_PAST_END);
}

// A file changed between steps, each way a writer can change it.
TEST(FileSignature, AFileChangedWhileHashedIsRefused)
{
    // At 4096 bytes a step this takes at least 16 steps, so the file is still being read when it
    // is changed after the first.
    const std::string content = random_bytes(64 * 1024, 3);
    const struct {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. They return
        // void, as the fatal assertions inside them require.
        void (*change)(int fd);
    } cases[] = {
        {"rewritten in place", [](int fd) { ASSERT_EQ(pwrite(fd, "zz", 2, 100), 2); }},
        {"rewritten in place, its time put back",
         [](int fd) {
             struct stat status {
             };
             ASSERT_EQ(fstat(fd, &status), 0);
             // Offset 60000 lies far beyond the first step's 4096 bytes, while the row above
             // writes at offset 100, inside them.
             ASSERT_EQ(pwrite(fd, "zz", 2, 60000), 2);
             const timespec times[2] = {status.st_atim, status.st_mtim};
             // With the size and the modification time both as before, the change time is left to
             // show this write.
             ASSERT_EQ(futimens(fd, times), 0);
         }},
        {"shrunk", [](int fd) { ASSERT_EQ(ftruncate(fd, 1000), 0); }},
        {"grown", [](int fd) { ASSERT_EQ(pwrite(fd, "zz", 2, 64 * 1024), 2); }},
    };
    // The coarse clock file times are stamped with: a change made more than
    // a tick after the file was written moves its change time.
    timespec tick{};
    ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &tick), 0);
    for (const auto& c : cases) {
        OwnedFd file = memory_file(content);
        // The number is noted before ownership moves into the work, which keeps the file open, so
        // the change below reaches the same file.
        const int fd = fd_of(file);
        // Three ticks and a millisecond, 13 ms for a tick of 4 ms. Without the pause the change
        // could be stamped with the same time as the file's creation and go unnoticed.
        const timespec pause{0, 3 * tick.tv_nsec + 1'000'000};
        nanosleep(&pause, nullptr);
        SignatureWork work;
        std::string_view refusal;
        ASSERT_EQ(start_signature(work, std::move(file), SignatureRequest{0, 100, "f"}, refusal),
                  SignatureStep::MORE);
        ASSERT_EQ(advance_signature(work, 4096, refusal), SignatureStep::MORE) << c.what;
        c.change(fd);
        SignatureStep step = SignatureStep::MORE;
        // The change may be noticed at any later step, so the loop accepts MORE until the
        // computation ends. It must not end in DONE.
        while (step == SignatureStep::MORE) {
            step = advance_signature(work, 4096, refusal);
        }
        EXPECT_EQ(step, SignatureStep::REFUSED) << c.what;
        EXPECT_EQ(refusal, FILE_CHANGED) << c.what;
    }
}

// The refusals of a SIGNATURE request, from its payload, in a served
// directory of its own.
TEST(FileSignature, RequestRefusals)
{
    const std::string dir = test::make_temp_dir();
    // The request's paths are looked up from the current directory, which belongs to the whole
    // process, so it is saved here and put back at the end.
    const std::string saved = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    test::write_file("f", std::string(5000, 'x'));
    std::filesystem::create_directory("d");
    test::write_file("d/g", "abc");
    test::write_file("d/.h", "abc");
    // MORE means that the request was accepted and reading can begin. A missing file, a directory,
    // a climb and a hidden name share one text, so the reply does not tell a client which it was.
    const struct {
        const char* what;
        std::string payload;
        SignatureStep step;
        std::string_view refusal;
    } cases[] = {
        {"a file", encode_signature_request(0, 10, "f"), SignatureStep::MORE, ""},
        {"a path", encode_signature_request(0, 10, "d/g"), SignatureStep::MORE, ""},
        {"the hash alone past the end", encode_signature_request(3, 0, "f"), SignatureStep::MORE, ""},
        {"no fields", "", SignatureStep::REFUSED, SIGNATURE_INVALID},
        {"a field cut short", std::string(11, '\0'), SignatureStep::REFUSED, SIGNATURE_INVALID},
        {"no path", encode_signature_request(0, 10, ""), SignatureStep::REFUSED, INACCESSIBLE},
        {"a missing file", encode_signature_request(0, 10, "none"), SignatureStep::REFUSED, INACCESSIBLE},
        {"a directory", encode_signature_request(0, 10, "d"), SignatureStep::REFUSED, INACCESSIBLE},
        {"an absolute path", encode_signature_request(0, 10, "/etc/passwd"), SignatureStep::REFUSED,
         INACCESSIBLE},
        {"a climb", encode_signature_request(0, 10, "d/../f"), SignatureStep::REFUSED, INACCESSIBLE},
        {"hidden below the top", encode_signature_request(0, 10, "d/.h"), SignatureStep::REFUSED,
         INACCESSIBLE},
        {"a first block past the end", encode_signature_request(4, 10, "f"), SignatureStep::REFUSED,
         SIGNATURE_PAST_END},
    };
    for (const auto& c : cases) {
        SignatureWork work;
        std::string_view path;
        std::string_view refusal;
        EXPECT_EQ(start_signature_request(work, c.payload, path, refusal), c.step) << c.what;
        // An accepted request must leave the refusal empty.
        EXPECT_EQ(refusal, c.refusal) << c.what;
    }
    // Goes back first, so that the process is not left standing in a directory that has been
    // removed.
    std::filesystem::current_path(saved);
    test::remove_tree(dir);
}

// File times are stamped from a coarse clock, so two writes within one tick can carry the same
// change time. Equal stamps before and after therefore prove a single version only if the last
// change was more than a tick old when reading started.
TEST(FileSignature, OneVersionSeenOnlyWhenStillForATick)
{
    FileStamp stamp;
    stamp.version = FileVersion{10, 100, 0, 7};
    stamp.ctime_seconds = 100;
    stamp.ctime_nanoseconds = 500;
    // The stamp's change time as one number of nanoseconds: 100 s · 10^9 + 500.
    const std::int64_t changed = 100'000'000'500;
    const std::int64_t tick = 4'000'000;
    FileStamp touched = stamp;
    // One nanosecond later is enough to count as a change, however long ago it was.
    touched.ctime_nanoseconds = 501;
    // The limit is strict: a start exactly one tick after the change, at 100'004'000'500, is
    // refused, and one nanosecond later it is accepted.
    const struct {
        const char* what;
        FileStamp after;
        std::int64_t started;
        bool one;
    } cases[] = {
        {"still, changed long before", stamp, changed + 10 * tick, true},
        {"still, changed a tick and a nanosecond before", stamp, changed + tick + 1, true},
        {"changed within the tick before the start", stamp, changed + tick, false},
        {"changed after the start", stamp, changed - 1, false},
        {"change time moved", touched, changed + 10 * tick, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(one_version_seen(stamp, c.after, c.started, tick), c.one) << c.what;
    }
}

} // namespace
