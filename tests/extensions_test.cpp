// Black-box tests of the protocol's extensions (EXTENSIONS=1): the greeting,
// paths in file, range and directory requests, byte ranges of files of any
// size, directory pages, the length limits, the logs; and, with the setting
// unset or 0, the new types handled as unexpected messages exactly as before.
// Each runs once per CONNECTIONS value, like the other tests of a connection.
#include "extensions.h"
#include "server_fixture.h"
#include "signature.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using test::Message;

// The 64-bit type keeps products such as 5 * GIB from being computed in 32 bits, where they would
// wrap at 4 GiB.
constexpr std::uint64_t GIB = std::uint64_t{1} << 30U;
// File and range requests share this text for a path that cannot be served; directory requests are
// refused with DIRECTORY_INACCESSIBLE instead.
constexpr std::string_view INACCESSIBLE_TEXT = "file is inaccessible";

// Adds to the shared connection fixture a start with the extensions on and a way to name files
// under the served directory. The tests create their files through path() and send the server only
// the relative part.
struct ExtensionsTest : test::ConnectionsTest {
    // Callers pass only the settings they need besides EXTENSIONS, such as WORKERS or
    // TRANSFER_LOG; EXTENSIONS=1 is appended last.
    void start_extended(std::vector<std::pair<std::string, std::string>> env = {})
    {
        test::ServerOptions options;
        options.env = std::move(env);
        options.env.emplace_back("EXTENSIONS", "1");
        start(options);
    }

    std::string path(std::string_view relative) const
    {
        return dir + "/" + std::string(relative);
    }
};

// A complete message ready to send. The path comes last and has no length of its own, so it runs
// to the end of the payload: for offset 0, length 3 and "a.txt" the message length is 1 type byte
// + 8 + 8 + 5 = 22, the number the log test below expects.
std::string range_request(std::uint64_t offset, std::uint64_t length, std::string_view path)
{
    return test::encode(static_cast<std::uint8_t>(Type::RANGE), encode_range_request(offset, length, path));
}

// Cookie 0 asks for the first page; a later page is asked for with the cookie of the page before
// it. An empty path names the served directory itself, and the message length is then 1 + 8 = 9.
std::string directory_request(std::uint64_t cookie, std::string_view path)
{
    return test::encode(static_cast<std::uint8_t>(Type::DIRECTORY), encode_directory_request(cookie, path));
}

// The payload is a single version byte, so the message length is 2 with the type.
std::string hello_request()
{
    return test::encode(static_cast<std::uint8_t>(Type::HELLO), std::string(1, '\1'));
}

// A range reply taken apart.
struct RangeReply {
    // Compared with version_of() to tell whether two replies describe the same state of the file.
    FileVersion version;
    std::uint64_t offset = 0;
    std::string data;
};

// Takes exactly one message off the connection. When it is not a range reply the test is marked
// failed and nothing is returned, so callers assert on the result before using it. A request that
// should be refused goes through expect_error() instead.
std::optional<RangeReply> read_range(int fd)
{
    const std::optional<Message> message = test::read_message(fd);
    if (!message || message->type != static_cast<std::uint8_t>(Type::RANGE)) {
        // The payload is printed because a refusal carries its reason there as text.
        ADD_FAILURE() << "not a range reply: " << (message ? message->payload : "(nothing)");
        return std::nullopt;
    }
    std::string_view in = message->payload;
    RangeReply reply;
    // Each call takes its field off the front of the view, so the order must be that of the wire:
    // version, then offset. What remains afterwards is the data.
    if (!take_version(in, reply.version) || !take_big_endian(in, reply.offset)) {
        ADD_FAILURE() << "range reply too short";
        return std::nullopt;
    }
    // Copied, because the view points into the message, which is gone when this function returns.
    reply.data = std::string(in);
    return reply;
}

// The version the server should report for a file, worked out here from stat: size, modification
// time in seconds and nanoseconds, and inode number as the serial. Call it after the last write to
// the file, or the comparison fails on the time.
FileVersion version_of(const std::string& file)
{
    struct stat status {
    };
    // An EXPECT, since gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(stat(file.c_str(), &status), 0) << file;
    return {static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec,
            static_cast<std::uint32_t>(status.st_mtim.tv_nsec), status.st_ino};
}

// Overwrites bytes in place. The file is opened without O_CREAT or O_TRUNC, so it must exist
// already, and the holes around the written bytes stay holes.
void write_at(const std::string& file, std::uint64_t offset, std::string_view bytes)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    // A failed ASSERT leaves only this helper; the calling test is marked failed but carries on.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Takes one message off the connection and requires it to be an error, type 255, with exactly this
// text. The last argument only labels the case in a failure. A failed ASSERT here returns to the
// test, which goes on.
void expect_error(int fd, std::string_view text, std::string_view what)
{
    const std::optional<Message> message = test::read_message(fd);
    ASSERT_TRUE(message) << what;
    EXPECT_EQ(message->type, 255) << what;
    EXPECT_EQ(message->payload, text) << what;
}

