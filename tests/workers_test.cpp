// Black-box tests of what a server offers beyond one process on a socket of its
// own: worker processes on one listening socket and their supervisor, a socket
// passed by a service manager, the time-out of a request, and the startup mends
// (the listening line, address reuse, --help and --version, refused settings).
#include "log.h"
#include "process.h"
#include "server_fixture.h"
#include "settings.h"
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// When positive, how many fork calls from now on fail with EAGAIN, as they do
// once a user's process limit is reached.
int fork_failures_left = 0;

// Stands in for the system's fork in this test program, the supervisor's included.
extern "C" pid_t fork()
{
    using Fork = pid_t (*)();
    static const auto next = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "fork"));
    if (fork_failures_left > 0) {
        --fork_failures_left;
        errno = EAGAIN;
        return -1;
    }
    return next();
}

namespace
{

using namespace std::chrono_literals;

// The processes whose parent is `parent`, from /proc.
std::set<pid_t> children_of(pid_t parent)
{
    std::set<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the command may hold blanks and parentheses.
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(end + 1));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) {
            children.insert(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return children;
}

// Waits (at most 5 s) until `parent` has `count` children; returns them.
std::set<pid_t> wait_children(pid_t parent, std::size_t count)
{
    std::set<pid_t> children;
    for (int i = 0; i < 500; ++i) {
        children = children_of(parent);
        if (children.size() == count) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return children;
}

bool process_gone(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The pid in the "[PID] " label of the log line that holds `text`; -1 if none.
pid_t worker_of(const std::string& log, const std::string& text)
{
    const std::size_t at = log.find(text);
    if (at == std::string::npos) {
        return -1;
    }
    const std::size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    if (log[start] != '[') {
        return -1;
    }
    return static_cast<pid_t>(std::stoi(log.substr(start + 1)));
}

std::string local_name(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

struct WorkersTest : test::ServedServerTest {
    void start_workers(unsigned count, std::vector<std::pair<std::string, std::string>> env = {})
    {
        test::ServerOptions options;
        options.env = std::move(env);
        options.env.emplace_back("WORKERS", std::to_string(count));
        start(options);
        ASSERT_EQ(wait_children(server.pid, count).size(), count) << test::exit_report(server);
    }

    // A sparse file of `size` bytes in the served directory.
    void make_big(const std::string& name, off_t size)
    {
        ASSERT_TRUE(test::make_sparse(dir + "/" + name, static_cast<std::uint64_t>(size)));
    }
};

// A client that holds one worker (connected, request half sent) does not keep
// the next client waiting: another worker takes it at once. Every log line of
// a connection names the worker that wrote it.
TEST_F(WorkersTest, ConnectionWhileOneWorkerIsHeldGoesToAnIdleWorker)
{
    test::write_file(dir + "/a.txt", "x");
    start_workers(2);
    const int held = connect();
    ASSERT_TRUE(test::send_all(held, std::string("\0\0", 2)));
    ASSERT_TRUE(test::wait_for_stderr(server, "info: start serving " + local_name(held)));
    // One process would leave this client in the backlog until the first ends
    // (its idle time-out is a minute away); the reply comes within 5 s or not.
    const int next = connect();
    const std::string next_name = local_name(next);
    test::expect_list(next, test::in_directory_order(dir, {"a.txt"}));
    disconnect(next);
    ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving " + next_name));

    const std::string log = test::server_stderr(server);
    const pid_t first = worker_of(log, "info: start serving " + local_name(held));
    const std::set<pid_t> workers = children_of(server.pid);
    EXPECT_TRUE(workers.count(first) == 1) << log;
    // Every line but the supervisor's own "info: listening on" is labelled by
    // one of the two workers, and the two connections by different ones.
    std::istringstream lines(log);
    std::string line;
    std::set<pid_t> seen;
    while (std::getline(lines, line)) {
        if (line.rfind("info: listening on 127.0.0.1:", 0) == 0) {
            continue;
        }
        ASSERT_EQ(line[0], '[') << line;
        const pid_t pid = static_cast<pid_t>(std::stoi(line.substr(1)));
        EXPECT_EQ(workers.count(pid), 1U) << line;
        EXPECT_EQ(line.substr(line.find(']'), 2), "] ") << line;
        seen.insert(pid);
    }
    EXPECT_EQ(seen.size(), 2U) << log;
}

// Each line a worker writes leaves in one write, its label with it, so that
// lines of several workers sharing a stream never mix: the server's standard
// error is a socket that keeps every write a record of its own, and each record
// is one whole line, labelled when it is a worker's.
TEST_F(WorkersTest, EachLineOfAWorkerLeavesInOneWrite)
{
    test::write_file(dir + "/a.txt", "x");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<std::string> records;
    // Read while the server writes, so that no write of its waits for room.
    std::thread reader([&records, fd = pair[0]] {
        std::array<char, 65536> buffer{};
        for (int waits = 0; waits < 300;) { // 30 s at most
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 100) == 0) {
                ++waits;
                continue;
            }
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                break; // every writer has ended
            }
            records.emplace_back(buffer.data(), static_cast<std::size_t>(got));
        }
    });
    test::ServerOptions options;
    options.env = {{"WORKERS", "2"}};
    options.error_descriptor = pair[1];
    start(options);
    close(pair[1]);
    for (int i = 0; i < 3; ++i) {
        const int fd = connect();
        EXPECT_TRUE(test::expect_list(fd, {"a.txt"}));
        EXPECT_TRUE(test::expect_refused(fd, "missing", "file is inaccessible"));
        EXPECT_TRUE(test::send_all(fd, test::encode(7, std::string(40, 'z')))); // a dump of three lines
        disconnect(fd);
    }
    ASSERT_TRUE(test::stop_server(server));
    reader.join();
    close(pair[0]);

    std::size_t labelled = 0;
    for (const std::string& record : records) {
        EXPECT_EQ(record.find('\n'), record.size() - 1) << "not one whole line: \"" << record << "\"";
        if (record.rfind("info: listening on ", 0) == 0) {
            continue; // the supervisor's own
        }
        EXPECT_EQ(record[0], '[') << record;
        EXPECT_NE(record.find("] "), std::string::npos) << record;
        ++labelled;
    }
    // Per connection: start, serve_list, the two file lines, the warning, three
    // dump lines and done serving.
    EXPECT_GE(labelled, 3U * 9U);
}

// SIGKILL to the worker in the middle of one download ends that download only:
// the other, on another worker, arrives whole, the supervisor reports the death
// and starts a worker in its place, and the server still serves two at once.
TEST_F(WorkersTest, KillingAWorkerMidTransferLosesOnlyThatTransfer)
{
    constexpr off_t SIZE = 64 << 20;
    make_big("big", SIZE);
    test::write_file(dir + "/a.txt", "x");
    start_workers(2);
    const int doomed = connect();
    const int other = connect();
    for (const int fd : {doomed, other}) {
        ASSERT_TRUE(test::send_all(fd, test::file_request("big")));
        ASSERT_EQ(test::read_file_header(fd), std::uint64_t(SIZE));
        ASSERT_EQ(test::drain(fd, 1 << 20), 1U << 20);
    }
    const pid_t victim = worker_of(test::server_stderr(server), "info: start serving " + local_name(doomed));
    ASSERT_GT(victim, 0) << test::server_stderr(server);
    ASSERT_EQ(kill(victim, SIGKILL), 0);

    EXPECT_LT(test::drain(doomed, SIZE), std::uint64_t(SIZE - (1 << 20)));
    EXPECT_EQ(test::drain(other, SIZE - (1 << 20)), std::uint64_t(SIZE - (1 << 20)));
    EXPECT_TRUE(test::wait_for_stderr(server, "error: worker " + std::to_string(victim) +
                                                  " was killed by signal 9\n"));
    const std::set<pid_t> workers = wait_children(server.pid, 2);
    EXPECT_EQ(workers.size(), 2U);
    EXPECT_EQ(workers.count(victim), 0U);

    // Both workers serve: one held, the other still answers.
    disconnect(doomed);
    test::expect_list(other, test::in_directory_order(dir, {"a.txt", "big"}));
    const int second = connect();
    test::expect_list(second, test::in_directory_order(dir, {"a.txt", "big"}));
}

// SIGTERM to the supervisor, with one worker sending a file, one waiting for a
// connected client's next request and one waiting in accept, ends all of them
// and the supervisor with status 0; no worker is left behind.
TEST_F(WorkersTest, SigtermWithWorkersBusyAndIdleEndsThemAll)
{
    make_big("big", off_t{256} << 20);
    test::write_file(dir + "/a.txt", "x");
    start_workers(3);
    const std::set<pid_t> workers = children_of(server.pid);
    const int busy = connect();
    ASSERT_TRUE(test::send_all(busy, test::file_request("big")));
    ASSERT_TRUE(test::read_file_header(busy));
    const int idle = connect();
    test::expect_list(idle, test::in_directory_order(dir, {"a.txt", "big"}));
    test::drain(busy, 1 << 20); // the send now waits for this client to read on

    ASSERT_TRUE(test::stop_server(server)) << "the supervisor did not end within 5 s";
    EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0) << test::exit_report(server);
    for (const pid_t pid : workers) {
        EXPECT_TRUE(process_gone(pid)) << "worker " << pid << " outlived the supervisor";
    }
    EXPECT_TRUE(test::peer_closed(idle));
    EXPECT_EQ(test::server_stderr(server).find("error: worker"), std::string::npos)
        << "workers told to end were reported as failures";
}

