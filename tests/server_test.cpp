// Black-box tests of the server process: startup and its failures, the
// connection loop, message framing, the listing over the wire, SIGTERM, and
// what bounds the loop: idle clients, closed standard descriptors and failing
// accepts.
// Each test runs the built binary in a temporary served directory on loopback.
#include "server_fixture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

struct ServerTest : test::ServedServerTest {

    // The address the server logs for a connection of ours.
    static std::string peer_name(int fd)
    {
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }

    bool exited_cleanly() const
    {
        return WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0;
    }
};

// The protocol log's first line once the server listens on 127.0.0.1:port.
std::string listening_line(std::uint16_t port)
{
    return "info: listening on 127.0.0.1:" + std::to_string(port) + "\n";
}

bool wait_listening(std::uint16_t port)
{
    for (int i = 0; i < 500 && !test::is_listening(port); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return test::is_listening(port);
}

TEST_F(ServerTest, EnvironmentEndpointNeedsNoPromptAndSigtermEndsCleanly)
{
    start();
    EXPECT_TRUE(test::is_listening(server.port));
    ASSERT_TRUE(test::stop_server(server));
    EXPECT_TRUE(exited_cleanly()) << server.status;
    EXPECT_EQ(test::server_stdout(server), "Enter listening endpoint\n");
    EXPECT_EQ(test::server_stderr(server), listening_line(server.port));
}

TEST_F(ServerTest, PromptsOnlyForWhatTheEnvironmentLacks)
{
    const std::uint16_t port = test::free_port();
    const std::string p = std::to_string(port);
    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        std::string input;
        std::string prompts;
    } cases[] = {
        {{}, "127.0.0.1\n" + p + "\n", "\thost: \tport: "},
        {{}, "  127.0.0.1   " + p, "\thost: \tport: "},
        {{{"HOST", "127.0.0.1"}}, p + "\n", "\tport: "},
        {{{"PORT", p}}, "127.0.0.1\n", "\thost: "},
    };
    for (const auto& c : cases) {
        test::ServerOptions options;
        options.directory = dir;
        options.set_endpoint = false;
        options.env = c.env;
        options.input = c.input;
        server = test::start_server(options);
        EXPECT_TRUE(wait_listening(port)) << c.prompts;
        EXPECT_TRUE(test::stop_server(server));
        EXPECT_TRUE(exited_cleanly());
        EXPECT_EQ(test::server_stdout(server), "Enter listening endpoint\n" + c.prompts);
        EXPECT_EQ(test::server_stderr(server), listening_line(port));
        test::remove_tree(server.logs);
    }
}

TEST_F(ServerTest, PortKeepsOnlyItsLowSixteenBits)
{
    const std::uint16_t port = test::free_port();
    test::ServerOptions options;
    options.directory = dir;
    options.set_endpoint = false;
    options.env = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(65536 * 3 + port)}};
    server = test::start_server(options);
    EXPECT_TRUE(wait_listening(port));
}