// Whether the connection still answers: a greeting comes back for a HELLO.
bool in_step(int fd)
{
    // Call this only when no reply is outstanding. Bytes left over from an earlier reply would be
    // read as the start of the greeting, and its type or size would then not match, which is how a
    // stream out of step is noticed.
    if (!test::send_all(fd, hello_request())) {
        return false;
    }
    const std::optional<Message> reply = test::read_message(fd);
    return reply && reply->type == static_cast<std::uint8_t>(Type::HELLO) &&
           reply->payload.size() == HELLO_REPLY_SIZE;
}

TEST_P(ExtensionsTest, HelloIsAnsweredBeforeThePipelinedRequest)
{
    test::write_file(path("a.txt"), "abc");
    start_extended();
    const int fd = connect();
    // Both requests go out in one write, so the second may already be waiting while the first is
    // handled; the replies must still come in the order asked.
    ASSERT_TRUE(test::send_all(fd, hello_request() + test::file_request("a.txt")));
    const std::optional<Message> greeting = test::read_message(fd);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->type, static_cast<std::uint8_t>(Type::HELLO));
    Greeting decoded;
    ASSERT_TRUE(decode_greeting(greeting->payload, decoded));
    EXPECT_EQ(greeting->payload.size(), HELLO_REPLY_SIZE);
    EXPECT_EQ(decoded.version, EXTENSIONS_VERSION);
    // Compared for equality, so a feature bit set beyond these four fails the test as a missing
    // one does.
    EXPECT_EQ(decoded.features, FEATURE_PATHS | FEATURE_DIRECTORY | FEATURE_RANGES | FEATURE_SIGNATURES);
    EXPECT_EQ(decoded.max_request, MAX_EXTENDED_MESSAGE_LENGTH);
    EXPECT_TRUE(test::expect_reply(fd, 0, "abc"));
    // A HELLO with no version byte, or with bytes after it, is answered alike.
    ASSERT_TRUE(test::send_all(fd, test::encode(2, "") + test::encode(2, "\x01more")));
    // Both replies must equal the first greeting byte for byte: what the client puts in its HELLO
    // does not change the answer.
    for (int i = 0; i < 2; ++i) {
        const std::optional<Message> again = test::read_message(fd);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->type, 2);
        EXPECT_EQ(again->payload, greeting->payload);
    }
    EXPECT_TRUE(test::wait_for_stderr(server, as_logged(fd, "serve_hello\n")));
}

// With the setting unset or 0 the new types are unexpected messages: no reply,
// and the same log lines, hex dump included, as any other unknown type.
TEST_P(ExtensionsTest, WithoutTheSettingTheNewTypesAreUnexpected)
{
    test::write_file(path("a.txt"), "abc");
    // The empty string stands for the unset case; the variable is then left out of the environment
    // rather than passed empty.
    for (const char* value : {"", "0"}) {
        std::vector<std::pair<std::string, std::string>> env;
        if (*value != '\0') {
            env.emplace_back("EXTENSIONS", value);
        }
        test::ServerOptions options;
        options.env = env;
        start(options);
        const int fd = connect();
        // The file request goes last as a marker. Its reply must be the first thing to arrive,
        // which shows that the three messages before it got no answer and that their payloads were
        // consumed in full.
        ASSERT_TRUE(test::send_all(fd, hello_request() + range_request(0, 3, "a.txt") +
                                           directory_request(0, "") + test::file_request("a.txt")));
        EXPECT_TRUE(test::expect_reply(fd, 0, "abc")) << value;
        // The dump breaks after 16 bytes: the 21 payload bytes of the range request give one line
        // with the two numbers and a second with the five bytes of "a.txt". The type byte is
        // counted in the length but not dumped.
        const std::string expected = "warning: unexpected message (length=2, type=2)\n"
                                     "01\n"
                                     "warning: unexpected message (length=22, type=4)\n"
                                     "00000000000000000000000000000003\n"
                                     "612e747874\n"
                                     "warning: unexpected message (length=9, type=3)\n"
                                     "0000000000000000\n"
                                     "serve_file(<5 bytes>)\n";
        EXPECT_TRUE(test::wait_for_stderr(server, as_logged(fd, expected)))
            << value << test::server_stderr(server);
        // The next round starts another server through the same fixture, so this one is stopped
        // and its logs removed first.
        disconnect(fd);
        test::stop_server(server);
        test::remove_tree(server.logs);
    }
}