// A supervisor that is killed outright cannot pass SIGTERM on; the system sends
// it to every worker instead.
TEST_F(WorkersTest, WorkersDoNotOutliveAKilledSupervisor)
{
    start_workers(2);
    const std::set<pid_t> workers = children_of(server.pid);
    ASSERT_EQ(kill(server.pid, SIGKILL), 0);
    ASSERT_TRUE(test::wait_exit(server));
    for (const pid_t pid : workers) {
        EXPECT_TRUE(process_gone(pid)) << "worker " << pid << " outlived the supervisor";
    }
}

// Workers that die as soon as they start (here: killed as soon as they show)
// are replaced, but each no sooner than a second after it was started, so the
// supervisor never spins; when that stops they are all back.
TEST_F(WorkersTest, ADeadWorkerIsReplacedAtMostOnceASecond)
{
    start_workers(2);
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < 2500ms) {
        for (const pid_t pid : children_of(server.pid)) {
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(20ms);
    }
    const std::string log = test::server_stderr(server);
    const auto replaced = static_cast<int>(test::count_of(log, "was killed by signal 9"));
    // Two workers, killed as soon as they appear for 2.5 s: the first two, then
    // at most two a second.
    EXPECT_GE(replaced, 4) << log;
    EXPECT_LE(replaced, 2 + 2 * 3) << log;
    EXPECT_EQ(wait_children(server.pid, 2).size(), 2U) << "the workers did not come back";
}

