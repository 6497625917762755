// Black-box tests of file downloads: exact bytes, the names that are refused,
// files that change while they are sent, and clients that leave mid-transfer.
#include "server_fixture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Every download runs with CONNECTIONS unset and above 1.
struct DownloadTest : test::ConnectionsTest {
};

using test::random_bytes;

TEST_P(DownloadTest, FilesArriveByteForByte)
{
    const struct {
        std::string name;
        std::string contents;
    } files[] = {
        {"a.txt", "AB\n"},
        {"empty", ""},
        {"ten-thousand", random_bytes(10000, 1)},
        {"chunk-sized", random_bytes(4096, 2)},
        {"binary \x01\xff name", std::string("\0\r\n\x1a\xff", 5)},
        {".hidden", "not listed, still served"},
        {"large.bin", random_bytes(8 * 1024 * 1024 + 17, 3)},
    };
    for (const auto& f : files) {
        test::write_file(dir + "/" + f.name, f.contents);
    }
    start();
    const int fd = connect();
    for (const auto& f : files) {
        const auto reply = test::fetch(fd, f.name);
        ASSERT_TRUE(reply) << f.name;
        EXPECT_EQ(reply->type, 0) << f.name;
        EXPECT_TRUE(reply->payload == f.contents) << f.name;
    }
    // The wire bytes of the smallest cases, and the header of the 10000-byte one.
    ASSERT_TRUE(test::send_all(fd, test::file_request("a.txt") + test::file_request("empty") +
                                       test::file_request("ten-thousand")));
    EXPECT_EQ(test::read_exact(fd, 8), std::string("\0\0\0\4\0AB\n", 8));
    EXPECT_EQ(test::read_exact(fd, 5), std::string("\0\0\0\1\0", 5));
    EXPECT_EQ(test::read_exact(fd, 5), std::string("\0\0\x27\x11\0", 5));
    EXPECT_TRUE(test::read_exact(fd, 10000));
    EXPECT_TRUE(test::wait_for_stderr(server, as_logged(fd, "serve_file(<5 bytes>)\n\t -> serve_file(a.txt)\n"
                                                            "info: serve_file: file size is 3\n"
                                                            "serve_file(<5 bytes>)\n\t -> serve_file(empty)\n"
                                                            "info: serve_file: file size is 0\n")));
}

TEST_P(DownloadTest, NamesThatCannotBeServedGetAnErrorAndTheConnectionGoesOn)
{
    test::write_file(root + "/outside", "secret outside the served directory");
    test::write_file(dir + "/a.txt", "A");
    std::filesystem::create_directory(dir + "/sub");
    test::write_file(dir + "/sub/x.txt", "in a subdirectory");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0); // no writer: opening it would block
    std::filesystem::create_symlink("/dev/zero", dir + "/device");
    std::filesystem::create_symlink("sub", dir + "/dir-link");
    std::filesystem::create_symlink("nowhere", dir + "/dangling");
    start();
    const int fd = connect();
    const std::string names[] = {
        "",
        "missing",
        "sub",
        "sub/x.txt",
        "/tmp",
        "../outside",
        ".",
        "..",
        "fifo",
        "device",
        "dir-link",
        "dangling",
        "a.txt/",
        "./a.txt",
        "a.tx",
        "A.TXT",
        "dir-link/../a.txt",
        root + "/outside",
        std::string("\0a.txt", 6), // empty once cut at the zero byte
        std::string(299, 'n'),
    };
    for (const std::string& name : names) {
        const auto reply = test::fetch(fd, name);
        ASSERT_TRUE(reply) << '"' << name << '"';
        EXPECT_EQ(reply->type, 255) << '"' << name << '"';
        EXPECT_EQ(reply->payload, "file is inaccessible") << '"' << name << '"';
    }
    ASSERT_TRUE(test::send_all(fd, test::file_request("missing")));
    EXPECT_EQ(test::read_exact(fd, 25), std::string("\0\0\0\x15\xff", 5) + "file is inaccessible");
    const auto served = test::fetch(fd, "a.txt");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->payload, "A");
    EXPECT_TRUE(test::wait_for_stderr(server, as_logged(fd, "serve_file(<0 bytes>)\n\t -> serve_file()\n")));
}

TEST_P(DownloadTest, UnreadableFileIsInaccessible)
{
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    test::write_file(dir + "/locked", "private");
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0), 0);
    test::write_file(dir + "/open", "public");
    ASSERT_EQ(chmod((dir + "/open").c_str(), 0644), 0);
    test::ServerOptions options;
    options.unprivileged = true;
    start(options);
    const int fd = connect();
    const auto locked = test::fetch(fd, "locked");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->type, 255);
    EXPECT_EQ(locked->payload, "file is inaccessible");
    const auto open = test::fetch(fd, "open");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->payload, "public");
}