TEST_P(ExtensionsTest, RangesOfAFile)
{
    const std::string contents = "0123456789";
    test::write_file(path("digits"), contents);
    start_extended();
    const FileVersion version = version_of(path("digits"));
    const int fd = connect();
    // A range is cut at the end of the file: 0+100 yields the ten bytes there are. Offset 10,
    // equal to the size, is allowed and yields nothing, while 11 is past the end. 4 + (UINT64_MAX
    // - 4) is exactly UINT64_MAX, which still fits and is cut to six bytes; from offset 5 the sum
    // overflows and the range is invalid. The last case is both past the end and overflowing, and
    // must be reported as invalid.
    const struct {
        std::uint64_t offset;
        std::uint64_t length;
        std::string_view data;       // the bytes sent, when answered
        std::string_view error = {}; // the error, when refused
    } cases[] = {
        {0, 10, "0123456789"},
        {0, 100, "0123456789"},
        {3, 4, "3456"},
        {9, 1, "9"},
        {0, 0, ""},
        {10, 0, ""},
        {10, 5, ""},
        {4, UINT64_MAX - 4, "456789"},
        {11, 0, "", RANGE_PAST_END},
        {UINT64_MAX, 0, "", RANGE_PAST_END},
        {5, UINT64_MAX - 4, "", RANGE_INVALID},
        {UINT64_MAX, UINT64_MAX, "", RANGE_INVALID},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.offset) + "+" + std::to_string(c.length);
        ASSERT_TRUE(test::send_all(fd, range_request(c.offset, c.length, "digits")));
        // A case without an error text expects data, possibly none, so an empty reply and a
        // refusal are told apart by this field and not by the data.
        if (!c.error.empty()) {
            expect_error(fd, c.error, what);
            continue;
        }
        const std::optional<RangeReply> reply = read_range(fd);
        ASSERT_TRUE(reply) << what;
        EXPECT_EQ(reply->version, version) << what;
        EXPECT_EQ(reply->offset, c.offset) << what;
        EXPECT_EQ(reply->data, c.data) << what;
    }
    // A payload too short for the two fields is an invalid range.
    ASSERT_TRUE(test::send_all(fd, test::encode(4, std::string(15, '\0'))));
    // Offset and length take 8 bytes each, so 15 bytes are one short.
    expect_error(fd, RANGE_INVALID, "short payload");
    EXPECT_TRUE(in_step(fd));
}

// Refused exactly like a missing file, by file, range and directory requests.
TEST_P(ExtensionsTest, PathsAreCheckedAsATable)
{
    std::filesystem::create_directories(path("sub/deeper"));
    test::write_file(path("sub/deeper/file"), "deep");
    test::write_file(path("sub/.hidden"), "hidden");
    test::write_file(path(".top"), "top");
    test::write_file(root + "/outside", "secret");
    // Grows to 1001 components of one letter, 2001 bytes in all, none of which exists.
    std::string deep = "d";
    for (int i = 0; i < 1000; ++i) {
        deep += "/d";
    }
    // One byte more than the 255 that Linux file systems commonly allow in a name.
    const std::string long_component(256, 'x');
    // The longest path a range request can carry, and one byte more.
    std::string longest;
    // Stops with 1 to 8 bytes still to fill, so the last component is never empty and the path
    // never ends in a slash. Were the limit 20, two rounds would give 16 bytes and four 'z' would
    // complete it.
    while (longest.size() + 8 < MAX_PATH_LENGTH) {
        longest += "abcdefg/";
    }
    longest += std::string(MAX_PATH_LENGTH - longest.size(), 'z');
    const std::string too_long = longest + "z";
    start_extended();
    const int fd = connect();
    // Paths with a zero byte are built with an explicit length, since a plain literal would end
    // there. Of the two hidden files, ".top" is served and "sub/.hidden" is not: a leading dot is
    // accepted only for a file directly in the served directory.
    const struct {
        std::string path;
        std::string_view data; // empty when refused
    } cases[] = {
        {"sub/deeper/file", "deep"},
        {".top", "top"},
        {"", ""},
        {"sub//deeper/file", ""},
        {"sub/deeper/file/", ""},
        {"/sub/deeper/file", ""},
        {root + "/outside", ""},
        {"./sub/deeper/file", ""},
        {"sub/./deeper/file", ""},
        {"sub/../sub/deeper/file", ""},
        {"../outside", ""},
        {"sub/.hidden", ""},
        {"sub/deeper/.", ""},
        {std::string("sub/deeper/file\0", 16), ""},
        {std::string("sub\0/deeper/file", 16), ""},
        {long_component, ""},
        {"sub/" + long_component, ""},
        {longest, ""},
        {deep, ""},
        {"sub/deeper", ""},
        {"sub/missing", ""},
    };
    for (const auto& c : cases) {
        // Labels are cut to 40 characters to keep the longest paths out of the failure messages.
        const std::string what = std::string("\"").append(c.path.substr(0, 40)).append("\"");
        ASSERT_TRUE(test::send_all(fd, range_request(0, 100, c.path))) << what;
        // Empty data can stand for a refusal because no file that is served in this table is
        // empty.
        if (c.data.empty()) {
            expect_error(fd, INACCESSIBLE_TEXT, what);
        } else {
            const std::optional<RangeReply> reply = read_range(fd);
            ASSERT_TRUE(reply) << what;
            EXPECT_EQ(reply->data, c.data) << what;
        }
        // A file request takes the same paths when they fit its length limit;
        // its name is cut at the first zero byte.
        if (c.path.size() < MAX_MESSAGE_LENGTH) {
            // The strict comparison above leaves room for the type byte, which counts towards the
            // message length.
            ASSERT_TRUE(test::send_all(fd, test::file_request(c.path))) << what;
            // The same bytes can fare differently here than in a range request. "sub/deeper/file"
            // followed by a zero byte is refused there but served here, because the cut leaves a
            // good name; "sub\0/deeper/file" becomes "sub", a directory, and is refused by both.
            // Without a zero byte, find() returns npos and the whole path is kept.
            const std::string cut = c.path.substr(0, c.path.find('\0'));
            if (cut == "sub/deeper/file" || cut == ".top") {
                EXPECT_TRUE(test::expect_reply(fd, 0, cut == ".top" ? "top" : "deep")) << what;
            } else {
                expect_error(fd, INACCESSIBLE_TEXT, what);
            }
        }
        // The two paths left out name real directories, the served one and "sub/deeper", which
        // would be listed and not refused.
        if (!c.path.empty() && c.path != "sub/deeper") {
            ASSERT_TRUE(test::send_all(fd, directory_request(0, c.path))) << what;
            expect_error(fd, DIRECTORY_INACCESSIBLE, what);
        }
    }
    // A path over the limit fits a directory request, which refuses it, and
    // makes a range request too long to be read.
    ASSERT_TRUE(test::send_all(fd, directory_request(0, too_long)));
    expect_error(fd, DIRECTORY_INACCESSIBLE, "too long");
    EXPECT_TRUE(in_step(fd));
    // The range request has 8 more bytes of fixed fields than the directory request, so the same
    // path takes it over the message limit. No error is sent for that, the connection just ends,
    // so this has to be the last request.
    ASSERT_TRUE(test::send_all(fd, range_request(0, 1, too_long)));
    EXPECT_TRUE(test::peer_closed(fd));
}