// Runs with CONNECTIONS unset and above 1.
struct RequestTimeoutTest : WorkersTest, testing::WithParamInterface<unsigned> {
    void SetUp() override
    {
        connections = GetParam();
        WorkersTest::SetUp();
    }
};

// With REQUEST_TIMEOUT=1 a client that sends its request a byte at a time is
// dropped a second after its first byte, reported by the receive that was
// waiting, and the next client is served; a client that waits longer than that
// before its first byte, sends whole requests for longer than that in all, or
// takes longer than that to read a reply is not.
TEST_P(RequestTimeoutTest, TrickledRequestIsDroppedSteadyOnesAreNot)
{
    test::write_file(dir + "/a.txt", "x");
    make_big("big", off_t{8} << 20);
    test::ServerOptions options;
    options.env = {{"REQUEST_TIMEOUT", "1"}, {"IDLE_TIMEOUT", "30"}};
    start(options);

    const int trickler = connect();
    const std::string request = test::file_request(std::string(200, 'n'));
    const auto began = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    bool dropped = false;
    for (; sent < request.size() && !dropped; ++sent) {
        dropped = !test::send_all(trickler, request.substr(sent, 1));
        pollfd closed{trickler, POLLIN, 0};
        dropped = dropped || poll(&closed, 1, 100) > 0;
    }
    const auto held = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(dropped) << "the whole request was trickled in";
    EXPECT_TRUE(test::peer_closed(trickler));
    EXPECT_GE(held, 900ms);
    EXPECT_LT(held, 3s);
    EXPECT_TRUE(test::wait_for_stdout(server, "error: recv()=110\n"));
    disconnect(trickler);

    // Silent for longer than the request time-out before the first byte, then
    // requests sent whole over longer than it: all are answered.
    const int steady = connect();
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 4; ++i) {
        test::expect_list(steady, test::in_directory_order(dir, {"a.txt", "big"}));
        std::this_thread::sleep_for(400ms);
    }
    // A download read slowly for longer than the request time-out is not cut.
    ASSERT_TRUE(test::send_all(steady, test::file_request("big")));
    ASSERT_EQ(test::read_file_header(steady), std::uint64_t{8} << 20);
    std::uint64_t got = 0;
    for (int i = 0; i < 8; ++i) {
        got += test::drain(steady, 1 << 20);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(got, std::uint64_t{8} << 20);
    test::expect_list(steady, test::in_directory_order(dir, {"a.txt", "big"}));
    EXPECT_EQ(test::count_of(test::server_stdout(server), "error: recv()"), 1U)
        << test::server_stdout(server);
}