TEST_P(DownloadTest, NameEndsAtItsFirstZeroByte)
{
    test::write_file(dir + "/ab", "file ab");
    test::write_file(root + "/outside", "secret outside the served directory");
    start();
    const int fd = connect();
    const auto reply = test::fetch(fd, std::string("ab\0c", 4));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "file ab");
    // What follows the zero byte is never looked at, a way out included.
    const auto cut = test::fetch(fd, std::string("ab\0../outside", 13));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->payload, "file ab");
    EXPECT_TRUE(
        test::wait_for_stderr(server, as_logged(fd, "serve_file(<4 bytes>)\n\t -> serve_file(ab)\n"
                                                    "info: serve_file: file size is 7\n"
                                                    "serve_file(<13 bytes>)\n\t -> serve_file(ab)\n")));
}

TEST_P(DownloadTest, ControlBytesInNamesCannotForgeLogLines)
{
    start();
    const int fd = connect();
    const auto reply = test::fetch(fd, "x\ninfo: done serving 1.2.3.4:5\r");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "file is inaccessible");
    ASSERT_TRUE(test::wait_for_stderr(server, "serve_file(x\\x0ainfo: done serving 1.2.3.4:5\\x0d)\n"));
    EXPECT_EQ(test::count_of(test::server_stderr(server), "\ninfo: done serving"), 0U);
}

TEST_P(DownloadTest, PseudoFilesNeverPutTheStreamOutOfStep)
{
    // Kernel pseudo-files report a size of 0 yet yield bytes when read: the reply
    // carries the announced 0 bytes. One whose end cannot be sought has no size
    // at all and is refused.
    std::filesystem::create_symlink("/proc/sys/kernel/ostype", dir + "/ostype");
    std::filesystem::create_symlink("/proc/version", dir + "/version");
    start();
    const int fd = connect();
    ASSERT_TRUE(test::send_all(fd, test::file_request("ostype")));
    EXPECT_EQ(test::read_exact(fd, 5), std::string("\0\0\0\1\0", 5));
    test::expect_in_step(fd);
    const auto refused = test::fetch(fd, "version");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, "file is inaccessible");
    test::expect_in_step(fd);
}

TEST_P(DownloadTest, FileThatGrowsWhileSentIsCutAtTheAnnouncedSize)
{
    const std::string contents = random_bytes(16 * 1024 * 1024, 4);
    test::write_file(dir + "/growing", contents);
    start();
    const int fd = connect();
    ASSERT_EQ(test::request_header(fd, "growing"), contents.size());
    ASSERT_TRUE(test::wait_until_sleeping(server)); // blocked in send: the socket buffers are full
    {
        std::ofstream more(dir + "/growing", std::ios::binary | std::ios::app);
        more << std::string(1024 * 1024, 'G');
    }
    const auto received = test::read_exact(fd, contents.size());
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == contents);
    test::expect_in_step(fd);
}

TEST_P(DownloadTest, FileThatShrinksWhileSentClosesTheConnection)
{
    const std::uint64_t size = 64 * 1024 * 1024;
    test::write_file(dir + "/shrinking", random_bytes(size, 5));
    start();
    int fd = connect();
    ASSERT_EQ(test::request_header(fd, "shrinking"), size);
    ASSERT_TRUE(test::wait_until_sleeping(server));
    ASSERT_EQ(truncate((dir + "/shrinking").c_str(), 1024 * 1024), 0);
    EXPECT_LT(test::drain(fd, size), size); // the bytes stop before the announced size ...
    EXPECT_TRUE(test::peer_closed(fd)) << "... and the server must end the connection, not leave it waiting";
    EXPECT_TRUE(test::wait_for_stderr(server, "error: serve_file: file ended "));
    disconnect(fd);
    fd = connect();
    test::expect_in_step(fd);
}

TEST_P(DownloadTest, ClientLeavingMidDownloadDoesNotStopTheServer)
{
    test::write_file(dir + "/large", random_bytes(64 * 1024 * 1024, 6));
    start();
    int fd = connect();
    ASSERT_TRUE(test::request_header(fd, "large"));
    ASSERT_TRUE(test::read_exact(fd, 1000));
    reset(fd);
    ASSERT_TRUE(test::wait_for_stdout(server, "error: send()="));
    fd = connect();
    test::expect_in_step(fd);
    const std::string out = test::server_stdout(server);
    EXPECT_TRUE(out.find("error: send()=104\n") != std::string::npos ||
                out.find("error: send()=32\n") != std::string::npos)
        << out;
}

