// Resource checks on the real server binary: a thousand mixed requests, every
// error path among them, under a low descriptor limit leave its descriptors as
// they were; and serving a file of a gigabyte takes no more memory at its peak
// than serving a small one.
#include "robustness_support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace
{

using namespace test;

// One move of the mixed workload on the connection `fd` (connected when >= 0).
// A move that ends the connection leaves fd at -1; the next move reconnects.
struct Move {
    const char* name;
    void (*run)(const FaultFixture& fixture, int& fd);
};

void end_by_server(int& fd, std::string_view bytes)
{
    EXPECT_TRUE(send_all(fd, bytes));
    EXPECT_TRUE(peer_closed(fd));
    close(fd);
    fd = -1;
}

void end_by_client(int& fd, std::string_view bytes)
{
    EXPECT_TRUE(send_all(fd, bytes));
    close(fd);
    fd = -1;
}

void reset_mid_download(int& fd, std::string_view name)
{
    EXPECT_TRUE(send_all(fd, file_request(name)));
    EXPECT_TRUE(read_exact(fd, HEADER_SIZE).has_value());
    EXPECT_EQ(drain(fd, 65536), 65536U);
    close_with_reset(fd);
    fd = -1;
}

const Move MOVES[] = {
    {"list",
     [](const FaultFixture&, int& fd) { EXPECT_TRUE(send_all(fd, list_request()) && expect_listing(fd)); }},
    {"file",
     [](const FaultFixture&, int& fd) {
         EXPECT_TRUE(send_all(fd, file_request("notes.txt")) && expect_reply(fd, 0, NOTES));
     }},
    {"empty file",
     [](const FaultFixture&, int& fd) {
         EXPECT_TRUE(send_all(fd, file_request("empty")) && expect_reply(fd, 0, ""));
     }},
    {"hidden file",
     [](const FaultFixture&, int& fd) {
         EXPECT_TRUE(send_all(fd, file_request(".hidden")) && expect_reply(fd, 0, "hidden\n"));
     }},
    {"missing", [](const FaultFixture&, int& fd) { expect_refused(fd, "missing", INACCESSIBLE); }},
    {"empty name", [](const FaultFixture&, int& fd) { expect_refused(fd, "", INACCESSIBLE); }},
    {"outside", [](const FaultFixture&, int& fd) { expect_refused(fd, "../secret.txt", INACCESSIBLE); }},
    {"directory", [](const FaultFixture&, int& fd) { expect_refused(fd, "sub", INACCESSIBLE); }},
    {"fifo", [](const FaultFixture&, int& fd) { expect_refused(fd, "fifo", INACCESSIBLE); }},
    {"device link", [](const FaultFixture&, int& fd) { expect_refused(fd, "zero", INACCESSIBLE); }},
    {"dangling link", [](const FaultFixture&, int& fd) { expect_refused(fd, "dangling", INACCESSIBLE); }},
    {"too large", [](const FaultFixture&, int& fd) { expect_refused(fd, "size-2^32.bin", TOO_LARGE); }},
    {"unexpected", [](const FaultFixture&, int& fd) { EXPECT_TRUE(send_all(fd, encode(7, "payload"))); }},
    {"length 0", [](const FaultFixture&, int& fd) { end_by_server(fd, encode(0, 1, "")); }},
    {"length 301", [](const FaultFixture&, int& fd) { end_by_server(fd, encode(301, 0, "")); }},
    {"gone mid-header", [](const FaultFixture&, int& fd) { end_by_client(fd, std::string("\0\0\0", 3)); }},
    {"gone mid-name", [](const FaultFixture&, int& fd) { end_by_client(fd, encode(20, 0, "notes")); }},
    {"reset mid-download", [](const FaultFixture&, int& fd) { reset_mid_download(fd, "large.bin"); }},
    {"reset, largest file", [](const FaultFixture&, int& fd) { reset_mid_download(fd, "just-fits.bin"); }},
    {"file shrinks",
     [](const FaultFixture& fixture, int& fd) {
         const std::string path = fixture.dir + "/shrinking.bin";
         ASSERT_TRUE(make_sparse(path, 8U << 20U));
         EXPECT_TRUE(send_all(fd, file_request("shrinking.bin")));
         EXPECT_TRUE(read_exact(fd, HEADER_SIZE).has_value());
         EXPECT_EQ(truncate(path.c_str(), 0), 0);
         EXPECT_LT(drain(fd, 8U << 20U), 8U << 20U);
         EXPECT_TRUE(peer_closed(fd)) << "the server must end the connection of a file that shrank";
         close(fd);
         fd = -1;
         unlink(path.c_str());
     }},
};

constexpr int REQUESTS = 1000;
constexpr rlim_t DESCRIPTOR_LIMIT = 32;

using Resources = FaultServerTest<testing::Test>;

TEST_F(Resources, DescriptorsUnchangedAfterAThousandMixedRequestsUnderALowLimit)
{
    const rlimit limit{DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    // Listening comes before the loop's own descriptor (its epoll set) is made.
    ASSERT_TRUE(wait_until_sleeping(server));
    const auto before = open_descriptors(server.pid);
    ASSERT_FALSE(before.empty());

    int fd = -1;
    int connections = 0;
    for (int i = 0; i < REQUESTS && !testing::Test::HasFatalFailure(); ++i) {
        const Move& move = MOVES[i % std::size(MOVES)];
        if (fd < 0) {
            fd = connect_to(server.port);
            ASSERT_GE(fd, 0) << "connection " << connections << " refused";
            ++connections;
        }
        SCOPED_TRACE(std::string("request ") + std::to_string(i) + ": " + move.name);
        move.run(fixture, fd);
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    // The server is idle again once it has logged the end of every connection.
    const auto idle = [&] {
        return count_of(server_stderr(server), "info: done serving") == std::size_t(connections);
    };
    for (int wait = 0; wait < 500 && !idle(); ++wait) {
        usleep(10000);
    }
    EXPECT_TRUE(idle());
    EXPECT_EQ(open_descriptors(server.pid), before);
    EXPECT_EQ(server_stderr(server).find("error: accept()"), std::string::npos);

    EXPECT_TRUE(stop_server(server));
    ended_cleanly(server);
}

// Serves `name` completely on a fresh connection and checks its size.
void serve_whole(const Server& server, const std::string& name, std::uint64_t size)
{
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, file_request(name)));
    const auto header = read_exact(fd, HEADER_SIZE);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(drain(fd, size, true), size);
    close(fd);
}

// A file is streamed through one buffer of bounded size, so the peak resident
// memory of the server does not depend on the size of the file it serves once
// the file fills that buffer. The tolerance is far below the size of any buffer
// that grew with the file.
TEST_F(Resources, PeakMemoryServingAGigabyteEqualsServingASmallFile)
{
    constexpr std::uint64_t SMALL = 1024;
    constexpr std::uint64_t MEDIUM = 8ULL << 20U; // more than any transfer buffer
    constexpr std::uint64_t HUGE = 1ULL << 30U;
    constexpr long TOLERANCE_KIB = 1024;
    constexpr long BUFFER_BOUND_KIB = 4096; // what a small file may cost less than a large one
    ASSERT_TRUE(make_sparse(fixture.dir + "/small.bin", SMALL));
    ASSERT_TRUE(make_sparse(fixture.dir + "/medium.bin", MEDIUM));
    ASSERT_TRUE(make_sparse(fixture.dir + "/huge.bin", HUGE));

    // Twice, so that whatever the first request sets up once is counted here.
    serve_whole(server, "small.bin", SMALL);
    serve_whole(server, "small.bin", SMALL);
    const long small_peak = peak_memory_kib(server.pid);
    serve_whole(server, "medium.bin", MEDIUM);
    serve_whole(server, "medium.bin", MEDIUM);
    const long medium_peak = peak_memory_kib(server.pid);
    serve_whole(server, "huge.bin", HUGE);
    const long huge_peak = peak_memory_kib(server.pid);
    ASSERT_GT(small_peak, 0);
    EXPECT_LE(huge_peak, medium_peak + TOLERANCE_KIB)
        << "peak memory " << medium_peak << " KiB after 8 MiB, " << huge_peak << " KiB after 1 GiB";
    EXPECT_LE(huge_peak, small_peak + BUFFER_BOUND_KIB)
        << "peak memory " << small_peak << " KiB after a small file, " << huge_peak << " KiB after 1 GiB";
    RecordProperty("peak_kib_small", std::to_string(small_peak));
    RecordProperty("peak_kib_medium", std::to_string(medium_peak));
    RecordProperty("peak_kib_gigabyte", std::to_string(huge_peak));

    EXPECT_TRUE(stop_server(server));
    ended_cleanly(server);
}

} // namespace