INSTANTIATE_TEST_SUITE_P(Crowd, RequestTimeoutTest, test::CONNECTIONS_VALUES, test::connections_name);

// A service manager's listening socket on descriptor 3 is served: nothing is
// asked for, and the protocol log says where it listens. The manager keeps its
// copy while the server restarts, so a client that connects in between waits
// in the backlog and is served by the next server: no connection is refused.
TEST_F(WorkersTest, ServesAPassedListeningSocket)
{
    test::write_file(dir + "/a.txt", "x");
    const int socket3 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(socket3, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(socket3, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(socket3, 16), 0);
    socklen_t size = sizeof(address);
    getsockname(socket3, reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint16_t port = ntohs(address.sin_port);

    server.port = port;
    int between = -1; // connected while no server ran
    for (const char* workers : {"1", "2"}) {
        test::ServerOptions options;
        options.set_endpoint = false;
        options.passed_socket = socket3;
        options.env = {{"WORKERS", workers}};
        start(options);
        server.port = port;
        ASSERT_TRUE(
            test::wait_for_stderr(server, "info: listening on 127.0.0.1:" + std::to_string(port) + "\n"))
            << test::exit_report(server);
        if (between != -1) {
            test::expect_list(between, test::in_directory_order(dir, {"a.txt"}));
            disconnect(between);
        }
        const int fd = connect();
        test::expect_list(fd, test::in_directory_order(dir, {"a.txt"}));
        disconnect(fd);
        ASSERT_TRUE(test::stop_server(server));
        between = connect();
        EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0);
        EXPECT_EQ(test::server_stdout(server).find("Enter listening endpoint"), std::string::npos)
            << test::server_stdout(server);
        test::remove_tree(server.logs);
    }
    close(socket3);
}

// Anything on descriptor 3 but a listening TCP socket, or a count of
// passed sockets other than 1, is refused at startup; LISTEN_PID naming another
// process leaves the server to ask for its endpoint as usual.
TEST_F(WorkersTest, RefusesAPassedDescriptorThatIsNotAListeningTcpSocket)
{
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    const int unix_listener = socket(AF_UNIX, SOCK_STREAM, 0);
    const int unlistening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int file = open("/dev/null", O_RDONLY);
    // Bound to an address of the system's choosing (autobind), so it may listen.
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    ASSERT_EQ(bind(unix_listener, reinterpret_cast<sockaddr*>(&unix_address), sizeof(sa_family_t)), 0);
    ASSERT_EQ(listen(unix_listener, 1), 0);
    const std::string not_listening = "fatal: LISTEN_FDS: descriptor 3 is not a listening TCP socket\n";
    const struct {
        const char* what;
        int descriptor;
        std::vector<std::pair<std::string, std::string>> env;
        std::string stderr_text;
    } cases[] = {
        {"UDP socket", udp, {}, not_listening},
        {"Unix listener", unix_listener, {}, not_listening},
        {"TCP socket not listening", unlistening, {}, not_listening},
        {"a file", file, {}, not_listening},
        {"nothing", -1, {}, not_listening},
        {"two sockets",
         unlistening,
         {{"LISTEN_FDS", "2"}},
         "fatal: LISTEN_FDS=\"2\" is not 1 (one listening socket is served)\n"},
    };
    for (const auto& c : cases) {
        test::ServerOptions options;
        options.directory = dir;
        options.set_endpoint = false;
        options.passed_socket = c.descriptor;
        options.env = c.env;
        options.env.emplace_back("HOST", "127.0.0.1");
        options.env.emplace_back("PORT", "0");
        server = test::start_server(options);
        ASSERT_TRUE(test::wait_exit(server)) << c.what;
        EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 1) << c.what;
        EXPECT_EQ(test::server_stderr(server), c.stderr_text) << c.what;
        EXPECT_EQ(test::server_stdout(server), "") << c.what;
        test::remove_tree(server.logs);
    }
    for (const int fd : {udp, unix_listener, unlistening, file}) {
        close(fd);
    }

    // Variables meant for another process are not this server's business.
    test::ServerOptions options;
    options.env = {{"LISTEN_PID", "1"}, {"LISTEN_FDS", "1"}};
    start(options);
    EXPECT_EQ(test::server_stdout(server), "Enter listening endpoint\n");
}