// A sparse file of 5 GiB: a file request still says it is too large, ranges
// reach every byte of it, at its end and across the 4 GiB boundary.
TEST_P(ExtensionsTest, RangesReachEveryByteOfAFileOfFiveGibibytes)
{
    const std::string big = path("big.img");
    test::write_file(big, "");
    // Growing the file with truncate leaves a hole that reads as zero bytes and takes no disk
    // space.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(5 * GIB)), 0);
    // "ABCD" fills the last four bytes below 4 GiB and "EFGH" the first four above, so a position
    // cut to 32 bits would return other bytes.
    write_at(big, 4 * GIB - 4, "ABCDEFGH");
    write_at(big, 5 * GIB - 3, "END");
    start_extended();
    // Taken after both writes, as each of them moves the modification time.
    const FileVersion version = version_of(big);
    const int fd = connect();
    EXPECT_TRUE(test::expect_refused(fd, "big.img", "file is too large"));
    // The range from 4 GiB - 6 starts two bytes before the letters, hence two zero bytes of the
    // hole and then "AB". The one from 5 GiB - 5 asks for 100 bytes but only five are left: two
    // zero bytes and "END". Starting exactly at 5 GiB is allowed and yields nothing.
    const struct {
        std::uint64_t offset;
        std::uint64_t length;
        std::string data;
    } cases[] = {
        {4 * GIB - 4, 8, "ABCDEFGH"}, {4 * GIB - 6, 4, std::string("\0\0AB", 4)},    {4 * GIB + 2, 2, "GH"},
        {5 * GIB - 3, 3, "END"},      {5 * GIB - 5, 100, std::string("\0\0END", 5)}, {5 * GIB, 100, ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test::send_all(fd, range_request(c.offset, c.length, "big.img")));
        const std::optional<RangeReply> reply = read_range(fd);
        ASSERT_TRUE(reply) << c.offset;
        EXPECT_EQ(reply->version, version);
        EXPECT_EQ(reply->offset, c.offset);
        EXPECT_EQ(reply->data, c.data) << c.offset;
    }
    ASSERT_TRUE(test::send_all(fd, range_request(5 * GIB + 1, 1, "big.img")));
    expect_error(fd, RANGE_PAST_END, "past the end");
    // The longest range carries MAX_RANGE_DATA bytes: its header is checked and
    // the connection given up rather than read 1 GiB.
    ASSERT_TRUE(test::send_all(fd, range_request(GIB, 3 * GIB, "big.img")));
    // The range asked for ends at 4 GiB, well inside the file, so it is MAX_RANGE_DATA that
    // shortens it and not the end of the file.
    const std::optional<std::string> header = test::read_exact(fd, HEADER_SIZE + RANGE_REPLY_HEADER_SIZE);
    ASSERT_TRUE(header);
    LengthField field{};
    std::copy_n(header->begin(), field.size(), field.begin());
    // The length field counts the type byte, then the version and offset, then the data.
    EXPECT_EQ(decode_length(field), 1 + RANGE_REPLY_HEADER_SIZE + MAX_RANGE_DATA);
    // Reading 1 MiB shows that data really follows the header; the reset then drops the rest.
    EXPECT_EQ(test::drain(fd, 1U << 20U, true), 1U << 20U);
    reset(fd);
}

