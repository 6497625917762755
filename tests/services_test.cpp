// The listing, the opening of a file for a reply and the name and setting
// checks, in-process: list_files, serve_list and open_served_file run in a
// fixture directory and answer over a socket pair.
#include "loop.h"
#include "printable.h"
#include "protocol.h"
#include "services.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// When positive, the number of the readdir call, counted from now, that fails
// with EIO, as a disk error part-way through a directory makes it fail.
int readdir_calls_before_failure = 0;

// When positive, the number of the readdir call, counted from now, that closes
// `readdir_closes` first, as SIGTERM's handler closes the connection, and makes
// the directory endless from then on: every later call yields "." again, at
// most ENDLESS_DIRECTORY times. `readdir_calls_after_close` counts them.
int readdir_calls_before_close = 0;
int readdir_closes = -1;
long readdir_calls_after_close = 0;
constexpr long ENDLESS_DIRECTORY = 1000000;

} // namespace

// Stands in for the system's readdir in this test program, list_files included.
extern "C" dirent* readdir(DIR* directory)
{
    using Readdir = dirent* (*)(DIR*);
    static const auto next = reinterpret_cast<Readdir>(dlsym(RTLD_NEXT, "readdir"));
    if (readdir_calls_before_failure > 0 && --readdir_calls_before_failure == 0) {
        errno = EIO;
        return nullptr;
    }
    if (readdir_calls_before_close > 0 && --readdir_calls_before_close == 0) {
        close(readdir_closes);
        readdir_calls_after_close = 0;
        readdir_calls_before_close = -1;
    }
    if (readdir_calls_before_close < 0) {
        static dirent dot = [] {
            dirent entry{};
            entry.d_name[0] = '.';
            return entry;
        }();
        return ++readdir_calls_after_close <= ENDLESS_DIRECTORY ? &dot : nullptr;
    }
    return next(directory);
}

namespace
{

// Runs the test body inside a fresh served directory and restores the working
// directory afterwards.
struct ServedDirectory : testing::Test {
    std::string dir = test::make_temp_dir();
    std::string saved = std::filesystem::current_path();