// The settings of this file are checked before anything else, like
// IDLE_TIMEOUT: a "fatal: " line naming the variable, status 1, nothing asked.
TEST_F(WorkersTest, RefusesInvalidSettings)
{
    const std::string seconds = "a number of seconds from 0 to 2147483647\n";
    const std::string processes = "a number of processes from 1 to 256\n";
    const std::string connections = "a number of connections from 1 to 65536\n";
    const std::string on_or_off = "1 (on) or unset (off)\n";
    const struct {
        const char* name;
        const char* value;
        std::string stderr_text;
    } cases[] = {
        {"WORKERS", "0", "fatal: WORKERS=\"0\" is not " + processes},
        {"WORKERS", "257", "fatal: WORKERS=\"257\" is not " + processes},
        {"WORKERS", "", "fatal: WORKERS=\"\" is not " + processes},
        {"WORKERS", "-2", "fatal: WORKERS=\"-2\" is not " + processes},
        {"WORKERS", "2 ", "fatal: WORKERS=\"2 \" is not " + processes},
        {"REQUEST_TIMEOUT", "", "fatal: REQUEST_TIMEOUT=\"\" is not " + seconds},
        {"REQUEST_TIMEOUT", "10s", "fatal: REQUEST_TIMEOUT=\"10s\" is not " + seconds},
        {"REQUEST_TIMEOUT", "2147483648", "fatal: REQUEST_TIMEOUT=\"2147483648\" is not " + seconds},
        {"CONNECTIONS", "0", "fatal: CONNECTIONS=\"0\" is not " + connections},
        {"CONNECTIONS", "65537", "fatal: CONNECTIONS=\"65537\" is not " + connections},
        {"CONNECTIONS", "", "fatal: CONNECTIONS=\"\" is not " + connections},
        {"CONNECTIONS", "1k", "fatal: CONNECTIONS=\"1k\" is not " + connections},
        {"TRANSFER_LOG", "0", "fatal: TRANSFER_LOG=\"0\" is not " + on_or_off},
        {"TRANSFER_LOG", "yes", "fatal: TRANSFER_LOG=\"yes\" is not " + on_or_off},
        {"TRANSFER_LOG", "", "fatal: TRANSFER_LOG=\"\" is not " + on_or_off},
        {"EXTENSIONS", "2", "fatal: EXTENSIONS=\"2\" is not 1 (on), 0 or unset (off)\n"},
        {"EXTENSIONS", "", "fatal: EXTENSIONS=\"\" is not 1 (on), 0 or unset (off)\n"},
        {"EXTENSIONS", "on", "fatal: EXTENSIONS=\"on\" is not 1 (on), 0 or unset (off)\n"},
    };
    for (const auto& c : cases) {
        test::ServerOptions options;
        options.directory = dir;
        options.set_endpoint = false;
        options.env = {{c.name, c.value}};
        server = test::start_server(options);
        ASSERT_TRUE(test::wait_exit(server)) << c.name << "=" << c.value;
        EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 1) << c.name << "=" << c.value;
        EXPECT_EQ(test::server_stderr(server), c.stderr_text);
        EXPECT_EQ(test::server_stdout(server), "");
        test::remove_tree(server.logs);
    }
}

