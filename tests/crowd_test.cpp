// Black-box tests of a process serving many connections at once (CONNECTIONS
// above 1): a connection served while others are held, each given up on its own
// clock, the limit and the backlog, SIGTERM with many open, log lines that can
// be told apart; the transfer log; the descriptor and stack limits a process
// starts under; a passed listener in non-blocking mode.
#include "client_support.h"
#include "server_fixture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

std::string local_name(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Whether a byte (or the end) is there to read within `wait`.
bool readable_within(int fd, std::chrono::milliseconds wait)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(wait.count())) == 1;
}

// The lines of `text` that start with `prefix`, the prefix taken off.
std::vector<std::string> lines_of(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

// A transfer log line with its milliseconds, which vary, written as "#".
std::string without_ms(std::string line)
{
    const std::size_t at = line.find(" ms=");
    if (at != std::string::npos) {
        const std::size_t digits = line.find_first_not_of("0123456789", at + 4);
        const std::size_t end = digits == std::string::npos ? line.size() : digits;
        line = line.substr(0, at + 4) + "#" + line.substr(end);
    }
    return line;
}

bool exited_with(const test::Server& server, int status)
{
    return WIFEXITED(server.status) && WEXITSTATUS(server.status) == status;
}

struct CrowdTest : test::ServedServerTest {
    void start_crowd(unsigned connections, std::vector<std::pair<std::string, std::string>> env = {})
    {
        test::ServerOptions options;
        options.env = std::move(env);
        options.env.emplace_back("CONNECTIONS", std::to_string(connections));
        start(options);
    }

    // A sparse file of `size` bytes in the served directory.
    void make_big(const std::string& name, off_t size)
    {
        ASSERT_TRUE(test::make_sparse(dir + "/" + name, static_cast<std::uint64_t>(size)));
    }
};

// Three connections held (one silent, one trickling a request, one not reading
// a large reply) do not keep a fourth waiting; each of the three is given up on
// its own idle clock, the stalled reader with a reset so that nothing stays
// queued for it, while the fourth goes on being served throughout.
TEST_F(CrowdTest, EachConnectionIsServedAndGivenUpOnItsOwnClock)
{
    test::write_file(dir + "/a.txt", "x");
    make_big("big.bin", 64 << 20);
    start_crowd(4, {{"IDLE_TIMEOUT", "2"}, {"TRANSFER_LOG", "1"}});
    const int silent = connect();
    const int trickling = connect();
    ASSERT_TRUE(test::send_all(trickling, std::string(2, '\0')));
    const int stalled = connect();
    int small = 0;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(test::send_all(stalled, test::file_request("big.bin")));
    ASSERT_TRUE(test::read_file_header(stalled));

    const int steady = connect();
    const auto until = std::chrono::steady_clock::now() + 4s;
    int answered = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(test::expect_in_step(steady));
        ++answered;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(answered, 10);
    EXPECT_TRUE(test::peer_closed(silent));
    EXPECT_TRUE(test::peer_closed(trickling));
    ASSERT_TRUE(test::wait_for_stdout(server, local_name(stalled) + " error: send()=11\n"));
    EXPECT_FALSE(test::has_tcp_socket(server.port, "04")) << "a reply left queued in FIN-WAIT-1";

    const std::string out = test::server_stdout(server);
    EXPECT_NE(out.find(local_name(silent) + " error: recv()=11\n"), std::string::npos) << out;
    EXPECT_NE(out.find(local_name(trickling) + " error: recv()=11\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(local_name(steady) + " error"), std::string::npos) << out;
    const std::string log = test::server_stderr(server);
    EXPECT_NE(log.find(local_name(stalled) + " transfer peer=" + local_name(stalled) +
                       " request=file name=\"big.bin\" bytes="),
              std::string::npos)
        << log;
    const std::vector<std::string> trickled = lines_of(log, local_name(trickling) + " transfer ");
    ASSERT_EQ(trickled.size(), 1U) << log;
    EXPECT_EQ(without_ms(trickled[0]),
              "peer=" + local_name(trickling) + " request=unknown bytes=0 ms=# end=timeout");
    const std::vector<std::string> stalled_lines = lines_of(log, local_name(stalled) + " transfer ");
    ASSERT_EQ(stalled_lines.size(), 1U) << log;
    EXPECT_TRUE(stalled_lines[0].ends_with(" end=timeout")) << stalled_lines[0];
}

// At its limit the process leaves the next client in the backlog, and takes it
// as soon as a connection ends.
TEST_F(CrowdTest, AtTheLimitTheNextWaitsInTheBacklogUntilOneEnds)
{
    test::write_file(dir + "/a.txt", "x");
    start_crowd(2);
    const int first = connect();
    const int second = connect();
    ASSERT_TRUE(test::expect_in_step(first));
    ASSERT_TRUE(test::expect_in_step(second));
    const int third = connect();
    ASSERT_TRUE(test::send_all(third, test::list_request()));
    EXPECT_FALSE(readable_within(third, 500ms)) << "a third connection was served at a limit of two";
    EXPECT_EQ(test::count_of(test::server_stderr(server), "info: start serving"), 2U);
    disconnect(first);
    EXPECT_TRUE(test::expect_reply(third, 1, test::list_payload({"a.txt"})));
    EXPECT_TRUE(test::expect_in_step(second));
}

// SIGTERM with connections open in every state ends them all at once, and the
// process with status 0.
TEST_F(CrowdTest, SigtermWithManyConnectionsOpenEndsThemAllAtOnce)
{
    test::write_file(dir + "/a.txt", "x");
    make_big("big.bin", 64 << 20);
    start_crowd(16);
    std::vector<int> open;
    for (int i = 0; i < 12; ++i) {
        const int fd = connect();
        switch (i % 4) {
        case 0:
            break;
        case 1:
            ASSERT_TRUE(test::send_all(fd, std::string(3, '\0')));
            break;
        case 2:
            ASSERT_TRUE(test::send_all(fd, test::file_request("big.bin")));
            ASSERT_TRUE(test::read_file_header(fd));
            break;
        default:
            ASSERT_TRUE(test::expect_in_step(fd));
        }
        open.push_back(fd);
    }
    ASSERT_TRUE(test::wait_until_sleeping(server));
    ASSERT_EQ(kill(server.pid, SIGTERM), 0);
    ASSERT_TRUE(test::wait_exit(server, 2s)) << "the server did not end at once after SIGTERM";
    EXPECT_TRUE(exited_with(server, 0)) << test::exit_report(server);
    EXPECT_FALSE(test::is_listening(server.port));
    for (const int fd : open) {
        test::drain(fd, 64 << 20);
        EXPECT_TRUE(test::peer_closed(fd));
    }
    EXPECT_EQ(test::count_of(test::server_stderr(server), "info: done serving"), 12U);
}

// Workers sharing one listener, each told of clients another takes first: a
// burst of clients is served, and SIGTERM still ends every worker at once.
TEST_F(CrowdTest, WorkersTakingABurstOfClientsAllEndOnSigterm)
{
    test::write_file(dir + "/a.txt", "x");
    start_crowd(4, {{"WORKERS", "2"}});
    std::vector<int> burst;
    for (int i = 0; i < 40; ++i) {
        burst.push_back(connect());
        ASSERT_TRUE(test::send_all(burst.back(), test::list_request()));
    }
    for (const int fd : burst) {
        EXPECT_TRUE(test::expect_reply(fd, 1, test::list_payload({"a.txt"})));
        disconnect(fd);
    }
    ASSERT_TRUE(test::wait_until_sleeping(server));
    ASSERT_EQ(kill(server.pid, SIGTERM), 0);
    ASSERT_TRUE(test::wait_exit(server, 3s)) << "a worker did not end after SIGTERM";
    EXPECT_TRUE(exited_with(server, 0)) << test::exit_report(server);
}

// Requests of eight clients at once: every line of the protocol log and of
// standard output is whole and starts with the address of its connection, and
// the lines of each connection are those it gets when served alone, in order.
TEST_F(CrowdTest, LinesOfInterleavedConnectionsAreWholeAndAttributable)
{
    test::write_file(dir + "/a.txt", "x");
    start_crowd(8);
    constexpr int CLIENTS = 8;
    constexpr int ROUNDS = 25;
    std::vector<int> fds;
    for (int i = 0; i < CLIENTS; ++i) {
        fds.push_back(connect());
    }
    std::vector<std::thread> clients;
    for (const int fd : fds) {
        clients.emplace_back([fd] {
            for (int round = 0; round < ROUNDS; ++round) {
                EXPECT_TRUE(test::expect_list(fd, {"a.txt"}));
                EXPECT_TRUE(test::expect_refused(fd, "missing", "file is inaccessible"));
                EXPECT_TRUE(test::send_all(fd, test::encode(7, "zz")));
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    std::vector<std::string> names;
    for (const int fd : fds) {
        names.push_back(local_name(fd));
        disconnect(fd);
    }
    ASSERT_TRUE(test::stop_server(server));
    const std::string log = test::server_stderr(server);
    const std::string out = test::server_stdout(server);

    std::vector<std::string> round_lines = {"serve_list", "serve_file(<7 bytes>)",
                                            "\t -> serve_file(missing)",
                                            "warning: unexpected message (length=3, type=7)", "7a7a"};
    std::size_t attributed = 0;
    for (const std::string& name : names) {
        std::vector<std::string> expected = {"info: start serving " + name};
        for (int round = 0; round < ROUNDS; ++round) {
            expected.insert(expected.end(), round_lines.begin(), round_lines.end());
        }
        expected.push_back("info: done serving " + name);
        const std::vector<std::string> lines = lines_of(log, name + " ");
        EXPECT_EQ(lines, expected) << name;
        attributed += lines.size();
        EXPECT_EQ(lines_of(out, name + " "), std::vector<std::string>{"warning: recv()=0"}) << name;
    }
    // Apart from the listening line, no line belongs to nobody.
    EXPECT_EQ(test::count_of(log, "\n"), attributed + 1) << log;
    EXPECT_EQ(test::count_of(out, "\n"), names.size() + 1) << out;
}

// An unexpected message gets no reply and is no activity: a client that sends
// nothing else is given up on at the idle limit however often it sends.
TEST_F(CrowdTest, UnexpectedMessagesDoNotHoldAConnection)
{
    start_crowd(4, {{"IDLE_TIMEOUT", "2"}});
    const int fd = connect();
    bool closed = false;
    for (int i = 0; i < 16 && !closed; ++i) {
        if (!test::send_all(fd, test::encode(7, "hi"))) {
            closed = true;
            break;
        }
        closed = readable_within(fd, 500ms) && test::peer_closed(fd);
    }
    EXPECT_TRUE(closed) << "the connection outlived the idle limit on unexpected messages alone";
    EXPECT_TRUE(test::wait_for_stdout(server, " error: recv()=11\n"));
}

// One line per request with TRANSFER_LOG=1: who, what, how many bytes, how
// long and how it ended; with the setting unset there is none.
TEST_F(CrowdTest, TransferLogHasOneLinePerRequest)
{
    test::write_file(dir + "/a.txt", "abc");
    test::write_file(dir + "/odd \" name", "q");
    for (const bool on : {true, false}) {
        test::ServerOptions options;
        if (on) {
            options.env = {{"TRANSFER_LOG", "1"}};
        }
        start(options);
        const int fd = connect();
        const std::string peer = local_name(fd);
        ASSERT_TRUE(test::fetch(fd, "a.txt"));
        ASSERT_TRUE(test::fetch(fd, "odd \" name"));
        ASSERT_TRUE(test::expect_refused(fd, "missing", "file is inaccessible"));
        ASSERT_TRUE(test::send_all(fd, test::encode(9, "") + test::list_request()));
        ASSERT_TRUE(test::read_message(fd));
        test::send_all(fd, test::file_request("a.txt").substr(0, 6));
        disconnect(fd);
        ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving"));
        ASSERT_TRUE(test::stop_server(server));
        const std::vector<std::string> lines = lines_of(test::server_stderr(server), "transfer ");
        if (!on) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        const std::string who = "peer=" + peer + " ";
        const std::vector<std::string> expected = {
            who + "request=file name=\"a.txt\" bytes=3 ms=# end=done",
            who + "request=file name=\"odd \\x22 name\" bytes=1 ms=# end=done",
            who + "request=file name=\"missing\" bytes=20 ms=# end=refused error=\"file is inaccessible\"",
            who + "request=unexpected bytes=0 ms=# end=done",
            who + "request=list bytes=" + std::to_string(1 + 5 + 1 + 10) + " ms=# end=done",
            who + "request=file name=\"\" bytes=0 ms=# end=cut",
        };
        std::vector<std::string> shown;
        for (const std::string& line : lines) {
            shown.push_back(without_ms(line));
        }
        EXPECT_EQ(shown, expected);
        test::remove_tree(server.logs);
    }
}

// The process raises its open-file limit to what CONNECTIONS needs, within
// the hard limit, and says so when the hard limit is lower.
TEST_F(CrowdTest, RaisesItsOpenFileLimitWithinTheHardLimit)
{
    const struct {
        unsigned connections;
        unsigned long hard;
        unsigned long expected_soft;
        bool warned;
    } cases[] = {
        {100, 4096, 216, false},
        {1000, 1024, 1024, true},
        {1, 1024, 64, false},
    };
    for (const auto& c : cases) {
        test::ServerOptions options;
        options.env = {{"CONNECTIONS", std::to_string(c.connections)}};
        options.rlimits = {{RLIMIT_NOFILE, 64, c.hard}};
        start(options);
        std::ifstream limits("/proc/" + std::to_string(server.pid) + "/limits");
        std::string line;
        while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
        }
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        unsigned long soft = 0;
        fields >> soft;
        EXPECT_EQ(soft, c.expected_soft) << c.connections;
        const std::string warning = "warning: the open-file limit is " + std::to_string(c.hard) +
                                    " where CONNECTIONS=" + std::to_string(c.connections) + " needs " +
                                    std::to_string(c.connections * 2 + 16) +
                                    "; connections beyond it wait or fail\n";
        EXPECT_EQ(test::server_stderr(server).find(warning) != std::string::npos, c.warned)
            << test::server_stderr(server);
        ASSERT_TRUE(test::stop_server(server));
        test::remove_tree(server.logs);
    }
}

// A 1 MiB stack is enough: no transfer buffer lives on it.
TEST_F(CrowdTest, ServesFilesWithAOneMebibyteStack)
{
    std::string contents(3 << 20, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) {
        contents[i] = static_cast<char>(i % 251);
    }
    test::write_file(dir + "/c.bin", contents);
    for (const unsigned connections : {1U, 4U}) {
        test::ServerOptions options;
        options.env = {{"CONNECTIONS", std::to_string(connections)}};
        options.rlimits = {{RLIMIT_STACK, 1 << 20, 1 << 20}};
        start(options);
        const int fd = connect();
        const auto reply = test::fetch(fd, "c.bin");
        ASSERT_TRUE(reply) << test::exit_report(server);
        EXPECT_TRUE(reply->payload == contents);
        disconnect(fd);
        ASSERT_TRUE(test::stop_server(server)) << test::exit_report(server);
        EXPECT_TRUE(exited_with(server, 0));
        test::remove_tree(server.logs);
    }
}

// A listening socket passed in non-blocking mode: a ready listener whose client
// another worker took first is no failure, so nothing is logged (and nobody
// waits for a back-off).
TEST_F(CrowdTest, NonBlockingPassedListenerNeitherSpinsNorDelays)
{
    test::write_file(dir + "/a.txt", "x");
    const int socket3 = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
    ASSERT_GE(socket3, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(socket3, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(socket3, 16), 0);
    socklen_t size = sizeof(address);
    getsockname(socket3, reinterpret_cast<sockaddr*>(&address), &size);
    test::ServerOptions options;
    options.set_endpoint = false;
    options.passed_socket = socket3;
    options.env = {{"WORKERS", "2"}};
    start(options);
    server.port = ntohs(address.sin_port);
    ASSERT_TRUE(test::wait_for_stderr(server, "info: listening on")) << test::exit_report(server);
    for (int i = 0; i < 10; ++i) {
        const int fd = connect();
        ASSERT_TRUE(test::send_all(fd, test::list_request()));
        EXPECT_TRUE(test::expect_reply(fd, 1, test::list_payload({"a.txt"})));
        disconnect(fd);
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(test::server_stderr(server).find("accept()"), std::string::npos) << test::server_stderr(server);
    close(socket3);
}

// How many times `text` appears in the server's standard error.
std::size_t count_in_stderr(const test::Server& server, std::string_view text)
{
    const std::string log = test::server_stderr(server);
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// A list of a large directory is made a bounded step at a time between the
// other connections' requests: a small file asked for on another connection
// of the same process while the list is being counted is answered before the
// list's first byte leaves. Were the list made in one go, its header would
// always leave first. The race with the count is run a few times, and one
// overtaking suffices.
TEST_F(CrowdTest, SmallRequestIsAnsweredWhileALargeListIsMade)
{
    test::write_file(dir + "/small", "hello\n");
    // Hard links, quicker to make than files: 150,000 names, 50,000 to a
    // file (a file system may allow no more links).
    for (int i = 0; i < 150000; ++i) {
        const std::string target = dir + "/small-" + std::to_string(i / 50000);
        if (i % 50000 == 0) {
            test::write_file(target, "");
        }
        ASSERT_EQ(link(target.c_str(), (dir + "/name-" + std::to_string(i)).c_str()), 0);
    }
    start_crowd(4);
    bool overtaken = false;
    for (int attempt = 0; attempt < 5 && !overtaken; ++attempt) {
        const int lister = connect();
        const int asker = connect();
        const std::size_t lists = count_in_stderr(server, "serve_list\n");
        ASSERT_TRUE(test::send_all(lister, test::list_request()));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (count_in_stderr(server, "serve_list\n") == lists &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(test::send_all(asker, test::file_request("small")));
        const std::optional<test::Message> file = test::read_message(asker);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->payload, "hello\n");
        overtaken = !readable_within(lister, 0ms);
        const std::optional<test::Message> list = test::read_message(lister);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->type, 1);
        disconnect(lister);
        disconnect(asker);
    }
    EXPECT_TRUE(overtaken) << "the list's header left before the small file's reply every time";
}

// Waits until `text` has appeared in the server's standard error more than
// `seen` times; true if it did within 10 s.
bool wait_for_count(const test::Server& server, std::string_view text, std::size_t seen)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count_in_stderr(server, text) <= seen) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The lowest descriptor number process `pid` has free: with its open-file
// limit there, it can open nothing more.
unsigned lowest_free(pid_t pid)
{
    std::set<unsigned> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(static_cast<unsigned>(std::stoul(entry.path().filename().string())));
    }
    unsigned free = 0;
    while (open.count(free) != 0) {
        ++free;
    }
    return free;
}

// Sets the open-file limit of process `pid` to `limit`, its hard limit kept.
bool limit_descriptors(pid_t pid, unsigned limit)
{
    rlimit value{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &value) != 0) {
        return false;
    }
    value.rlim_cur = limit;
    return prlimit(pid, RLIMIT_NOFILE, &value, nullptr) == 0;
}

// Out of descriptors, a file that exists cannot be opened for a request: the
// log says why, and a client of the extensions is told that the server is busy
// (which fileclient --retry tries again), where a client of the base protocol
// gets the reply it always got. The server's open-file limit is lowered to
// what it holds once the connection is in.
TEST_F(CrowdTest, OutOfDescriptorsTheClientIsToldTheServerIsBusy)
{
    test::write_file(dir + "/small", "hello\n");
    for (const bool extensions : {false, true}) {
        SCOPED_TRACE(extensions ? "EXTENSIONS=1" : "EXTENSIONS=0");
        start_crowd(4, {{"EXTENSIONS", extensions ? "1" : "0"}});
        const int fd = connect();
        ASSERT_TRUE(test::wait_for_stderr(server, "info: start serving"));
        const unsigned held = lowest_free(server.pid);
        ASSERT_TRUE(limit_descriptors(server.pid, held));
        ASSERT_TRUE(test::send_all(fd, test::file_request("small")));
        const std::optional<test::Message> reply = test::read_message(fd);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, 255);
        EXPECT_EQ(reply->payload, extensions ? "server is busy" : "file is inaccessible");
        EXPECT_NE(test::server_stderr(server).find("error: serve_file: no descriptor left (open()=24)"),
                  std::string::npos)
            << test::server_stderr(server);
        disconnect(fd);

        if (extensions) {
            // fileclient takes the place of the connection, is told the
            // server is busy, and tries again; meanwhile a descriptor is freed.
            const std::size_t refused = count_in_stderr(server, "no descriptor left");
            const std::string out = test::make_temp_dir();
            std::thread freeing([&] {
                if (wait_for_count(server, "no descriptor left", refused)) {
                    limit_descriptors(server.pid, held + 8);
                }
            });
            const test::ClientRun run = test::run_client(
                {"-p", std::to_string(server.port), "--retry", "3", "get", "small", "-o", out + "/small"},
                out, {});
            freeing.join();
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.err.find("server is busy"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("again"), std::string::npos) << run.err;
            EXPECT_EQ(test::read_file(out + "/small"), "hello\n");
            test::remove_tree(out);
        }
        test::stop_server(server);
    }
}

// The processor time process `pid` has used so far, user and system, in ms.
long long cpu_ms(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')': the
    // state is field 3, utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::stoll(field);
        }
    }
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// While a reply waits on a client that reads nothing, the server sleeps
// between the counts of its peer's progress: the processor time it uses is a
// small part of the time that passes (a loop that woke again at once would use
// all it is given).
TEST_F(CrowdTest, AReplyWaitingOnAReaderThatDoesNotReadCostsNoProcessorTime)
{
    make_big("big", off_t{256} << 20U);
    start_crowd(4, {{"IDLE_TIMEOUT", "60"}});
    const int fd = connect();
    ASSERT_TRUE(test::send_all(fd, test::file_request("big")));
    ASSERT_TRUE(test::wait_for_stderr(server, "info: serve_file: file size is"));
    // The system's buffers fill, and the reply waits on the reader.
    std::this_thread::sleep_for(500ms);
    const long long cpu_before = cpu_ms(server.pid);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const long long used = cpu_ms(server.pid) - cpu_before;
    const auto passed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count();
    EXPECT_LT(used * 4, passed) << used << " ms of processor time in " << passed << " ms";
    EXPECT_EQ(test::server_stderr(server).find("done serving"), std::string::npos)
        << "the reader was given up on";
}

} // namespace
