// Black-box tests of SIGNATURE against the built server: offered in the
// greeting with EXTENSIONS=1, pages that are the hashes of the file's bytes,
// its refusals as a table, the transfer log's line; and, without the
// extensions, an unexpected message as before.
#include "server_fixture.h"
#include "signature.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace
{

using test::Message;

// A test writes its files under dir, starts the server and then connects. Each TEST_P below runs
// once for each value in CONNECTIONS_VALUES.
struct SignatureServerTest : test::ConnectionsTest {
    std::string path(std::string_view relative) const
    {
        return dir + "/" + std::string(relative);
    }

    // Only the environment is chosen here; the other server options keep their defaults.
    void start_with(std::vector<std::pair<std::string, std::string>> env)
    {
        test::ServerOptions options;
        options.env = std::move(env);
        start(options);
    }
};

std::string signature_request(std::uint64_t first, std::uint32_t most, std::string_view path)
{
    return test::encode(static_cast<std::uint8_t>(Type::SIGNATURE),
                        encode_signature_request(first, most, path));
}

// '\1' is the byte of value 1, not the digit "1".
std::string hello_request()
{
    return test::encode(static_cast<std::uint8_t>(Type::HELLO), std::string(1, '\1'));
}

using test::random_bytes;

// Whether the connection still answers: a greeting comes back for a HELLO.
bool in_step(int fd)
{
    // A failed send gives an empty reply without waiting to read, so a dead connection counts as
    // out of step.
    const std::optional<Message> reply =
        test::send_all(fd, hello_request()) ? test::read_message(fd) : std::optional<Message>{};
    return reply && reply->type == static_cast<std::uint8_t>(Type::HELLO);
}

TEST_P(SignatureServerTest, PagesAreTheHashesOfTheFile)
{
    const std::string content = random_bytes(5000, 30); // three blocks of 2 KiB, the last 904 bytes
    std::filesystem::create_directory(path("sub"));
    test::write_file(path("sub/f"), content);
    start_with({{"EXTENSIONS", "1"}});
    const int fd = connect();
    ASSERT_TRUE(test::send_all(fd, hello_request()));
    const std::optional<Message> greeting = test::read_message(fd);
    ASSERT_TRUE(greeting);
    std::string_view in = greeting->payload;
    Greeting decoded;
    ASSERT_TRUE(decode_greeting(in, decoded));
    // Compared for equality rather than bit by bit, so an extra feature fails as much as a missing
    // one.
    EXPECT_EQ(decoded.features, FEATURE_PATHS | FEATURE_DIRECTORY | FEATURE_RANGES | FEATURE_SIGNATURES);

    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    std::vector<BlockSum> expected;
    for (std::size_t start = 0; start < content.size(); start += 2048) {
        // At start 4096 this is min(2048, 904), so the last block is summed over its 904 bytes
        // without padding.
        const std::size_t length = std::min<std::size_t>(2048, content.size() - start);
        expected.push_back(
            BlockSum{weak_checksum(bytes + start, length), strong_hash(bytes + start, length)});
    }
    // The first page of two blocks, then the rest from block 2.
    Signature signature;
    // Asking for 100 blocks from block 2 is allowed although one is left: the page is cut to what
    // the file has.
    for (const auto& [first, most] : {std::pair<std::uint64_t, std::uint32_t>{0, 2}, {2, 100}}) {
        ASSERT_TRUE(test::send_all(fd, signature_request(first, most, "sub/f")));
        const std::optional<Message> reply = test::read_message(fd);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->type, static_cast<std::uint8_t>(Type::SIGNATURE)) << reply->payload;
        SignatureHead head;
        // Decoding appends, so after both pages blocks holds 0, 1 and then 2. The page is checked
        // against the first and most that were asked for.
        ASSERT_TRUE(decode_signature_page(reply->payload, first, most, head, signature.blocks));
        // The head of the page from block 0 is the one to keep, because a page starting later
        // carries no whole-file hash for the last check below.
        if (first == 0) {
            signature.head = head;
        }
        EXPECT_TRUE(continues_signature(signature, head));
    }
    EXPECT_EQ(signature.blocks, expected);
    EXPECT_EQ(signature.head.version.size, content.size());
    EXPECT_EQ(signature.head.block_size, 2048U);
    EXPECT_EQ(signature.head.whole, content_hash(XXH3_128bits(content.data(), content.size())));
}