// PORT=0 lets the system choose the port; the protocol log says which.
TEST_F(WorkersTest, TheProtocolLogSaysWhereItListens)
{
    test::ServerOptions options;
    options.set_endpoint = false;
    options.env = {{"HOST", "127.0.0.1"}, {"PORT", "0"}};
    start(options);
    ASSERT_TRUE(test::wait_for_stderr(server, "\n")) << test::exit_report(server);
    const std::string log = test::server_stderr(server);
    const std::string prefix = "info: listening on 127.0.0.1:";
    ASSERT_EQ(log.rfind(prefix, 0), 0U) << log;
    const int port = std::stoi(log.substr(prefix.size()));
    EXPECT_GT(port, 0);
    EXPECT_EQ(log, prefix + std::to_string(port) + "\n");
    EXPECT_TRUE(test::is_listening(static_cast<std::uint16_t>(port)));
}

// The server closes a connection itself (a length field above the limit), so
// its end waits in TIME_WAIT; a server started on the port at once still binds.
TEST_F(WorkersTest, RestartsOnItsPortWhileOldConnectionsWaitInTimeWait)
{
    start();
    const std::uint16_t port = server.port;
    const int fd = connect();
    // The length field alone: the server closes with nothing unread, so with an
    // orderly end rather than a reset, and its end then waits in TIME_WAIT.
    ASSERT_TRUE(test::send_all(fd, test::encode(301, 1, "").substr(0, 4)));
    EXPECT_TRUE(test::peer_closed(fd));
    disconnect(fd);
    ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving"));
    ASSERT_TRUE(test::stop_server(server));
    test::remove_tree(server.logs);
    // The server's end of the connection is in TIME_WAIT (state 06) on the port.
    bool time_wait = false;
    for (int i = 0; i < 100 && !time_wait; ++i) {
        time_wait = test::has_tcp_socket(port, "06");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(time_wait) << "no connection of the old server in TIME_WAIT";

    test::ServerOptions options;
    options.directory = dir;
    options.set_endpoint = false;
    options.env = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}};
    server = test::start_server(options);
    for (int i = 0; i < 500 && !test::is_listening(port) && !test::wait_exit(server, 0ms); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(test::is_listening(port)) << test::exit_report(server);
}

// --help and --version print and end with 0 without asking for anything, the
// first of them counting. Any other argument is refused before anything is
// opened: `fileserver /srv/share` would otherwise serve the directory it was
// started in. The endpoint is in the environment, so a server that ignored the
// argument would listen and be killed after the bounded wait.
TEST_F(WorkersTest, ArgumentsAreHelpVersionOrRefused)
{
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out_begins;
        std::string err;
    } cases[] = {
        {{"--version"}, 0, "fileserver " FILESERVER_VERSION "\n", ""},
        {{"--help"}, 0, "usage: ", ""},
        {{"other", "--version", "--help"}, 0, "fileserver " FILESERVER_VERSION "\n", ""},
        {{"/srv/share"},
         1,
         "",
         "fatal: unexpected argument \"/srv/share\": fileserver serves its working directory "
         "(cd DIR && fileserver) and takes no argument but --help or --version\n"},
        {{"a\nb", "c"}, 1, "", "fatal: unexpected argument \"a\\x0ab\": "},
        {{""}, 1, "", "fatal: unexpected argument \"\": "},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>(FILESERVER_BINARY)};
        for (const std::string& argument : c.arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        int out[2];
        int err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            setenv("HOST", "127.0.0.1", 1);
            setenv("PORT", "0", 1);
            execv(FILESERVER_BINARY, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) {
                std::this_thread::sleep_for(10ms);
            }
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        const auto drain = [](int fd) {
            std::string text;
            char buffer[4096];
            for (ssize_t got = 0; (got = read(fd, buffer, sizeof(buffer))) > 0;) {
                text.append(buffer, static_cast<std::size_t>(got));
            }
            close(fd);
            return text;
        };
        const std::string text = drain(out[0]);
        const std::string errors = drain(err[0]);
        EXPECT_TRUE(ended) << c.arguments[0] << ": still running after 5 s; " << errors;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.arguments[0] << ": " << errors;
        EXPECT_EQ(text.rfind(c.out_begins, 0), 0U) << text;
        EXPECT_EQ(text.find("Enter listening endpoint"), std::string::npos) << text;
        if (c.err.empty()) {
            EXPECT_EQ(errors, "") << c.arguments[0];
        } else {
            EXPECT_EQ(errors.rfind(c.err, 0), 0U) << errors;
            EXPECT_EQ(errors.find("listening"), std::string::npos) << errors;
        }
    }
}