// What a client fetching in ranges sees when the file changes between them.
TEST_P(ExtensionsTest, AChangedFileShowsANewVersion)
{
    const std::string file = path("changing");
    test::write_file(file, "first version");
    start_extended();
    const int fd = connect();
    ASSERT_TRUE(test::send_all(fd, range_request(0, 5, "changing")));
    const std::optional<RangeReply> first = read_range(fd);
    ASSERT_TRUE(first);
    // Rewritten in place with the same size and a different time.
    test::write_file(file, "other version");
    // The first entry is the access time, left as it is; the second is the modification time, set
    // 7 seconds ahead. Setting it explicitly matters because two quick writes can get the same
    // time stamp, and both texts are 13 bytes long, so the size would not tell them apart.
    const timespec times[2] = {{0, UTIME_OMIT}, {first->version.mtime_seconds + 7, 123}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_TRUE(test::send_all(fd, range_request(5, 8, "changing")));
    const std::optional<RangeReply> second = read_range(fd);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->version.size, first->version.size);
    EXPECT_NE(second->version, first->version);
    EXPECT_EQ(second->version.mtime_nanoseconds, 123U);
    // Grown.
    test::write_file(file, "first version, longer");
    // A range of length 0 fetches just the version, without any data.
    ASSERT_TRUE(test::send_all(fd, range_request(0, 0, "changing")));
    const std::optional<RangeReply> grown = read_range(fd);
    ASSERT_TRUE(grown);
    // The 13 bytes of "first version" and the 8 of ", longer".
    EXPECT_EQ(grown->version.size, 21U);
    // Replaced by another file under the same name: a new serial.
    test::write_file(file + ".new", "first version");
    // The new file is created while the old one still exists, so the two cannot share an inode
    // number. Removing the old file first could let its number be used again, and the check on the
    // serial would then fail by chance.
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    ASSERT_TRUE(test::send_all(fd, range_request(0, 0, "changing")));
    const std::optional<RangeReply> replaced = read_range(fd);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->version.serial, first->version.serial);
    // Replaced by a directory: inaccessible to a range and a file request.
    ASSERT_EQ(unlink(file.c_str()), 0);
    std::filesystem::create_directory(file);
    ASSERT_TRUE(test::send_all(fd, range_request(0, 5, "changing")));
    expect_error(fd, INACCESSIBLE_TEXT, "directory");
    EXPECT_TRUE(test::expect_refused(fd, "changing", INACCESSIBLE_TEXT));
    EXPECT_TRUE(in_step(fd));
}

// One page of a directory taken apart.
struct Page {
    bool more = false;
    // The value to send for the next page; 0 when there is none.
    std::uint64_t cookie = 0;
    std::vector<std::tuple<std::uint8_t, std::uint64_t, std::string>> entries; // kind, size, path
    // Size of the whole payload, page header included, for checking the limit on a page.
    std::size_t bytes = 0;
};

// Reads one message as a directory page, failing the test and returning nothing when it is of
// another type or does not parse to its last byte.
std::optional<Page> read_page(int fd)
{
    const std::optional<Message> message = test::read_message(fd);
    if (!message || message->type != static_cast<std::uint8_t>(Type::DIRECTORY)) {
        ADD_FAILURE() << "not a directory page: " << (message ? message->payload : "(nothing)");
        return std::nullopt;
    }
    Page page;
    page.bytes = message->payload.size();
    std::string_view in = message->payload;
    if (!take_page_header(in, page.more, page.cookie)) {
        ADD_FAILURE() << "bad page header";
        return std::nullopt;
    }
    // Entries follow each other up to the end of the payload, so leftover bytes that do not form
    // an entry are an error.
    while (!in.empty()) {
        Entry entry;
        if (!take_entry(in, entry)) {
            ADD_FAILURE() << "bad entry";
            return std::nullopt;
        }
        page.entries.emplace_back(entry.kind, entry.size, std::string(entry.path));
    }
    return page;
}

