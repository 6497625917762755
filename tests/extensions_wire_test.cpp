// The extensions' encodings and path rule (extensions.h), on their own: each
// encoder against its decoder and against bytes written out by hand, every
// decoder on every cut of its input, and is_valid_path as a table.
#include "extensions.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(ExtensionsWire, PathRule)
{
    const std::string component(MAX_LISTED_NAME, 'c');
    std::string longest;
    // Pairs are added only while two more characters fit, and the resize then tops the string up
    // with an 'a'. A limit of 7 would give "a/a/a/" and then "a/a/a/a". The table expects this
    // string to be valid, so the limit has to be odd: an even one is filled exactly by the loop
    // and leaves a trailing slash.
    while (longest.size() + 2 <= MAX_PATH_LENGTH) {
        longest += "a/";
    }
    longest.resize(MAX_PATH_LENGTH, 'a');
    // Rows with an embedded NUL pass an explicit length, since a plain literal would stop at the
    // NUL and test the valid "a" or "a/b" instead. A leading dot is accepted in a path of one
    // component but refused once there is a slash.
    const struct {
        std::string path;
        bool valid;
    } cases[] = {
        {"a", true},
        {"a/b/c.txt", true},
        {".hidden", true},
        {"...", true},
        {"a b/c d", true},
        {component, true},
        {"d/" + component, true},
        {longest, true},
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {"a/./b", false},
        {"a/../b", false},
        {"../a", false},
        {"./a", false},
        {"a/.", false},
        {"a/.hidden", false},
        {".git/config", false},
        {std::string("a\0b", 3), false},
        {std::string("a/b\0", 4), false},
        {component + "c", false},
        {"d/" + component + "c", false},
        {longest + "a", false},
        {longest.substr(0, MAX_PATH_LENGTH - 1) + "/", false},
    };
    for (const auto& c : cases) {
        // The printed path is cut to 60 characters so that rows near the limit stay readable; the
        // size tells them apart.
        EXPECT_EQ(is_valid_path(c.path), c.valid)
            << '"' << c.path.substr(0, 60) << "\" (" << c.path.size() << ')';
    }
}

TEST(ExtensionsWire, GreetingBytesAndRoundTrip)
{
    // The four bytes of the last field all differ, so a wrong byte order can't go unnoticed.
    const Greeting greeting{1, FEATURE_PATHS | FEATURE_RANGES, 0x01020304};
    const std::string bytes = encode_greeting(greeting);
    // The length argument is needed because the bytes contain zeros. After the version byte come
    // the features as 00 00 00 05, high byte first.
    EXPECT_EQ(bytes, std::string("\x01\x00\x00\x00\x05\x01\x02\x03\x04", HELLO_REPLY_SIZE));
    Greeting decoded;
    // Trailing bytes are tolerated: a longer greeting still decodes from its leading fields.
    ASSERT_TRUE(decode_greeting(bytes + "extra", decoded));
    EXPECT_EQ(decoded.version, 1);
    EXPECT_EQ(decoded.features, FEATURE_PATHS | FEATURE_RANGES);
    EXPECT_EQ(decoded.max_request, 0x01020304U);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_FALSE(decode_greeting(bytes.substr(0, cut), decoded)) << cut;
    }
}

TEST(ExtensionsWire, RangeRequestBytesAndRoundTrip)
{
    // Offset plus length would overflow 64 bits here, yet decoding must succeed: the decoder does
    // no range arithmetic.
    const std::string bytes = encode_range_request(0x0102030405060708ULL, UINT64_MAX, "a/b");
    // The literal is split before "a/b" because a hex escape takes in every hex digit that
    // follows, and 'a' is one. The total is 8 + 8 + 3 = 19.
    EXPECT_EQ(bytes, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\xff\xff\xff\xff\xff\xff\xff\xff"
                                 "a/b",
                                 19));
    RangeRequest request;
    ASSERT_TRUE(decode_range_request(bytes, request));
    EXPECT_EQ(request.offset, 0x0102030405060708ULL);
    EXPECT_EQ(request.length, UINT64_MAX);
    EXPECT_EQ(request.path, "a/b");
    // Only cuts inside the fixed part fail. The path is whatever follows it, so a shorter path is
    // still a well-formed request.
    for (std::size_t cut = 0; cut < RANGE_REQUEST_FIXED; ++cut) {
        EXPECT_FALSE(decode_range_request(bytes.substr(0, cut), request)) << cut;
    }
    // An empty path decodes although is_valid_path refuses it, so decoding alone doesn't vet a
    // path.
    ASSERT_TRUE(decode_range_request(bytes.substr(0, RANGE_REQUEST_FIXED), request));
    EXPECT_EQ(request.path, "");
}