// A worker of the supervisor below: says so, through the log as every line of
// the server goes, and waits for its SIGTERM.
int announce_and_wait()
{
    log_out("serving");
    for (;;) {
        pause();
    }
}

// A fork that fails backs the supervisor off (1 s, then 2, 4, ...) with one
// line per back-off, and the workers are started once forks succeed again.
// Without the back-off every empty place retried once a second: 8 places that
// never start logged 8 lines a second (255 places, 255).
TEST(SupervisorTest, FailedForksBackOffWithOneLineEach)
{
    const struct {
        int failures;
        std::size_t lines;
        std::size_t served;
    } cases[] = {
        // Tries at 0, 1 and 3 s in the 3.6 s watched; at 1 s a second apart, 8 at a time, 29 lines.
        {INT_MAX, 3, 0},
        // Fails at 0 and 1 s; at 3 s all eight start.
        {2, 2, 8},
    };
    struct Run {
        pid_t pid;
        int output;
    };
    std::vector<Run> runs;
    for (const auto& c : cases) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            fork_failures_left = c.failures;
            _exit(supervise_workers(8, announce_and_wait));
        }
        close(out[1]);
        runs.push_back({pid, out[0]});
    }
    std::this_thread::sleep_for(3600ms);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        kill(runs[i].pid, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int tries = 0; tries < 500 && !ended; ++tries) {
            ended = waitpid(runs[i].pid, &status, WNOHANG) == runs[i].pid;
            if (!ended) {
                std::this_thread::sleep_for(10ms);
            }
        }
        if (!ended) {
            kill(runs[i].pid, SIGKILL);
            waitpid(runs[i].pid, &status, 0);
        }
        std::string text;
        char buffer[4096];
        for (ssize_t got = 0; (got = read(runs[i].output, buffer, sizeof(buffer))) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        close(runs[i].output);
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        std::size_t lines = 0;
        std::size_t served = 0;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) {
            lines += line.rfind("error: fork()=11; ", 0) == 0 ? 1 : 0;
            served += line.ends_with("] serving") ? 1 : 0;
        }
        EXPECT_EQ(lines, cases[i].lines) << text;
        EXPECT_EQ(served, cases[i].served) << text;
        EXPECT_NE(text.find("error: fork()=11; 0 of 8 workers running, the next start in 1 s\n"),
                  std::string::npos)
            << text;
        if (cases[i].lines >= 2) {
            EXPECT_NE(text.find("the next start in 2 s\n"), std::string::npos) << text;
        }
    }
}

// How the kernel holds the listener in each worker's epoll set: every worker
// watches it with EPOLLEXCLUSIVE, so that one new client wakes one worker, not
// all of them. Read from /proc/PID/fdinfo of the worker's epoll descriptor,
// where each watched descriptor is a line "tfd: N events: MASK data: KEY";
// the listener is the one with key 0, and it is watched while the worker
// serves nothing.
TEST_F(WorkersTest, EveryWorkerWatchesTheListenerExclusively)
{
    constexpr unsigned long EXCLUSIVE = 1UL << 28U; // EPOLLEXCLUSIVE
    start_workers(2);
    const std::set<pid_t> workers = wait_children(server.pid, 2);
    ASSERT_EQ(workers.size(), 2U);
    for (const pid_t worker : workers) {
        const std::string proc = "/proc/" + std::to_string(worker);
        std::vector<unsigned long> listener_masks;
        // The worker may still be setting its loop up: look again a while.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (listener_masks.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
                std::error_code error;
                if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[eventpoll]") {
                    continue;
                }
                std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
                for (std::string line; std::getline(info, line);) {
                    std::istringstream fields(line);
                    std::string tfd;
                    std::string events;
                    std::string data;
                    int fd = 0;
                    unsigned long mask = 0;
                    unsigned long key = 0;
                    if (fields >> tfd >> fd >> events >> std::hex >> mask >> data >> key && tfd == "tfd:" &&
                        key == 0) {
                        listener_masks.push_back(mask);
                    }
                }
            }
            if (listener_masks.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_EQ(listener_masks.size(), 1U) << "worker " << worker;
        EXPECT_NE(listener_masks.front() & EXCLUSIVE, 0U)
            << "worker " << worker << " events " << std::hex << listener_masks.front();
    }
}

} // namespace