TEST_F(ServerTest, StartupFailuresEndWithStatusOne)
{
    // A port some other socket already listens on.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockets.push_back(taken);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string taken_port = std::to_string(ntohs(address.sin_port));
    const std::string port = std::to_string(test::free_port());
    const auto idle_refused = [](const std::string& shown) {
        return "fatal: IDLE_TIMEOUT=\"" + shown + "\" is not a number of seconds from 0 to 2147483647\n";
    };

    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        std::string stdout_text; // after "Enter listening endpoint\n"
        std::string stderr_text;
        bool prompted = true; // false: refused before the endpoint is asked for
    } cases[] = {
        {{{"HOST", "localhost"}, {"PORT", port}}, "", "fatal: bind()=99\n"},
        {{{"HOST", ""}, {"PORT", port}}, "", "fatal: bind()=99\n"},
        {{{"HOST", "255.255.255.255"}, {"PORT", port}}, "", "fatal: bind()=99\n"},
        {{{"HOST", "192.0.2.1"}, {"PORT", port}}, "", "fatal: bind()=99\n"}, // not a local address
        {{{"HOST", "127.0.0.1"}, {"PORT", taken_port}}, "", "fatal: bind()=98\n"},
        // Standard input is empty: no host text, or no port.
        {{{"PORT", port}}, "\thost: ", "fatal: bind()=99\n"},
        {{{"HOST", "127.0.0.1"}}, "\tport: ", "fatal: no port given\n"},
        // IDLE_TIMEOUT is checked first, so nothing is prompted for in vain.
        {{{"IDLE_TIMEOUT", "abc"}}, "", idle_refused("abc"), false},
        {{{"IDLE_TIMEOUT", ""}, {"HOST", "127.0.0.1"}, {"PORT", port}}, "", idle_refused(""), false},
        {{{"IDLE_TIMEOUT", "-1"}, {"HOST", "127.0.0.1"}, {"PORT", port}}, "", idle_refused("-1"), false},
        {{{"IDLE_TIMEOUT", "2147483648"}, {"HOST", "127.0.0.1"}, {"PORT", port}},
         "",
         idle_refused("2147483648"),
         false},
        {{{"IDLE_TIMEOUT", "5\n"}, {"HOST", "127.0.0.1"}, {"PORT", port}}, "", idle_refused("5\\x0a"), false},
    };
    for (const auto& c : cases) {
        test::ServerOptions options;
        options.directory = dir;
        options.set_endpoint = false;
        options.env = c.env;
        server = test::start_server(options);
        ASSERT_TRUE(test::wait_exit(server));
        EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 1) << c.stderr_text;
        EXPECT_EQ(test::server_stdout(server),
                  (c.prompted ? "Enter listening endpoint\n" : "") + c.stdout_text);
        EXPECT_EQ(test::server_stderr(server), c.stderr_text);
        test::remove_tree(server.logs);
    }
}

TEST_F(ServerTest, ListsTheServedDirectory)
{
    test::write_file(dir + "/a.txt", "AB\n");
    test::write_file(dir + "/notes", "");
    start();
    const int fd = connect();
    ASSERT_TRUE(test::send_all(fd, std::string("\0\0\0\1\1", 5)));
    const std::vector<std::string> names = test::in_directory_order(dir, {"a.txt", "notes"});
    const std::string expected = std::string("\0\0\0\x0d\x01", 5) + test::list_payload(names);
    EXPECT_EQ(test::read_exact(fd, expected.size()), expected);

    // The listing is read afresh for every request.
    test::write_file(dir + "/later", "x");
    test::expect_list(fd, test::in_directory_order(dir, {"a.txt", "notes", "later"}));
    const std::string peer = peer_name(fd);
    disconnect(fd);
    ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving"));
    EXPECT_EQ(test::server_stderr(server), listening_line(server.port) + "info: start serving " + peer +
                                               "\nserve_list\nserve_list\n"
                                               "info: done serving " +
                                               peer + "\n");
    EXPECT_EQ(test::server_stdout(server), "Enter listening endpoint\nwarning: recv()=0\n");
}

TEST_F(ServerTest, UnreadableDirectoryIsAnsweredWithAnError)
{
    ASSERT_EQ(chmod(dir.c_str(), 0100), 0); // searchable, not readable
    test::ServerOptions options;
    options.unprivileged = true;
    start(options);
    const int fd = connect();
    ASSERT_TRUE(test::send_all(fd, test::list_request()));
    const auto reply = test::read_message(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 255);
    EXPECT_EQ(reply->payload, "unable to enumerate files");
    EXPECT_TRUE(test::wait_for_stderr(server, "error: opendir()=13\n"));
    chmod(dir.c_str(), 0700);
}