    void SetUp() override
    {
        std::filesystem::current_path(dir);
    }
    void TearDown() override
    {
        std::filesystem::current_path(saved);
        test::remove_tree(dir);
    }
};

// Captures what `body` writes to standard error through C stdio.
template <typename Body> std::string capture_stderr(Body body)
{
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

TEST_F(ServedDirectory, ListsEligibleEntriesInDirectoryOrder)
{
    const std::string longest(255, 'n');
    for (const std::string name : {"a.txt", "notes", "b", "zeta", "m m", longest.c_str()}) {
        test::write_file(name, "x");
    }
    test::write_file(".hidden", "secret");
    std::filesystem::create_directory("sub");
    std::filesystem::create_directory(".git");
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    std::filesystem::create_symlink("a.txt", "link-to-file");
    std::filesystem::create_symlink("sub", "link-to-dir");
    std::filesystem::create_symlink("/dev/null", "link-to-device");

    std::vector<std::string> names;
    const std::string errors = capture_stderr([&] { names = list_files(); });
    EXPECT_EQ(errors, "");
    EXPECT_EQ(names,
              test::in_directory_order(".", {"a.txt", "notes", "b", "zeta", "m m", longest, "link-to-file"}));
}

TEST_F(ServedDirectory, SocketsPassTheRegularFileBitTest)
{
    // The listing tests the one mode bit 0x8000, which sockets (0xC000) share.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/sock", dir.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(list_files(), std::vector<std::string>{"sock"});
    close(fd);
}

TEST_F(ServedDirectory, DanglingLinkIsReportedAndSkipped)
{
    test::write_file("kept", "x");
    std::filesystem::create_symlink("nowhere", "dangling");
    std::vector<std::string> names;
    const std::string errors = capture_stderr([&] { names = list_files(); });
    EXPECT_EQ(errors, "warning: stat()=2\n");
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

// Sends a list request on one end of a socket pair and runs the connection on
// the other until it waits again; returns whether the connection is kept, its
// protocol log and the bytes the other end received.
struct ListExchange {
    bool kept = false;
    std::string log;
    std::string reply;
};

// Sends a list request from `peer` and lets the connection on `socket` answer
// it: true when it waits for the next request afterwards.
bool request_list(int socket, int peer)
{
    Connection connection;
    start_connection(connection, socket, "", now_ms());
    EXPECT_TRUE(test::send_all(peer, test::list_request()));
    advance(connection, Limits{}, now_ms());
    return connection.phase == Phase::REQUEST;
}

ListExchange exchange_list()
{
    ListExchange exchange;
    test::SocketPair pair;
    {
        const test::LogCapture log;
        exchange.kept = request_list(pair.server, pair.peer);
        exchange.log = log.str();
    }
    close(pair.server);
    pair.server = -1;
    char buffer[4096];
    for (ssize_t got = 0; (got = recv(pair.peer, buffer, sizeof(buffer), 0)) > 0;) {
        exchange.reply.append(buffer, static_cast<std::size_t>(got));
    }
    return exchange;
}

TEST_F(ServedDirectory, ServeListSendsNamesAsOneListMessage)
{
    test::write_file("a.txt", "AB\n");
    test::write_file("notes", "");
    const ListExchange exchange = exchange_list();
    EXPECT_TRUE(exchange.kept);
    EXPECT_EQ(exchange.log, "serve_list\n");
    const std::string payload = test::list_payload(test::in_directory_order(".", {"a.txt", "notes"}));
    EXPECT_EQ(payload.size(), 12U);
    EXPECT_EQ(exchange.reply, std::string("\0\0\0\x0d\x01", 5) + payload);
}

TEST_F(ServedDirectory, NothingEligibleIsAnsweredWithAnError)
{
    std::filesystem::create_directory("sub");
    test::write_file(".hidden", "x");
    const ListExchange exchange = exchange_list();
    EXPECT_TRUE(exchange.kept);
    EXPECT_EQ(exchange.reply, std::string("\0\0\0\x1a\xff", 5) + "unable to enumerate files");
}

TEST_F(ServedDirectory, DirectoryThatCannotBeReadToItsEndIsAnsweredLikeAnEmptyOne)
{
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        names.push_back("file-" + std::to_string(i));
        test::write_file(names.back(), "x");
    }
    // The fifth call fails: ".", ".." and at least two names have come by then.
    readdir_calls_before_failure = 5;
    const ListExchange exchange = exchange_list();
    readdir_calls_before_failure = 0;
    EXPECT_TRUE(exchange.kept);
    EXPECT_EQ(exchange.log, "serve_list\nerror: readdir()=5\n");
    EXPECT_EQ(exchange.reply, std::string("\0\0\0\x1a\xff", 5) + "unable to enumerate files");

    // Nothing is kept from the failed attempt: the next list is whole.
    std::vector<std::string> listed = list_files();
    std::sort(listed.begin(), listed.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listed, names);
}

TEST_F(ServedDirectory, ServeListReportsAReplyThatCannotBeSent)
{
    std::signal(SIGPIPE, SIG_IGN);
    test::write_file("a.txt", "x");
    test::SocketPair pair;
    ASSERT_TRUE(test::send_all(pair.peer, test::list_request()));
    pair.close_peer();
    const test::LogCapture log;
    testing::internal::CaptureStdout();
    Connection connection;
    start_connection(connection, pair.server, "", now_ms());
    advance(connection, Limits{}, now_ms());
    EXPECT_EQ(connection.phase, Phase::CLOSED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: send()=32\n");
    EXPECT_EQ(log.str(), "serve_list\nerror: serve_list: unable to send length\n");
}

// A list larger than the blocks it is built in arrives whole and in order, and
// the blocks hold exactly the reply's payload.
TEST_F(ServedDirectory, LongListIsSentWholeAcrossItsBlocks)
{
    std::vector<std::string> names;
    for (int i = 0; i < 6000; ++i) { // 6000 entries of 251 bytes: about 1.5 MB
        std::string name = std::to_string(i);
        name.resize(250, 'n');
        names.push_back(name);
        test::write_file(name, "");
    }
    const std::string payload = test::list_payload(test::in_directory_order(".", names));
    std::vector<std::string> blocks;
    ASSERT_TRUE(build_list(INVALID_SOCKET, blocks, MAX_LIST_PAYLOAD));
    EXPECT_GT(blocks.size(), 1U);
    std::string joined;
    for (const std::string& block : blocks) {
        joined += block;
    }
    EXPECT_TRUE(joined == payload);

    const test::SocketPair pair;
    std::optional<std::string> reply;
    std::thread reader([&] { reply = test::read_exact(pair.peer, 5 + payload.size()); });
    const test::LogCapture log;
    ASSERT_TRUE(test::send_all(pair.peer, test::list_request()));
    Connection connection;
    start_connection(connection, pair.server, "", now_ms());
    // Until the whole reply is out and the next request is awaited.
    for (int rounds = 0; rounds < 10000 && (rounds == 0 || connection.phase == Phase::REPLY); ++rounds) {
        advance(connection, Limits{}, now_ms());
        pollfd ready{pair.server, POLLOUT, 0};
        poll(&ready, 1, 100);
    }
    EXPECT_EQ(connection.phase, Phase::REQUEST);
    reader.join();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(*reply == test::encode(1, payload));
    EXPECT_EQ(log.str(), "serve_list\n");
}

// Entries that would pass what the length field can carry are refused like a
// directory that cannot be read to its end, never sent with a wrapped length.
// The limit is the length field's; a smaller one stands in for it here, as
// 4 GiB of names would take minutes to list.
TEST_F(ServedDirectory, ListPassingTheLengthFieldIsRefused)
{
    EXPECT_EQ(MAX_LIST_PAYLOAD + 1, 0xffffffffU);
    for (const std::string name : {"aaaa", "bb", "c"}) {
        test::write_file(name, "");
    }
    const std::string payload = test::list_payload(test::in_directory_order(".", {"aaaa", "bb", "c"}));
    ASSERT_EQ(payload.size(), 10U);
    std::vector<std::string> blocks;
    std::string log = test::capture_log([&] { EXPECT_TRUE(build_list(INVALID_SOCKET, blocks, 10)); });
    EXPECT_EQ(log, "");
    ASSERT_EQ(blocks.size(), 1U);
    EXPECT_EQ(blocks.front(), payload);
    log = test::capture_log([&] { EXPECT_FALSE(build_list(INVALID_SOCKET, blocks, 9)); });
    EXPECT_EQ(log, "error: serve_list: the names exceed the length field\n");
    EXPECT_TRUE(blocks.empty());
}

// A connection closed under a list being built for it has the list given up at
// once, however large the directory, and nothing is sent or reported.
TEST_F(ServedDirectory, ListForAConnectionClosedMeanwhileIsGivenUp)
{
    test::write_file("a.txt", "x");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    readdir_closes = fds[0];
    readdir_calls_before_close = 3;
    bool kept = true;
    testing::internal::CaptureStdout();
    const std::string log = test::capture_log([&] { kept = request_list(fds[0], fds[1]); });
    const std::string out = testing::internal::GetCapturedStdout();
    readdir_calls_before_close = 0;
    EXPECT_FALSE(kept);
    EXPECT_LE(readdir_calls_after_close, 1000) << "entries read after the connection was closed";
    EXPECT_EQ(log, "serve_list\n");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(test::peer_closed(fds[1]));
    close(fds[1]);
}

// What open_served_file gives for each kind of entry: the object it opens is
// the one it checks, so a FIFO is refused without waiting for a writer, however
// the name came to be a FIFO.
TEST_F(ServedDirectory, OnlyRegularFilesAreOpenedForAReply)
{
    test::write_file("notes.txt", "hello\n");
    test::write_file("empty", "");
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    std::filesystem::create_directory("sub");
    std::filesystem::create_symlink("notes.txt", "link");
    std::filesystem::create_symlink("/dev/null", "device");
    std::filesystem::create_symlink("nowhere", "dangling");
    test::write_file("too-large", "");
    ASSERT_EQ(truncate("too-large", 0x100000000LL), 0);
    test::write_file("sub/inner.txt", "inner\n");
    const struct {
        std::string name;
        Naming naming;
        std::string_view refusal; // empty when the file is opened
        std::string contents;
    } cases[] = {
        {"notes.txt", Naming::NAME, "", "hello\n"},
        {"link", Naming::NAME, "", "hello\n"},
        {"empty", Naming::NAME, "", ""},
        {"fifo", Naming::NAME, INACCESSIBLE, ""},
        {"sub", Naming::NAME, INACCESSIBLE, ""},
        {"device", Naming::NAME, INACCESSIBLE, ""},
        {"dangling", Naming::NAME, INACCESSIBLE, ""},
        {"missing", Naming::NAME, INACCESSIBLE, ""},
        {"..", Naming::NAME, INACCESSIBLE, ""},
        {"sub/../notes.txt", Naming::NAME, INACCESSIBLE, ""},
        {"sub/inner.txt", Naming::NAME, INACCESSIBLE, ""},
        {"too-large", Naming::NAME, TOO_LARGE, ""},
        // Paths: the same checks of what is opened, below the served directory.
        {"sub/inner.txt", Naming::PATH, "", "inner\n"},
        {"notes.txt", Naming::PATH, "", "hello\n"},
        {"sub", Naming::PATH, INACCESSIBLE, ""},
        {"fifo", Naming::PATH, INACCESSIBLE, ""},
        {"sub/../notes.txt", Naming::PATH, INACCESSIBLE, ""},
        {"sub//inner.txt", Naming::PATH, INACCESSIBLE, ""},
        {"sub/missing", Naming::PATH, INACCESSIBLE, ""},
        {"notes.txt/x", Naming::PATH, INACCESSIBLE, ""},
    };
    for (const auto& c : cases) {
        const ServedFile file = open_served_file(c.name, c.naming);
        // A file reply refuses what its length field cannot announce.
        const std::string_view refusal =
            file.contents && !fits_file_reply(file.version.size) ? TOO_LARGE : file.refusal;
        if (!c.refusal.empty()) {
            EXPECT_EQ(refusal, c.refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(file.contents) << c.name;
        EXPECT_EQ(file.version.size, c.contents.size()) << c.name;
        std::string read(c.contents.size() + 1, '\0');
        const ssize_t got = pread(*file.contents, read.data(), read.size(), 0);
        read.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        EXPECT_EQ(read, c.contents) << c.name;
    }
}

TEST(NameChecks, OnlyPlainNamesOfTheServedDirectoryAreServable)
{
    const struct {
        std::string_view name;
        bool servable;
    } cases[] = {
        {"a.txt", true}, {".hidden", true}, {"...", true}, {"a b", true},        {"x\\y", true},
        {"", false},     {".", false},      {"..", false}, {"sub/x.txt", false}, {"/tmp/x", false},
        {"../x", false}, {"x/", false},     {"/", false},  {"./a.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_servable_name(c.name), c.servable) << '"' << c.name << '"';
    }
}

} // namespace