TEST_P(SignatureServerTest, RefusalsAsATable)
{
    // 5000 bytes make three blocks, so first block 4 is past the end, while 3, just after the
    // last, would still be accepted.
    test::write_file(path("f"), std::string(5000, 'f'));
    std::filesystem::create_directory(path("d"));
    test::write_file(path("d/.hidden"), "h");
    start_with({{"EXTENSIONS", "1"}, {"TRANSFER_LOG", "1"}});
    // Payloads are kept raw so that malformed ones fit: a request starts with 8 + 4 bytes of
    // numbers, and 11 zero bytes stop one short.
    const struct {
        const char* what;
        std::string payload;
        std::string_view error;
    } cases[] = {
        {"no fields", "", SIGNATURE_INVALID},
        {"a field cut short", std::string(11, '\0'), SIGNATURE_INVALID},
        {"no path", encode_signature_request(0, 10, ""), "file is inaccessible"},
        {"a missing file", encode_signature_request(0, 10, "none"), "file is inaccessible"},
        {"a directory", encode_signature_request(0, 10, "d"), "file is inaccessible"},
        {"an absolute path", encode_signature_request(0, 10, "/etc/passwd"), "file is inaccessible"},
        {"a climb", encode_signature_request(0, 10, "d/../f"), "file is inaccessible"},
        {"hidden below the top", encode_signature_request(0, 10, "d/.hidden"), "file is inaccessible"},
        {"a first block past the end", encode_signature_request(4, 10, "f"), SIGNATURE_PAST_END},
    };
    const int fd = connect();
    for (const auto& c : cases) {
        ASSERT_TRUE(test::send_all(fd, test::encode(static_cast<std::uint8_t>(Type::SIGNATURE), c.payload)));
        const std::optional<Message> reply = test::read_message(fd);
        ASSERT_TRUE(reply) << c.what;
        // Type 255 is the error reply, with the refusal's text as its whole payload.
        EXPECT_EQ(reply->type, 255) << c.what;
        EXPECT_EQ(reply->payload, c.error) << c.what;
        // All rows share one connection. A greeting as the very next message shows that the
        // refusal was a single reply and left nothing unread.
        EXPECT_TRUE(in_step(fd)) << c.what;
    }
    // A page of the hash alone, and the transfer log's line for it.
    ASSERT_TRUE(test::send_all(fd, signature_request(0, 0, "f")));
    const std::optional<Message> reply = test::read_message(fd);
    ASSERT_TRUE(reply);
    // With most=0 there are no block entries, so the payload is the bare header, the 64 bytes
    // logged below.
    EXPECT_EQ(reply->payload.size(), SIGNATURE_PAGE_HEADER_SIZE);
    // The server is another process and its line may come after the reply, hence the wait. The
    // text stops at "ms=" because the duration varies.
    EXPECT_TRUE(test::wait_for_stderr(server, " request=signature name=\"f\" first=0 most=0 bytes=64 ms="))
        << test::server_stderr(server);
    EXPECT_TRUE(test::wait_for_stderr(server, " request=signature name=\"none\" first=0 most=10 bytes="))
        << test::server_stderr(server);
}

// Without the extensions a SIGNATURE request is an unexpected message: logged,
// not answered, and the connection goes on.
TEST_P(SignatureServerTest, WithoutTheExtensionsItIsUnexpected)
{
    test::write_file(path("f"), "abc");
    start();
    const int fd = connect();
    ASSERT_TRUE(test::send_all(fd, signature_request(0, 10, "f")));
    // The list must be the next message on this connection; an answer to the SIGNATURE request
    // would be read in its place.
    EXPECT_TRUE(test::expect_list(fd, {"f"}));
    EXPECT_TRUE(test::wait_for_stderr(server, "unexpected message")) << test::server_stderr(server);
}

INSTANTIATE_TEST_SUITE_P(Connections, SignatureServerTest, test::CONNECTIONS_VALUES, test::connections_name);

} // namespace
