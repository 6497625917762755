// Signatures and rebuilds over a connection (client/requests.h, rebuild.h):
// the client against a small server in a thread that answers SIGNATURE and
// RANGE requests for one file held in memory, records the ranges asked for,
// and lies on demand.
#include "client_support.h"
#include "owned_fd.h"
#include "rebuild.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using fileclient::RebuildResult;
using fileclient::Session;
using fileclient::SignatureResult;

using test::random_bytes;

// The returned OwnedFd owns the memfd. Writing leaves the file offset at the end, so whoever reads
// the file must start at an explicit offset, as contents_of does with pread; a plain read would
// find nothing.
OwnedFd memory_file(const std::string& content)
{
    OwnedFd file = own_fd(memfd_create("rebuild", 0));
    EXPECT_EQ(write(fd_of(file), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return file;
}

// Reads by absolute offset, so the descriptor's own position neither matters nor moves. A read
// error ends the loop just as the end of the file does, and whatever was read so far is returned.
std::string contents_of(int fd)
{
    std::string out;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// What the fake server serves, and how it misbehaves.
struct Served {
    std::string content;
    // The size given here is a placeholder: signature_page and the RANGE branch of serve put in
    // the real or faked size for each reply.
    FileVersion version{0, 1700000000, 0, 42};
    std::uint64_t fake_size = 0;      // when set: a signature of this size with made-up entries
    bool flip_range_byte = false;     // every range reply has its first byte changed
    bool refuse_changed = false;      // every signature request is answered FILE_CHANGED
    bool new_version_on_page = false; // pages after the first carry another mtime
    bool wrong_block_size = false;    // the signature says `block_size` instead of the right one
    std::uint32_t block_size = 0;
    // Filled by the server thread before it sends each range reply, so a test that has received
    // the data finds the request recorded here.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;                  // asked: offset, length
    std::uint32_t features = FEATURE_PATHS | FEATURE_RANGES | FEATURE_SIGNATURES; // greeted with
    bool extended = true; // false: HELLO and SIGNATURE go unanswered, as without the extensions
};

// Builds one page of a signature: the head, then the sums of the blocks from `first` on, as many
// as signature_page_blocks allows for `most`. Each page repeats the version, which is how a client
// can notice that the file changed between two pages.
std::string signature_page(const Served& served, std::uint64_t first, std::uint32_t most)
{
    const std::uint64_t size = served.fake_size != 0 ? served.fake_size : served.content.size();
    SignatureHead head;
    head.version = served.version;
    head.version.size = size;
    if (first > 0 && served.new_version_on_page) {
        head.version.mtime_seconds += 1;
    }
    // Only the announced size is false. Counting and slicing below use the right one, so the block
    // size is the one thing in the head that does not fit.
    head.block_size = served.wrong_block_size ? served.block_size : signature_block_size(size);
    const std::uint32_t block = signature_block_size(size);
    head.block_count = signature_block_count(size, block);
    head.first = first;
    // The whole-file hash travels on the first page alone; later pages leave the field as
    // SignatureHead initialises it.
    if (first == 0) {
        head.whole = content_hash(XXH3_128bits(served.content.data(), served.content.size()));
    }
    std::string page;
    put_signature_head(page, head);
    const std::uint64_t count = signature_page_blocks(first, most, head.block_count);
    const auto* bytes = reinterpret_cast<const unsigned char*>(served.content.data());
    for (std::uint64_t i = first; i < first + count; ++i) {
        // There is no content behind a faked size, so each entry carries its own index in both
        // sums. A test can then tell from any entry whether the pages were joined in the right
        // order.
        if (served.fake_size != 0) {
            put_block_sum(page, BlockSum{static_cast<std::uint32_t>(i), i});
            continue;
        }
        const std::size_t start = i * block;
        // The last block may be short. A file of 3145828 bytes in 4096-byte blocks has its block
        // 768 start at 3145728, which leaves 100 bytes for it.
        const std::size_t length = std::min<std::size_t>(block, size - start);
        put_block_sum(page,
                      BlockSum{weak_checksum(bytes + start, length), strong_hash(bytes + start, length)});
    }
    return page;
}

// Answers one request at a time until the peer closes its end. The ASSERT macros return from this
// function on failure; the thread then closes the descriptor, so the client sees the end of the
// stream instead of waiting for a reply.
void serve(int fd, Served& served)
{
    std::uint8_t type = 0;
    while (const auto payload = test::read_message(fd, type)) {
        std::string reply;
        // Without the extensions nothing but FILE is answered. With them, SIGNATURE still needs
        // its feature bit, while HELLO and RANGE do not.
        const bool served_type = served.extended && (type != static_cast<std::uint8_t>(Type::SIGNATURE) ||
                                                     (served.features & FEATURE_SIGNATURES) != 0);
        // Tested before served_type, so that this request gets an answer from every kind of
        // server. A client facing a server that ignores HELLO still has a reply to read.
        if (type == static_cast<std::uint8_t>(Type::FILE)) {
            reply = test::encode(255, "file is inaccessible");
        } else if (!served_type) {
            continue; // an unexpected message: no reply
        } else if (type == static_cast<std::uint8_t>(Type::HELLO)) {
            reply =
                test::encode(2, encode_greeting(Greeting{1, served.features, MAX_EXTENDED_MESSAGE_LENGTH}));
        } else if (type == static_cast<std::uint8_t>(Type::SIGNATURE)) {
            SignatureRequest request;
            ASSERT_TRUE(decode_signature_request(*payload, request));
            reply = served.refuse_changed
                        ? test::encode(255, FILE_CHANGED)
                        : test::encode(5, signature_page(served, request.first, request.most));
        } else if (type == static_cast<std::uint8_t>(Type::RANGE)) {
            RangeRequest request;
            ASSERT_TRUE(decode_range_request(*payload, request));
            served.ranges.emplace_back(request.offset, request.length);
            FileVersion version = served.version;
            // The real content's size, even when fake_size is set, since the data below is cut
            // from the content.
            version.size = served.content.size();
            std::string head;
            put_version(head, version);
            put_big_endian(head, request.offset);
            // A length that runs past the end is shortened by substr, but the offset must not
            // exceed the content's size: substr would throw, and nothing in this thread catches
            // it.
            std::string data = served.content.substr(request.offset, request.length);
            // Version, offset and length stay right, so the reply looks well formed and the damage
            // shows only when the bytes are hashed.
            if (served.flip_range_byte && !data.empty()) {
                data[0] = static_cast<char>(data[0] ^ 1);
            }
            reply = test::encode(4, head + data);
        } else {
            return;
        }
        ASSERT_TRUE(test::send_all(fd, reply));
    }
}

// A session with the fake server, discovery done: it offers everything.
struct Connected {
    Session session;
    std::thread server;
    Connected(const Connected&) = delete;
    Connected& operator=(const Connected&) = delete;
    // `served` is used by the thread until the destructor has joined it, so it must be declared
    // before the Connected object and outlive it.
    explicit Connected(Served& served)
    {
        int pair[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        session.socket = own_fd(pair[0]);
        session.peer = "the test server";
        // With discovery marked as done, the first request goes out without a HELLO. The features
        // are set here by hand, whatever served.features says; a test of the discovery itself has
        // to reset these three fields.
        session.hello_sent = true;
        session.discovered = true;
        session.features = FEATURE_PATHS | FEATURE_RANGES | FEATURE_SIGNATURES;
        // The descriptor is captured by value because `pair` is gone once the constructor returns.
        // The thread owns this end and closes it; the session owns the other.
        server = std::thread([fd = pair[1], &served] {
            serve(fd, served);
            close(fd);
        });
    }
    ~Connected()
    {
        // The socket has to close before the join: serve returns only when its read meets the end
        // of the stream, so in the other order the join would wait forever.
        session.socket.reset();
        server.join();
    }
};

// Checks that data the client already has is found even when it has moved, and that only the rest
// is asked for.
TEST(Rebuild, FetchesOnlyTheChangedBlocks)
{
    const std::string old = random_bytes(3U << 20U, 20); // 3 MiB: 4 KiB blocks
    // The 100 bytes in front shift all the old data, so no block of the new file lies at its old
    // offset; matches must be looked for at every byte position, not only at block boundaries.
    std::string fresh = random_bytes(100, 21) + old;
    // 1 MiB is exactly where block 256 starts, so the 10000 bytes cover blocks 256 and 257 and the
    // first 1808 bytes of block 258. With block 0, that makes four blocks, or 16384 bytes, to
    // fetch.
    fresh.replace(1U << 20U, 10000, random_bytes(10000, 22));
    Served served;
    served.content = fresh;
    Connected connected(served);
    Signature signature;
    ASSERT_EQ(fileclient::request_signature(connected.session, "d/f", true, signature),
              SignatureResult::DONE);
    ASSERT_EQ(signature.blocks.size(), signature.head.block_count);
    const OwnedFd local = memory_file(old);
    const OwnedFd out = memory_file("");
    fileclient::DeltaPlan plan;
    ASSERT_EQ(fileclient::rebuild_file(connected.session, "d/f", signature, fd_of(local), fd_of(out), plan),
              RebuildResult::DONE);
    // Compared inside EXPECT_TRUE, so a failure does not print two files of 3 MiB.
    EXPECT_TRUE(contents_of(fd_of(out)) == fresh);
    EXPECT_TRUE(contents_of(fd_of(local)) == old);
    // The first block (the insertion) and the blocks the overwrite touched:
    // 10000 bytes over at most 4 blocks of 4 KiB.
    std::uint64_t asked = 0;
    for (const auto& [offset, length] : served.ranges) {
        asked += length;
    }
    // Holds only if each planned byte is asked for once and nothing beyond the plan.
    EXPECT_EQ(asked, plan.remote_bytes);
    EXPECT_LE(asked, 5U * 4096U);
    EXPECT_GE(asked, 10000U);
    // Two ranges also mean that neighbouring blocks are merged into one request, and that the
    // short last block of 100 bytes was found in the local file.
    ASSERT_EQ(served.ranges.size(), 2U) << "the first block, the overwritten ones";
    EXPECT_EQ(served.ranges[0], (std::pair<std::uint64_t, std::uint64_t>{0, 4096}));
}

TEST(Rebuild, ABlockThatLiesIsCaughtByTheWholeFileHash)
{
    const std::string old = random_bytes(2U << 20U, 23);
    std::string fresh = old;
    fresh[12345] = static_cast<char>(fresh[12345] ^ 0x40);
    Served served;
    served.content = fresh;
    served.flip_range_byte = true;
    Connected connected(served);
    Signature signature;
    ASSERT_EQ(fileclient::request_signature(connected.session, "f", true, signature), SignatureResult::DONE);
    const OwnedFd local = memory_file(old);
    const OwnedFd out = memory_file("");
    fileclient::DeltaPlan plan;
    EXPECT_EQ(fileclient::rebuild_file(connected.session, "f", signature, fd_of(local), fd_of(out), plan),
              RebuildResult::MISMATCH);
    // The one damaged block is fetched once; a mismatch does not make the client ask again.
    EXPECT_EQ(served.ranges.size(), 1U);
    EXPECT_TRUE(contents_of(fd_of(local)) == old);
}

TEST(Rebuild, SignatureRequestsTheirPagesAndRefusals)
{
    // 2^40 bytes: 2 MiB blocks, 2^19 of them in 8 pages.
    {
        Served served;
        served.fake_size = std::uint64_t{1} << 40U;
        Connected connected(served);
        Signature signature;
        ASSERT_EQ(fileclient::request_signature(connected.session, "big", true, signature),
                  SignatureResult::DONE);
        // 2^19 entries in 8 pages are 65536 a page, so entry 300000 checked below comes from the
        // fifth page, at position 37856.
        ASSERT_EQ(signature.blocks.size(), std::uint64_t{1} << 19U);
        EXPECT_EQ(signature.blocks[300000], (BlockSum{300000, 300000}));
    }
    Served hash_alone;
    hash_alone.content = random_bytes(5000, 24);
    Served changed;
    changed.content = "x";
    changed.refuse_changed = true;
    Served paged;
    paged.fake_size = std::uint64_t{1} << 40U;
    paged.new_version_on_page = true;
    const struct {
        const char* what;
        const Served& served;
        bool blocks;
        SignatureResult result;
    } cases[] = {
        {"the hash alone", hash_alone, false, SignatureResult::DONE},
        {"changed while hashed", changed, true, SignatureResult::CHANGED},
        {"another version on a later page", paged, true, SignatureResult::CHANGED},
    };
    for (const auto& c : cases) {
        // A copy, because the server thread records into its Served and the table holds const
        // references.
        Served served = c.served;
        Connected connected(served);
        Signature signature;
        EXPECT_EQ(fileclient::request_signature(connected.session, "f", c.blocks, signature), c.result)
            << c.what;
        // A changed file is an answer, not a failure of the connection: the reply was read to its
        // end and the session can go on.
        EXPECT_EQ(connected.session.failure, fileclient::Failure::NONE) << c.what;
        EXPECT_TRUE(connected.session.in_step) << c.what;
    }
    // None of these is the size that three bytes call for: 0 cannot divide a file into blocks,
    // 3000 is no power of two, and 1024 is one but still not the expected value. Each is a breach
    // of the protocol, not a changed file.
    for (const std::uint32_t bad : {0U, 3000U, 1024U}) {
        Served served;
        served.content = "abc";
        served.wrong_block_size = true;
        served.block_size = bad;
        Connected connected(served);
        Signature signature;
        EXPECT_EQ(fileclient::request_signature(connected.session, "f", true, signature),
                  SignatureResult::FAILED)
            << bad;
        EXPECT_EQ(connected.session.failure, fileclient::Failure::PROTOCOL) << bad;
    }
}

// On a connection's first request, every kind of server answers at once.
TEST(Rebuild, TheFirstSignatureRequestFindsOutWhatTheServerOffers)
{
    Served with;
    with.content = random_bytes(10000, 26);
    Served without = with;
    without.features = FEATURE_PATHS | FEATURE_RANGES;
    Served plain = with;
    plain.extended = false;
    const struct {
        const char* what;
        Served& served;
        SignatureResult result;
    } cases[] = {
        {"signatures offered", with, SignatureResult::DONE},
        {"the extensions without signatures", without, SignatureResult::NOT_OFFERED},
        {"no extensions", plain, SignatureResult::NOT_OFFERED},
    };
    for (const auto& c : cases) {
        Connected connected(c.served);
        // Undoes what the constructor set, so that the request below has to discover the server's
        // features itself. The server thread does not use the session, so changing it here does
        // not race with it.
        connected.session.hello_sent = false;
        connected.session.discovered = false;
        connected.session.features = 0;
        Signature signature;
        EXPECT_EQ(fileclient::request_signature(connected.session, "f", true, signature), c.result) << c.what;
        EXPECT_TRUE(connected.session.in_step) << c.what;
        EXPECT_EQ(connected.session.failure, fileclient::Failure::NONE) << c.what;
        if (c.result == SignatureResult::DONE) {
            EXPECT_EQ(signature.head.whole, content_hash(XXH3_128bits(c.served.content.data(), 10000)));
            EXPECT_EQ(signature.blocks.size(), 5U);
        }
        // The connection is in step: the next request is answered.
        EXPECT_EQ(fileclient::request_signature(connected.session, "f", false, signature), c.result)
            << c.what;
    }
}

// Many files' hashes asked for at once (more than are ever outstanding):
// each local file is the server's by size and hash, or not, and the
// connection stays in step for the next request.
TEST(Rebuild, ManyFilesAreComparedByContentAtOnce)
{
    const std::string content = random_bytes(20000, 27);
    std::string other = content;
    // The size stays the same and only the last byte differs, so nothing but a hash of the whole
    // content can tell the two apart.
    other[19999] = static_cast<char>(other[19999] ^ 1);
    for (const bool changed : {false, true}) {
        Served served;
        served.content = content;
        served.refuse_changed = changed;
        Connected connected(served);
        std::vector<std::string> names;
        for (int i = 0; i < 150; ++i) {
            names.push_back("d/f" + std::to_string(i));
        }
        // The views point into the strings of `names`, which must therefore be complete before
        // this line and stay unchanged while `paths` is in use.
        const std::vector<std::string_view> paths(names.begin(), names.end());
        std::vector<std::size_t> opened;
        // By index: the same bytes, a byte changed, a size other than the
        // server's, no local file.
        const auto open_local = [&](std::size_t index) {
            opened.push_back(index);
            // Of the 150 files, indexes 0, 4, 8 and so on up to 148 have the server's bytes, which
            // makes 38 that must be reported as the same.
            switch (index % 4) {
            case 0:
                return memory_file(content);
            case 1:
                return memory_file(other);
            case 2:
                return memory_file(content + "x");
            default:
                return own_fd(-1);
            }
        };
        std::vector<bool> same;
        // Success means that every file got an answer. With `changed` set, each answer is a
        // refusal, and the call still returns true with every entry false.
        ASSERT_TRUE(fileclient::same_contents(connected.session, paths, open_local, same));
        ASSERT_EQ(same.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(same[i], !changed && i % 4 == 0) << i;
        }
        // Each local file opened once, in order; none for a server's file
        // that changed while it was hashed.
        std::vector<std::size_t> in_order(changed ? 0 : paths.size());
        std::iota(in_order.begin(), in_order.end(), 0);
        EXPECT_EQ(opened, in_order);
        EXPECT_TRUE(connected.session.in_step);
        Signature signature;
        EXPECT_EQ(fileclient::request_signature(connected.session, "f", false, signature),
                  changed ? SignatureResult::CHANGED : SignatureResult::DONE);
    }
}

// Checks the three outcomes apart: MATCHES and DIFFERS speak of the bytes, CHANGED says that the
// server's file is no longer the one that was fetched, so the bytes prove nothing about the
// transfer.
TEST(Rebuild, ASavedFileIsCheckedAgainstTheServersHash)
{
    const std::string content = random_bytes(300000, 25);
    std::string damaged = content;
    damaged[299999] = static_cast<char>(damaged[299999] ^ 1);
    // Must equal what serve reports: the defaults of Served::version with the content's size.
    // Otherwise the cases that pass &fetched would all end as CHANGED.
    const FileVersion fetched{content.size(), 1700000000, 0, 42};
    FileVersion touched = fetched;
    // One nanosecond is enough to make it another version, and the version counts before the
    // bytes: the case using it saves identical content and still expects CHANGED.
    touched.mtime_nanoseconds = 1;
    const struct {
        const char* what;
        std::string saved;
        const FileVersion* fetched;
        bool refuse_changed;
        fileclient::CheckResult result;
    } cases[] = {
        {"the same bytes", content, &fetched, false, fileclient::CheckResult::MATCHES},
        {"the same bytes, the version unknown", content, nullptr, false, fileclient::CheckResult::MATCHES},
        {"a byte changed", damaged, &fetched, false, fileclient::CheckResult::DIFFERS},
        {"a byte changed, the version unknown", damaged, nullptr, false, fileclient::CheckResult::DIFFERS},
        {"fetched from another version", content, &touched, false, fileclient::CheckResult::CHANGED},
        {"a size other than the server's", content.substr(1), nullptr, false,
         fileclient::CheckResult::CHANGED},
        {"changed while the server hashed it", content, &fetched, true, fileclient::CheckResult::CHANGED},
    };
    for (const auto& c : cases) {
        Served served;
        served.content = content;
        served.refuse_changed = c.refuse_changed;
        Connected connected(served);
        const OwnedFd out = memory_file(c.saved);
        EXPECT_EQ(fileclient::check_with_server(connected.session, "f", c.fetched, fd_of(out), nullptr),
                  c.result)
            << c.what;
        // Even DIFFERS leaves the session without a failure, because the exchange with the server
        // itself went well.
        EXPECT_EQ(connected.session.failure, fileclient::Failure::NONE) << c.what;
    }
}

} // namespace