// A download is bounded by IDLE_TIMEOUT only while it makes no progress: one
// that keeps moving, however slowly, completes even when it takes longer.
TEST_P(DownloadTest, SlowButMovingDownloadOutlastsTheIdleTimeout)
{
    using namespace std::chrono_literals;
    // More than the socket buffers hold, so the server waits in send throughout.
    const std::string contents = random_bytes(8 * 1024 * 1024, 7);
    test::write_file(dir + "/slow", contents);
    test::ServerOptions options;
    options.env = {{"IDLE_TIMEOUT", "1"}};
    start(options);
    const int fd = connect();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(test::request_header(fd, "slow"), contents.size());
    std::string received;
    std::vector<char> buffer(64 * 1024);
    while (received.size() < contents.size()) {
        std::this_thread::sleep_for(20ms);
        const ssize_t got =
            recv(fd, buffer.data(), std::min(buffer.size(), contents.size() - received.size()), 0);
        ASSERT_GT(got, 0) << "the download was cut after " << received.size() << " bytes";
        received.append(buffer.data(), static_cast<std::size_t>(got));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_GT(took, 2s) << "the download did not outlast the limit, so it shows nothing";
    EXPECT_TRUE(received == contents);
    // The server handed over the last bytes long before they were read, and has
    // waited for a next request since; only that wait may have run out.
    const std::string out = test::server_stdout(server);
    EXPECT_EQ(out.find("send()"), std::string::npos) << out;
}

// A client that asks for a large file and never reads is given up once it has
// taken nothing for IDLE_TIMEOUT seconds, however its waits fall: the whole
// time-out counts from its last progress, not from each send's last wake-up.
TEST_P(DownloadTest, ClientThatNeverReadsIsGivenUpSoonAfterItsLastProgress)
{
    using namespace std::chrono_literals;
    constexpr auto IDLE = 2s;
    test::write_file(dir + "/large.bin", "");
    ASSERT_EQ(truncate((dir + "/large.bin").c_str(), 256 << 20), 0); // sparse, far beyond the buffers
    test::ServerOptions options;
    options.env = {{"IDLE_TIMEOUT", "2"}};
    start(options);
    const int fd = connect();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::send_all(fd, test::file_request("large.bin")));
    // The last progress comes after the request, once the buffers are full.
    ASSERT_TRUE(test::wait_for_stdout(server, "error: send()=11\n", 10s));
    const auto given_up = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(given_up, IDLE);
    // Within the next idle period, not after it: the slack is for a busy
    // machine, where the server may wait a while for its turn to run.
    EXPECT_LT(given_up, 2 * IDLE) << "given up after "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(given_up).count()
                                  << " ms";
    EXPECT_TRUE(test::wait_for_stderr(server, "info: done serving"));
}

// A client that reads slowly and steadily is never cut, however long its
// download takes and however many bytes the system holds for it: each byte it
// takes counts as progress. Its own receive buffer is kept small so that every
// read soon opens its window again and the server can see it; the server's
// send buffer is whatever the system makes of it, the case where waiting for a
// wake-up from the system would outlast the limit.
TEST_P(DownloadTest, SteadySlowReaderIsNeverCut)
{
    using namespace std::chrono_literals;
    constexpr std::uint64_t SIZE = 32 << 20;
    test::write_file(dir + "/large.bin", "");
    ASSERT_EQ(truncate((dir + "/large.bin").c_str(), SIZE), 0);
    test::ServerOptions options;
    options.env = {{"IDLE_TIMEOUT", "1"}};
    start(options);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    const int receive_buffer = 16 * 1024;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer)), 0);
    const timeval limit{5, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(test::request_header(fd, "large.bin"), SIZE);

    // 4 KiB every 25 ms for four times the limit: some 640 KB, far less than
    // the server's send buffer may hold, so the server waits throughout.
    std::uint64_t received = 0;
    const auto until = std::chrono::steady_clock::now() + 4s;
    std::vector<char> buffer(4096);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(25ms);
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        ASSERT_GT(got, 0) << "the download was cut after " << received << " bytes";
        received += static_cast<std::uint64_t>(got);
    }
    EXPECT_EQ(test::server_stdout(server).find("send()"), std::string::npos) << test::server_stdout(server);
    EXPECT_EQ(test::drain(fd, SIZE - received, true), SIZE - received);
    test::expect_in_step(fd);
}

// A name that is swapped between a regular file and a FIFO while it is served
// is answered with the file or refused, every time: the server never opens a
// FIFO it has not checked, nor waits for a writer.
TEST_P(DownloadTest, NameSwappedWithAFifoIsServedOrRefusedAndNeverHangs)
{
    using namespace std::chrono_literals;
    constexpr int MAX_REQUESTS = 100000;
    constexpr auto MAX_TIME = 8s;
    const std::string contents = "a regular file\n";
    test::write_file(dir + "/target", contents);
    ASSERT_EQ(mkfifo((dir + "/other").c_str(), 0600), 0);
    start();
    const int fd = connect();

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string target = dir + "/target";
        const std::string other = dir + "/other";
        while (!stop) {
            if (renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) {
                ++swaps;
            }
        }
    });
    int served = 0;
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + MAX_TIME;
    for (int i = 0; i < MAX_REQUESTS && std::chrono::steady_clock::now() < deadline; ++i) {
        const auto reply = test::fetch(fd, "target");
        if (!reply) {
            ADD_FAILURE() << "no answer to request " << i << " within 5 s";
            break;
        }
        if (reply->type == 0 && reply->payload == contents) {
            ++served;
        } else if (reply->type == 255 && reply->payload == "file is inaccessible") {
            ++refused;
        } else {
            ADD_FAILURE() << "request " << i << ": type " << int{reply->type} << ", " << reply->payload.size()
                          << " bytes";
            break;
        }
    }
    stop = true;
    swapper.join();
    RecordProperty("served", served);
    RecordProperty("refused", refused);
    RecordProperty("swaps", std::to_string(swaps.load()));
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Crowd, DownloadTest, test::CONNECTIONS_VALUES, test::connections_name);

} // namespace