TEST(ExtensionsWire, VersionBytesAndRoundTrip)
{
    // 5 << 30 is 0x140000000, which needs more than 32 bits; -1 checks that the sign survives as
    // eight ff bytes; 999999999 is 0x3b9ac9ff.
    const struct {
        FileVersion version;
        std::string bytes;
    } cases[] = {
        {{0, 0, 0, 0}, std::string(FILE_VERSION_SIZE, '\0')},
        {{5ULL << 30U, -1, 999999999, 0x0a0b0c0d0e0f1011ULL},
         std::string("\x00\x00\x00\x01\x40\x00\x00\x00"
                     "\xff\xff\xff\xff\xff\xff\xff\xff"
                     "\x3b\x9a\xc9\xff"
                     "\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11",
                     FILE_VERSION_SIZE)},
    };
    for (const auto& c : cases) {
        std::string out;
        put_version(out, c.version);
        EXPECT_EQ(out, c.bytes);
        std::string_view in = out;
        FileVersion decoded;
        ASSERT_TRUE(take_version(in, decoded));
        EXPECT_EQ(decoded, c.version);
        EXPECT_TRUE(in.empty());
        for (std::size_t cut = 0; cut < out.size(); ++cut) {
            // The cut is made on a view, as out.substr would return a temporary string and leave
            // the view dangling.
            std::string_view part = std::string_view(out).substr(0, cut);
            EXPECT_FALSE(take_version(part, decoded)) << cut;
            EXPECT_EQ(part.size(), cut) << "a failed take leaves its input";
        }
    }
}

TEST(ExtensionsWire, DirectoryRequestAndPageRoundTrip)
{
    const std::string request_bytes = encode_directory_request(42, "sub");
    EXPECT_EQ(request_bytes, std::string("\0\0\0\0\0\0\0\x2a"
                                         "sub",
                                         11));
    DirectoryRequest request;
    ASSERT_TRUE(decode_directory_request(request_bytes, request));
    EXPECT_EQ(request.cookie, 42U);
    EXPECT_EQ(request.path, "sub");
    for (std::size_t cut = 0; cut < DIRECTORY_REQUEST_FIXED; ++cut) {
        EXPECT_FALSE(decode_directory_request(request_bytes.substr(0, cut), request)) << cut;
    }

    std::string page;
    put_page_header(page, true, 0x77);
    // The first size exceeds 32 bits and the second time is negative, so a narrowed or unsigned
    // field would show.
    const Entry entries[] = {
        {ENTRY_FILE, 1ULL << 33U, 1700000000, 5, "sub/big"},
        {ENTRY_DIRECTORY, 0, -5, 0, "sub/d"},
    };
    for (const Entry& entry : entries) {
        put_entry(page, entry);
    }
    EXPECT_EQ(page.substr(0, DIRECTORY_PAGE_HEADER_SIZE), std::string("\x01\0\0\0\0\0\0\0\x77", 9));
    // 7 and 5 are the lengths of "sub/big" and "sub/d".
    EXPECT_EQ(page.size(), DIRECTORY_PAGE_HEADER_SIZE + 2 * ENTRY_FIXED_SIZE + 7 + 5);
    std::string_view in = page;
    bool more = false;
    std::uint64_t cookie = 0;
    // Each take moves the view past what it read, so the header has to come off before the
    // entries, and they come in the order they were put.
    ASSERT_TRUE(take_page_header(in, more, cookie));
    EXPECT_TRUE(more);
    EXPECT_EQ(cookie, 0x77U);
    for (const Entry& expected : entries) {
        Entry entry;
        ASSERT_TRUE(take_entry(in, entry));
        EXPECT_EQ(entry.kind, expected.kind);
        EXPECT_EQ(entry.size, expected.size);
        EXPECT_EQ(entry.mtime_seconds, expected.mtime_seconds);
        EXPECT_EQ(entry.mtime_nanoseconds, expected.mtime_nanoseconds);
        EXPECT_EQ(entry.path, expected.path);
    }
    EXPECT_TRUE(in.empty());

    // Every cut inside an entry is refused and leaves the input as it was.
    const std::string_view first =
        std::string_view(page).substr(DIRECTORY_PAGE_HEADER_SIZE, ENTRY_FIXED_SIZE + 7);
    // Cuts within the path fail too, unlike in a request: entries are packed back to back, so each
    // must tell where its own path ends.
    for (std::size_t cut = 0; cut < first.size(); ++cut) {
        std::string_view part = first.substr(0, cut);
        Entry entry;
        EXPECT_FALSE(take_entry(part, entry)) << cut;
        EXPECT_EQ(part.size(), cut);
    }
    // An unknown kind, and a flag other than 0 or 1, are refused.
    std::string bad_kind(first);
    // The kind is the entry's first byte; the rest stays intact, so nothing else can cause the
    // refusal.
    bad_kind[0] = 'x';
    std::string_view bad = bad_kind;
    Entry entry;
    EXPECT_FALSE(take_entry(bad, entry));
    std::string bad_flag = page.substr(0, DIRECTORY_PAGE_HEADER_SIZE);
    bad_flag[0] = 2;
    std::string_view flag = bad_flag;
    EXPECT_FALSE(take_page_header(flag, more, cookie));
    // The last page carries a cookie of 0 whatever it is given.
    std::string last;
    put_page_header(last, false, 99);
    // One flag byte and eight cookie bytes; had 99 been written, the last byte would be 0x63.
    EXPECT_EQ(last, std::string(9, '\0'));
}

} // namespace
