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

// When positive, the number of the readdir call, counted from now, from which
// the directory is endless: that call and every later one yields "." again, at
// most ENDLESS_DIRECTORY times. `readdir_endless_calls` counts them.
int readdir_calls_before_endless = 0;
long readdir_endless_calls = 0;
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
    if (readdir_calls_before_endless > 0 && --readdir_calls_before_endless == 0) {
        readdir_endless_calls = 0;
        readdir_calls_before_endless = -1;
    }
    if (readdir_calls_before_endless < 0) {
        static dirent dot = [] {
            dirent entry{};
            entry.d_name[0] = '.';
            return entry;
        }();
        return ++readdir_endless_calls <= ENDLESS_DIRECTORY ? &dot : nullptr;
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
    advance(connection, Serving{}, now_ms());
    return connection.phase == Phase::READING_REQUEST;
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
    advance(connection, Serving{}, now_ms());
    EXPECT_EQ(connection.phase, Phase::CLOSED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: send()=32\n");
    EXPECT_EQ(log.str(), "serve_list\nerror: serve_list: unable to send length\n");
}

// Runs the connection's turns, waiting for the socket between them, while
// `go_on` holds (at most 100,000 turns).
template <typename GoOn> void run_turns(Connection& connection, GoOn go_on)
{
    for (int rounds = 0; rounds < 100000 && go_on(); ++rounds) {
        advance(connection, Serving{}, now_ms());
        pollfd ready{connection.socket, POLLOUT, 0};
        poll(&ready, 1, 100);
    }
}

// Names of 250 bytes, `count` of them, made in the served directory.
std::vector<std::string> make_long_names(int count, char fill)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        name.resize(250, fill);
        names.push_back(name);
        test::write_file(name, "");
    }
    return names;
}

// A list longer than is kept in memory is read again as it goes out, and
// arrives whole and in order in one message.
TEST_F(ServedDirectory, LongListIsSentWholeWhileReadAgain)
{
    const std::vector<std::string> names = make_long_names(6000, 'n'); // about 1.5 MB
    const std::string payload = test::list_payload(test::in_directory_order(".", names));
    ASSERT_GT(payload.size(), LIST_KEPT_BYTES);

    const test::SocketPair pair;
    std::optional<std::string> reply;
    std::thread reader([&] { reply = test::read_exact(pair.peer, 5 + payload.size()); });
    const test::LogCapture log;
    ASSERT_TRUE(test::send_all(pair.peer, test::list_request()));
    Connection connection;
    start_connection(connection, pair.server, "", now_ms());
    std::size_t most_held = 0;
    bool started = false;
    run_turns(connection, [&] {
        if (connection.reply.list) {
            most_held = std::max(most_held, connection.reply.list->kept.capacity());
        }
        for (const std::string& block : connection.reply.blocks) {
            most_held = std::max(most_held, block.capacity());
        }
        const bool more =
            !started || connection.phase == Phase::COUNTING_LIST || connection.phase == Phase::SENDING_REPLY;
        started = true;
        return more;
    });
    EXPECT_EQ(connection.phase, Phase::READING_REQUEST);
    reader.join();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(*reply == test::encode(1, payload));
    EXPECT_EQ(log.str(), "serve_list\n");
    // What the connection held at once stayed far below the list's size.
    EXPECT_LE(most_held, LIST_KEPT_BYTES);
}