TEST_F(ServerTest, LengthFieldBoundaries)
{
    test::write_file(dir + "/a.txt", "x");
    start();
    // 300 is the largest length accepted: a 299-byte name is read and looked up.
    int fd = connect();
    ASSERT_TRUE(test::send_all(fd, test::encode(300, 0, std::string(299, 'n'))));
    auto reply = test::read_message(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 255);
    EXPECT_EQ(reply->payload, "file is inaccessible");
    test::expect_list(fd, {"a.txt"});
    disconnect(fd);

    // Above 300, and 0, the connection is closed without a reply or further reads.
    const struct {
        std::uint32_t length;
        std::string logged;
    } refused[] = {{301, "error: message too long\n"},
                   {0xffffffff, "error: message too long\n"},
                   {0, "error: message too short\n"}};
    for (const auto& c : refused) {
        fd = connect();
        const std::string peer = peer_name(fd);
        ASSERT_TRUE(test::send_all(fd, test::encode(c.length, 1, "")));
        EXPECT_TRUE(test::peer_closed(fd)) << c.length;
        EXPECT_TRUE(test::wait_for_stderr(server, c.logged + "info: done serving " + peer + "\n"));
        disconnect(fd);
    }
    fd = connect();
    test::expect_list(fd, {"a.txt"});
}

TEST_F(ServerTest, ListRequestPayloadIsReadAsTheNextMessage)
{
    test::write_file(dir + "/a.txt", "x");
    start();
    const int fd = connect();
    // A list request with length 3: its two extra bytes 00 00 begin the next
    // header, which 00 01 and the type 01 complete into a second list request.
    ASSERT_TRUE(test::send_all(fd, std::string("\0\0\0\3\1\0\0", 7) + std::string("\0\1\1", 3)));
    for (int i = 0; i < 2; ++i) {
        const auto reply = test::read_message(fd);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->type, 1);
    }
}

TEST_F(ServerTest, EmptyConnectionEndsQuietlyAndTheNextIsServed)
{
    test::write_file(dir + "/a.txt", "x");
    start();
    int fd = connect();
    const std::string peer = peer_name(fd);
    disconnect(fd);
    ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving " + peer + "\n"));
    EXPECT_EQ(test::server_stderr(server), listening_line(server.port) + "info: start serving " + peer +
                                               "\ninfo: done serving " + peer + "\n");
    EXPECT_EQ(test::server_stdout(server), "Enter listening endpoint\nwarning: recv()=0\n");
    fd = connect();
    test::expect_list(fd, {"a.txt"});
}

TEST_F(ServerTest, ConnectionsAreServedOneAfterAnother)
{
    test::write_file(dir + "/a.txt", "x");
    start();
    const int first = connect();
    test::expect_list(first, {"a.txt"});
    const int second = connect(); // accepted by the system, waiting in the backlog
    ASSERT_TRUE(test::send_all(second, test::list_request()));
    pollfd waiting{second, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 300), 0) << "second client answered while the first is connected";
    test::expect_list(first, {"a.txt"});
    disconnect(first);
    const auto reply = test::read_message(second);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 1);
}

TEST_F(ServerTest, SigtermEndsTheServerWhileAClientIsConnected)
{
    test::write_file(dir + "/a.txt", "x");
    start();
    const int fd = connect();
    test::expect_list(fd, {"a.txt"});
    const std::string peer = peer_name(fd);
    ASSERT_TRUE(test::wait_until_sleeping(server)); // in recv, waiting for the next header
    ASSERT_TRUE(test::stop_server(server));
    EXPECT_TRUE(exited_cleanly()) << server.status;
    EXPECT_TRUE(test::peer_closed(fd));
    EXPECT_EQ(test::server_stdout(server), "Enter listening endpoint\nerror: recv()=4\n");
    EXPECT_EQ(test::server_stderr(server), listening_line(server.port) + "info: start serving " + peer +
                                               "\nserve_list\ninfo: done serving " + peer + "\n");
}