TEST_P(ExtensionsTest, ADirectoryListsFilesAndRealDirectories)
{
    std::filesystem::create_directories(path("sub/inner"));
    test::write_file(path("sub/a.txt"), "12345");
    test::write_file(path("sub/.hidden"), "x");
    // The link targets are relative to "sub", where the links lie.
    std::filesystem::create_symlink("a.txt", path("sub/link-to-file"));
    std::filesystem::create_symlink("inner", path("sub/link-to-dir"));
    std::filesystem::create_symlink("nowhere", path("sub/dangling"));
    ASSERT_EQ(mkfifo(path("sub/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(path("empty"));
    test::write_file(path("top"), "");
    start_extended();
    const int fd = connect();
    // A link to a file is listed under its own name with the size of its target, 5. The link to a
    // directory, the dangling link, the FIFO and the hidden file do not appear. Directories have
    // size 0, and paths start from the served directory, not from the one listed.
    const struct {
        std::string path;
        std::set<std::tuple<std::uint8_t, std::uint64_t, std::string>> entries;
    } cases[] = {
        {"sub",
         {{ENTRY_FILE, 5, "sub/a.txt"},
          {ENTRY_FILE, 5, "sub/link-to-file"},
          {ENTRY_DIRECTORY, 0, "sub/inner"}}},
        {"", {{ENTRY_DIRECTORY, 0, "sub"}, {ENTRY_DIRECTORY, 0, "empty"}, {ENTRY_FILE, 0, "top"}}},
        {"empty", {}},
        {"sub/inner", {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test::send_all(fd, directory_request(0, c.path)));
        const std::optional<Page> page = read_page(fd);
        ASSERT_TRUE(page) << c.path;
        EXPECT_FALSE(page->more) << c.path;
        EXPECT_EQ(page->cookie, 0U) << c.path;
        // Collected in a set because the order of a listing is not fixed.
        const std::set<std::tuple<std::uint8_t, std::uint64_t, std::string>> got(page->entries.begin(),
                                                                                 page->entries.end());
        EXPECT_EQ(got, c.entries) << c.path;
        // The set would swallow an entry sent twice, so the counts are compared as well.
        EXPECT_EQ(got.size(), page->entries.size()) << c.path;
    }
    for (const std::string refused : {"top", "sub/a.txt", "missing", "sub/link-to-file", "sub/fifo"}) {
        ASSERT_TRUE(test::send_all(fd, directory_request(0, refused)));
        expect_error(fd, DIRECTORY_INACCESSIBLE, refused);
    }
    EXPECT_TRUE(in_step(fd));
}

// A hidden directory is never listed, named alone or at any depth, and never
// shows in a listing; a hidden file named alone is still served, by file and
// range requests alike, while one below the top is refused.
TEST_P(ExtensionsTest, HiddenDirectoriesStayHidden)
{
    std::filesystem::create_directories(path(".git/x/y"));
    std::filesystem::create_directories(path("a/.git/objects"));
    std::filesystem::create_directories(path("a/b"));
    test::write_file(path(".git/config"), "secret");
    test::write_file(path(".git/x/file"), "secret");
    test::write_file(path("a/.git/config"), "secret");
    test::write_file(path("a/b/file"), "b");
    test::write_file(path(".gitignore"), "ignored");
    start_extended();
    const int fd = connect();
    // An empty set means refused, so a directory that is listed but has no entries cannot be put
    // in this table. Listing the top gives only "a": both ".git" and ".gitignore" are left out.
    const struct {
        const char* path;
        std::set<std::string> listed; // empty: refused
    } directories[] = {
        {".git", {}},           {".git/x", {}}, {".git/x/y", {}}, {"a/.git", {}},
        {"a/.git/objects", {}}, {"", {"a"}},    {"a", {"a/b"}},   {"a/b", {"a/b/file"}},
    };
    for (const auto& c : directories) {
        ASSERT_TRUE(test::send_all(fd, directory_request(0, c.path))) << c.path;
        if (c.listed.empty()) {
            expect_error(fd, DIRECTORY_INACCESSIBLE, c.path);
            continue;
        }
        const std::optional<Page> page = read_page(fd);
        ASSERT_TRUE(page) << c.path;
        std::set<std::string> listed;
        for (const auto& entry : page->entries) {
            listed.insert(std::get<2>(entry));
        }
        EXPECT_EQ(listed, c.listed) << c.path;
    }
    // ".gitignore" is served although no listing shows it, while the same dot in front of a
    // directory closes off what lies below.
    const struct {
        const char* path;
        std::string_view data; // empty: refused
    } files[] = {
        {".gitignore", "ignored"},
        {".git/config", ""},
        {".git/x/file", ""},
        {"a/.git/config", ""},
    };
    for (const auto& c : files) {
        ASSERT_TRUE(test::send_all(fd, test::file_request(c.path))) << c.path;
        if (c.data.empty()) {
            expect_error(fd, INACCESSIBLE_TEXT, c.path);
        } else {
            EXPECT_TRUE(test::expect_reply(fd, 0, c.data)) << c.path;
        }
        ASSERT_TRUE(test::send_all(fd, range_request(0, 100, c.path))) << c.path;
        if (c.data.empty()) {
            expect_error(fd, INACCESSIBLE_TEXT, c.path);
        } else {
            const std::optional<RangeReply> reply = read_range(fd);
            ASSERT_TRUE(reply) << c.path;
            EXPECT_EQ(reply->data, c.data) << c.path;
        }
    }
    EXPECT_TRUE(in_step(fd));
}

// The server's peak resident memory, from its status, in bytes.
std::uint64_t peak_memory(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // True only when the line starts with this key.
        if (line.rfind("VmHWM:", 0) == 0) {
            // The kernel gives the figure in units of 1024 bytes. The conversion skips the blanks
            // after the colon and stops at the unit: "VmHWM:  2048 kB" becomes 2048 * 1024 =
            // 2097152.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// 50,000 entries with long names take several pages; each comes exactly once,
// and the server's memory grows by about one page, not by the directory.
TEST_P(ExtensionsTest, ALargeDirectoryComesInPagesEachEntryOnce)
{
    constexpr int COUNT = 50000;
    std::filesystem::create_directory(path("many"));
    // With the number appended, names are 201 to 205 bytes long, so the names alone come to over
    // 10 MB and cannot fit a few small pages.
    const std::string padding(200, 'n');
    for (int i = 0; i < COUNT; ++i) {
        const std::string name = path("many/" + padding + std::to_string(i));
        const int created = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(created, 0);
        close(created);
    }
    start_extended();
    const int fd = connect();
    ASSERT_TRUE(test::send_all(fd, directory_request(0, "")));
    ASSERT_TRUE(read_page(fd));
    // Measured after one small listing, so that memory the server takes on its first directory
    // request is not charged to the large one. The peak never falls, so the subtraction below
    // cannot wrap while the server runs.
    [[maybe_unused]] const std::uint64_t before = peak_memory(server.pid);
    std::set<std::string> seen;
    std::uint64_t cookie = 0;
    int pages = 0;
    // The bound on pages ends the test if the cookies never lead to a last page.
    for (bool more = true; more && pages < 1000; ++pages) {
        ASSERT_TRUE(test::send_all(fd, directory_request(cookie, "many")));
        const std::optional<Page> page = read_page(fd);
        ASSERT_TRUE(page);
        // A page may pass DIRECTORY_PAGE_BYTES by its last entry, which is at most the fixed part
        // and the longest path.
        EXPECT_LE(page->bytes,
                  DIRECTORY_PAGE_HEADER_SIZE + DIRECTORY_PAGE_BYTES + ENTRY_FIXED_SIZE + MAX_PATH_LENGTH);
        for (const auto& [kind, size, entry_path] : page->entries) {
            EXPECT_EQ(kind, ENTRY_FILE);
            // insert() reports false when the path was already there, which catches an entry
            // repeated across pages as well as within one.
            EXPECT_TRUE(seen.insert(entry_path).second) << "twice: " << entry_path;
        }
        more = page->more;
        cookie = page->cookie;
        // Cookie 0 would start the listing again from the first page, so a page with more to come
        // must not carry it.
        EXPECT_TRUE(!more || cookie != 0);
    }
    // Together with the check for repeats, this shows that no entry was skipped between pages.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(COUNT));
    EXPECT_GE(pages, 10);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer holds freed pages back for a while, so each page's
    // memory would count; without it a page's memory is reused by the next.
    EXPECT_LT(peak_memory(server.pid) - before, 4 * DIRECTORY_PAGE_BYTES);
#endif
    EXPECT_TRUE(in_step(fd));
}

// Extended requests may be up to MAX_EXTENDED_MESSAGE_LENGTH long; other types
// keep MAX_MESSAGE_LENGTH, the limit now checked once the type is known.
TEST_P(ExtensionsTest, LengthLimitsDependOnTheType)
{
    start_extended();
    // The lengths include the type byte. Each limit is tried at its last accepted value and one
    // above; the unknown type 7 is held to the shorter limit too.
    const struct {
        std::uint32_t length;
        std::uint8_t type;
        bool closes;
    } cases[] = {
        {MAX_EXTENDED_MESSAGE_LENGTH, 4, false}, {MAX_EXTENDED_MESSAGE_LENGTH, 3, false},
        {MAX_EXTENDED_MESSAGE_LENGTH, 2, false}, {MAX_EXTENDED_MESSAGE_LENGTH + 1, 4, true},
        {MAX_MESSAGE_LENGTH, 0, false},          {MAX_MESSAGE_LENGTH + 1, 0, true},
        {MAX_MESSAGE_LENGTH + 1, 7, true},       {MAX_MESSAGE_LENGTH + 1, 1, true},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.length) + " type " + std::to_string(c.type);
        const int fd = connect();
        const std::string payload(c.length - 1, 'p');
        // For a length over the limit only the header is sent: the server must give up on the
        // announced length alone, without waiting for the payload.
        ASSERT_TRUE(test::send_all(fd, test::encode(c.length, c.type, c.closes ? "" : payload)));
        if (c.closes) {
            EXPECT_TRUE(test::peer_closed(fd)) << what;
        } else {
            const std::optional<Message> reply = test::read_message(fd);
            // What the reply says does not matter here, only that the message was read whole and
            // answered.
            ASSERT_TRUE(reply) << what;
            EXPECT_TRUE(in_step(fd)) << what;
        }
        disconnect(fd);
    }
    // One line for each of the four cases that close the connection.
    EXPECT_EQ(test::count_of(test::server_stderr(server), "error: message too long\n"), 4U);
}

TEST_P(ExtensionsTest, TheLogsNameTheNewRequests)
{
    std::filesystem::create_directory(path("sub"));
    test::write_file(path("sub/f"), "0123456789");
    start_extended({{"TRANSFER_LOG", "1"}});
    const int fd = connect();
    // The sizes in the traces below follow from these: 8 + 8 + 5 bytes for the range of "sub/f"
    // make 21, and 8 + 3 for the directory "sub" make 11. The last range starts at 20 in a file of
    // 10 bytes and is refused.
    ASSERT_TRUE(test::send_all(fd, hello_request() + range_request(2, 3, "sub/f") +
                                       directory_request(0, "sub") + range_request(20, 1, "sub/f")));
    ASSERT_TRUE(test::read_message(fd));
    ASSERT_TRUE(read_range(fd));
    ASSERT_TRUE(read_page(fd));
    expect_error(fd, RANGE_PAST_END, "past the end");
    // Each request's trace, between the transfer log's lines.
    for (const std::string_view trace : {"serve_hello\n",
                                         "serve_range(<21 bytes>)\n"
                                         "\t -> serve_range(sub/f)\n"
                                         "info: serve_range: 3 bytes from 2 of 10\n",
                                         "serve_directory(<11 bytes>)\n"
                                         "\t -> serve_directory(sub)\n"
                                         "info: serve_directory: 1 entries\n"}) {
        EXPECT_TRUE(test::wait_for_stderr(server, as_logged(fd, trace))) << test::server_stderr(server);
    }
    // The last request's line comes once its reply is out.
    EXPECT_TRUE(test::wait_for_stderr(server, "end=refused error=\"range is past the end of the file\"\n"));
    // Read only after the wait above: the refused request is the last one, so the lines of those
    // before it are in the log by now.
    const std::string log = test::server_stderr(server);
    EXPECT_NE(log.find(" request=hello bytes=9 ms="), std::string::npos) << log;
    // The 39 bytes are the reply's payload: 28 for the version, 8 for the offset and the 3 bytes
    // of data.
    EXPECT_NE(log.find(" request=range name=\"sub/f\" offset=2 length=3 bytes=39 ms="), std::string::npos)
        << log;
    EXPECT_NE(log.find(" request=directory name=\"sub\" cookie=0 bytes="), std::string::npos) << log;
    EXPECT_NE(log.find(" request=range name=\"sub/f\" offset=20 length=1 bytes="), std::string::npos) << log;
    EXPECT_NE(log.find("end=refused error=\"range is past the end of the file\""), std::string::npos) << log;
}

// A range is sent as a file is: one that shrinks meanwhile closes the
// connection, one that grows is cut at the announced count.
TEST_P(ExtensionsTest, AFileThatShrinksOrGrowsWhileARangeIsSent)
{
    // Far more than the socket buffers are expected to hold, so the server has to block in the
    // middle of sending.
    const std::uint64_t size = 64ULL << 20U;
    const std::string shrinking = path("shrinking");
    test::write_file(shrinking, std::string(size, 's'));
    const std::string growing = path("growing");
    test::write_file(growing, std::string(size, 'g'));
    start_extended();

    int fd = connect();
    ASSERT_TRUE(test::send_all(fd, range_request(0, size, "shrinking")));
    ASSERT_TRUE(test::read_exact(fd, HEADER_SIZE + RANGE_REPLY_HEADER_SIZE));
    // The client has read just the header and then stops. Once the server sleeps it is waiting for
    // room with most of the file unsent, so the change below is sure to fall within the transfer.
    ASSERT_TRUE(test::wait_until_sleeping(server));
    ASSERT_EQ(truncate(shrinking.c_str(), 1 << 20U), 0);
    // Bytes already buffered still arrive, but never as many as announced, and the connection must
    // end so that the client does not wait for the rest.
    EXPECT_LT(test::drain(fd, size), size);
    EXPECT_TRUE(test::peer_closed(fd));
    EXPECT_TRUE(test::wait_for_stderr(server, "error: serve_range: file ended "));
    disconnect(fd);

    fd = connect();
    // Starting at 1 with the full size runs one byte past the end, so the range is cut to size -
    // 1, the count read below.
    ASSERT_TRUE(test::send_all(fd, range_request(1, size, "growing")));
    ASSERT_TRUE(test::read_exact(fd, HEADER_SIZE + RANGE_REPLY_HEADER_SIZE));
    ASSERT_TRUE(test::wait_until_sleeping(server));
    {
        std::ofstream more(growing, std::ios::binary | std::ios::app);
        // A capital letter, so that an appended byte in the reply would differ from the original
        // contents.
        more << std::string(1 << 20U, 'G');
    }
    const std::optional<std::string> data = test::read_exact(fd, size - 1);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, std::string(size - 1, 'g'));
    // A greeting in the right place shows that nothing of the appended 1 MiB followed the
    // announced bytes.
    EXPECT_TRUE(in_step(fd));
}

// Workers sharing the listener serve the new requests with the same code.
TEST_P(ExtensionsTest, WorkersServeTheNewRequests)
{
    std::filesystem::create_directory(path("sub"));
    test::write_file(path("sub/f"), "0123456789");
    start_extended({{"WORKERS", "2"}});
    // The clients come one after another, each on a new connection, so whichever worker accepts it
    // has to give the same four answers.
    for (int client = 0; client < 4; ++client) {
        const int fd = connect();
        ASSERT_TRUE(test::send_all(fd, hello_request() + range_request(7, 10, "sub/f") +
                                           directory_request(0, "sub") + test::file_request("sub/f")));
        const std::optional<Message> greeting = test::read_message(fd);
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->type, static_cast<std::uint8_t>(Type::HELLO));
        const std::optional<RangeReply> range = read_range(fd);
        ASSERT_TRUE(range);
        // Ten bytes from offset 7 are asked for and only three are left.
        EXPECT_EQ(range->data, "789");
        const std::optional<Page> page = read_page(fd);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->entries.size(), 1U);
        EXPECT_EQ(std::get<2>(page->entries[0]), "sub/f");
        EXPECT_TRUE(test::expect_reply(fd, 0, "0123456789"));
        disconnect(fd);
    }
}

// Runs each test above once for every value in CONNECTIONS_VALUES, with connections_name supplying
// the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Connections, ExtensionsTest, test::CONNECTIONS_VALUES, test::connections_name);

} // namespace