// Names that come and go between the count and the sending of a list read
// again: the reply never carries more than its length field announced, and
// one that cannot fill it (names went away) is cut, the connection closed, as
// a file that shrinks while it is sent.
TEST_F(ServedDirectory, ListOfADirectoryChangingMeanwhileKeepsItsFraming)
{
    for (const bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "names lost" : "names added");
        const std::vector<std::string> names = make_long_names(6000, lose ? 'l' : 'a');
        const test::SocketPair pair;
        ASSERT_TRUE(test::send_all(pair.peer, test::list_request()));
        Connection connection;
        start_connection(connection, pair.server, "", now_ms());
        const test::LogCapture log;
        // Counted and its header out: the directory changes now.
        advance(connection, Serving{}, now_ms());
        run_turns(connection, [&] { return connection.phase == Phase::COUNTING_LIST; });
        ASSERT_EQ(connection.phase, Phase::SENDING_REPLY);
        for (std::size_t i = 0; i < names.size(); i += 2) {
            if (lose) {
                ASSERT_EQ(unlink(names[i].c_str()), 0);
            } else {
                test::write_file(names[i] + "-new", "");
            }
        }
        std::string received;
        bool ended = false;
        std::thread reader([&] {
            char buffer[65536];
            for (ssize_t got = 0; (got = recv(pair.peer, buffer, sizeof(buffer), 0)) > 0;) {
                received.append(buffer, static_cast<std::size_t>(got));
            }
            ended = true;
        });
        run_turns(connection, [&] { return connection.phase == Phase::SENDING_REPLY; });
        if (connection.phase == Phase::CLOSED) {
            shutdown(pair.server, SHUT_RDWR);
        } else {
            shutdown(pair.server, SHUT_WR);
        }
        reader.join();
        ASSERT_TRUE(ended);
        ASSERT_GE(received.size(), 5U);
        const std::uint32_t length = (std::uint32_t{static_cast<std::uint8_t>(received[0])} << 24U) |
                                     (std::uint32_t{static_cast<std::uint8_t>(received[1])} << 16U) |
                                     (std::uint32_t{static_cast<std::uint8_t>(received[2])} << 8U) |
                                     std::uint32_t{static_cast<std::uint8_t>(received[3])};
        // Every entry is whole and names a file of the directory, old or new.
        std::size_t at = 5;
        while (at < received.size() && at + 1 + static_cast<std::uint8_t>(received[at]) <= received.size()) {
            const std::string name = received.substr(at + 1, static_cast<std::uint8_t>(received[at]));
            at += 1 + name.size();
            EXPECT_TRUE(std::filesystem::exists(name) || lose) << name;
        }
        // Never more than announced. Added names may fill the count before the
        // last counted names come, which then leave a gap no name fits: such a
        // list is cut as one that lost names.
        if (lose || connection.phase == Phase::CLOSED) {
            EXPECT_EQ(connection.phase, Phase::CLOSED);
            EXPECT_LT(received.size(), 4 + std::size_t{length});
            EXPECT_NE(log.str().find("error: serve_list: the directory lost "), std::string::npos)
                << log.str();
        } else {
            EXPECT_EQ(connection.phase, Phase::READING_REQUEST);
            EXPECT_EQ(received.size(), 4 + std::size_t{length});
            EXPECT_EQ(at, received.size());
            EXPECT_EQ(log.str(), "");
        }
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            std::filesystem::remove(entry.path());
        }
    }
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
    const auto count = [](std::uint64_t limit, ListBuild& list) {
        list.limit = limit;
        ListStep step = ListStep::MORE;
        while (step == ListStep::MORE) {
            step = count_list(list);
        }
        return step;
    };
    ListBuild fits;
    std::string log = test::capture_log([&] { EXPECT_EQ(count(10, fits), ListStep::DONE); });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(list_is_kept(fits));
    EXPECT_EQ(fits.kept, payload);
    ListBuild passes;
    log = test::capture_log([&] { EXPECT_EQ(count(9, passes), ListStep::FAILED); });
    EXPECT_EQ(log, "error: serve_list: the names exceed the length field\n");
    EXPECT_TRUE(passes.kept.empty());
    EXPECT_EQ(passes.size, 0U);
}

// However large the directory, a list is made a bounded step at a time: each
// turn of its connection reads a few hundred entries and returns, so the
// process serves its other connections in between, and an endless directory
// holds nobody up.
TEST_F(ServedDirectory, ListOfAnEndlessDirectoryIsMadeAStepATime)
{
    test::write_file("a.txt", "x");
    const test::SocketPair pair;
    ASSERT_TRUE(test::send_all(pair.peer, test::list_request()));
    Connection connection;
    start_connection(connection, pair.server, "", now_ms());
    readdir_calls_before_endless = 3;
    const std::string log = test::capture_log([&] {
        long before = 0;
        for (int turn = 0; turn < 5; ++turn) {
            advance(connection, Serving{}, now_ms());
            EXPECT_EQ(connection.phase, Phase::COUNTING_LIST);
            EXPECT_LE(readdir_endless_calls - before, long{LIST_STEP_ENTRIES}) << "turn " << turn;
            EXPECT_GT(readdir_endless_calls, before);
            before = readdir_endless_calls;
        }
    });
    readdir_calls_before_endless = 0;
    EXPECT_EQ(log, "serve_list\n");
    pollfd ready{pair.peer, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "nothing is sent before the list is counted";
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