TEST_F(ServerTest, SigtermWhileIdleAfterServingClients)
{
    test::write_file(dir + "/a.txt", "x");
    start();
    for (int i = 0; i < 3; ++i) {
        const int fd = connect();
        test::expect_list(fd, {"a.txt"});
        disconnect(fd);
    }
    for (int i = 0; i < 100 && test::count_of(test::server_stderr(server), "done serving") < 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(test::stop_server(server));
    EXPECT_TRUE(exited_cleanly());
    EXPECT_FALSE(test::is_listening(server.port));
    EXPECT_EQ(test::count_of(test::server_stderr(server), "info: done serving"), 3U);
    EXPECT_EQ(test::server_stderr(server).find("accept"), std::string::npos);
}

// A client that stops sending, or stops taking what it is sent, is given up
// after IDLE_TIMEOUT seconds without progress; the failure is reported by the
// primitive that was waiting, and the client queued behind it is served.
TEST_F(ServerTest, StalledClientsAreGivenUpAfterTheIdleTimeout)
{
    test::write_file(dir + "/a.txt", "x");
    // Far more than the socket buffers of both ends hold, so the server must
    // wait for the client to read. Sparse: nothing is written.
    test::write_file(dir + "/large.bin", "");
    ASSERT_EQ(truncate((dir + "/large.bin").c_str(), 64 << 20), 0);
    const struct {
        const char* name;
        std::string sent;
        std::string reported; // on standard output
    } cases[] = {
        {"silent", "", "error: recv()=11\n"},
        {"half a header", std::string("\0\0\0", 3), "error: recv()=11\n"},
        {"half a name", test::encode(10, 0, "a.t"), "error: recv()=11\n"},
        {"not reading its file", test::file_request("large.bin"), "error: send()=11\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ServerOptions options;
        options.env = {{"IDLE_TIMEOUT", "1"}};
        start(options);
        const int stalled = connect();
        ASSERT_TRUE(test::send_all(stalled, c.sent));
        const std::string peer = peer_name(stalled);
        const int next = connect();
        test::expect_list(next, test::in_directory_order(dir, {"a.txt", "large.bin"}));
        EXPECT_TRUE(test::wait_for_stderr(server, "info: done serving " + peer + "\ninfo: start serving"));
        EXPECT_EQ(test::server_stdout(server), "Enter listening endpoint\n" + c.reported);
        disconnect(stalled);
        disconnect(next);
        ASSERT_TRUE(test::stop_server(server));
        EXPECT_TRUE(exited_cleanly());
        test::remove_tree(server.logs);
    }
}

// Started without some of its standard descriptors, the server opens them on
// /dev/null, so neither the listening socket nor a connection takes their
// numbers and the log never reaches a client.
TEST_F(ServerTest, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    test::write_file(dir + "/a.txt", "x");
    const std::vector<int> cases[] = {{1, 2}, {0, 1, 2}, {2}, {1}, {0}};
    for (const auto& closed : cases) {
        SCOPED_TRACE(testing::PrintToString(closed));
        test::ServerOptions options;
        options.closed = closed;
        start(options);
        for (const int fd : {0, 1, 2}) {
            std::error_code error;
            const auto target = std::filesystem::read_symlink(
                "/proc/" + std::to_string(server.pid) + "/fd/" + std::to_string(fd), error);
            if (std::find(closed.begin(), closed.end(), fd) != closed.end()) {
                EXPECT_EQ(target, "/dev/null") << fd;
            }
        }
        const int fd = connect();
        ASSERT_TRUE(test::send_all(fd, test::list_request()));
        const std::string expected = std::string("\0\0\0\7\1", 5) + test::list_payload({"a.txt"});
        EXPECT_EQ(test::read_exact(fd, expected.size()), expected);
        test::expect_list(fd, {"a.txt"});
        disconnect(fd);
        ASSERT_TRUE(test::stop_server(server));
        EXPECT_TRUE(exited_cleanly());
        test::remove_tree(server.logs);
    }
}

// The sanitizers' runtime opens descriptors of its own to check memory and to
// report, and a server left without any makes it report faults that are not
// there; the tests that exhaust descriptors run in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The processor time a process has used so far, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')': state is the
    // first of them, utime and stime the 12th and 13th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) {
            utime = std::stol(field);
        } else if (i == 13) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

// Out of descriptors, accept fails at once every time it is called. The server
// waits between attempts and logs the failure at most once a second, and it
// serves again, without a restart, as soon as descriptors are free.
TEST_F(ServerTest, FailingAcceptsNeitherSpinNorFloodTheLog)
{
    using namespace std::chrono_literals;
    constexpr auto WATCHED = 3s;
    if (SANITIZED) {
        GTEST_SKIP() << "needs a server with descriptors to spare for the sanitizers";
    }
    test::write_file(dir + "/a.txt", "x");
    start();
    // The loop makes its epoll set after listening: the limit comes once it waits.
    ASSERT_TRUE(test::wait_until_sleeping(server));
    rlimit before{};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &before), 0);
    // Standard input, output, error, the listener and the epoll set already
    // pass the four, so every accept from now on fails.
    const rlimit four{4, before.rlim_max};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &four, nullptr), 0);
    int fd = connect();
    disconnect(fd);
    ASSERT_TRUE(test::wait_for_stderr(server, "error: accept()=24\n"));

    const long ticks_before = cpu_ticks(server.pid);
    const auto started = std::chrono::steady_clock::now();
    fd = connect(); // queued in the backlog meanwhile
    ASSERT_TRUE(test::send_all(fd, test::list_request()));
    std::this_thread::sleep_for(WATCHED);
    const auto watched = std::chrono::steady_clock::now() - started;
    const long ticks = cpu_ticks(server.pid) - ticks_before;
    const std::size_t lines = test::count_of(test::server_stderr(server), "error: accept()=24\n");
    const double seconds = std::chrono::duration<double>(watched).count();
    RecordProperty("accept_failure_lines", std::to_string(lines));
    RecordProperty("cpu_ticks", std::to_string(ticks));
    // One line at the first failure, then at most one a second.
    EXPECT_LE(static_cast<double>(lines), seconds + 2) << lines << " lines in " << seconds << " s";
    // A server retrying at once spends all the time it is watched on the processor.
    EXPECT_LT(static_cast<double>(ticks), seconds * static_cast<double>(sysconf(_SC_CLK_TCK)) / 2)
        << ticks << " ticks in " << seconds << " s";

    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &before, nullptr), 0);
    const auto reply = test::read_message(fd);
    ASSERT_TRUE(reply) << "the queued client was not served once descriptors were free";
    EXPECT_EQ(test::parse_list(reply->payload), std::vector<std::string>{"a.txt"});
    disconnect(fd);
    ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving"));
    const std::string errors = test::server_stderr(server);
    EXPECT_EQ(errors.find("error: accept()=24\n"), errors.find("error: accept()"))
        << "an accept failure other than EMFILE";
}

// SIGTERM still ends a server that is waiting between failed accepts.
TEST_F(ServerTest, SigtermEndsTheServerBetweenFailedAccepts)
{
    if (SANITIZED) {
        GTEST_SKIP() << "needs a server with descriptors to spare for the sanitizers";
    }
    start();
    ASSERT_TRUE(test::wait_until_sleeping(server)); // its epoll set made
    rlimit before{};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &before), 0);
    const rlimit four{4, before.rlim_max};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &four, nullptr), 0);
    disconnect(connect());
    ASSERT_TRUE(test::wait_for_stderr(server, "error: accept()=24\n"));
    ASSERT_TRUE(test::wait_until_sleeping(server));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::stop_server(server));
    EXPECT_TRUE(exited_cleanly()) << server.status;
    RecordProperty("stop_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - sent)
                                                 .count()));
}

} // namespace
