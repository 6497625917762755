// The bad-input table: each row sends one bad input or causes one fault against
// the real server binary, then proves the server is still in step and serving:
// on the same connection when the fault must not cost the client its
// connection, and on a new one in every case. A second table sends SIGTERM
// while the server waits in accept, in receive and in send.
#include "robustness_support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

using namespace test;

// What the row leaves of the client's connection.
enum class After {
    KEEPS,  // the server must go on answering on it
    CLOSES, // the server must close it, without a reply
    GONE,   // the row's client has closed or reset it itself
};

struct Context {
    const FaultFixture& fixture;
    const Server& server;
};

struct BadInput {
    const char* name;
    // Causes the fault on `fd`. Replies the row expects are checked here;
    // for After::GONE it closes `fd` itself and sets it to -1.
    void (*provoke)(const Context& context, int& fd);
    After after;
    const char* log_text; // expected in the server's output (either stream); may be nullptr
};

void PrintTo(const BadInput& row, std::ostream* stream)
{
    *stream << row.name;
}

void send_or_fail(int fd, std::string_view bytes)
{
    EXPECT_TRUE(send_all(fd, bytes)) << "send failed";
}

void leave(int& fd)
{
    close(fd);
    fd = -1;
}

// The CONNECTIONS values every row runs with: unset, and above 1.
const auto CONNECTIONS_VALUES = testing::Values(1U, 4U);

const BadInput BAD_INPUTS[] = {
    {"HeaderInOneBytePieces",
     [](const Context&, int& fd) {
         const int on = 1;
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
         for (const char byte : file_request("notes.txt")) {
             send_or_fail(fd, std::string_view(&byte, 1));
             std::this_thread::sleep_for(std::chrono::milliseconds(2));
         }
         expect_reply(fd, 0, NOTES);
     },
     After::KEEPS, nullptr},
    {"TwoRequestsInOneWrite",
     [](const Context&, int& fd) {
         send_or_fail(fd, list_request() + file_request("empty"));
         expect_listing(fd);
         expect_reply(fd, 0, "");
     },
     After::KEEPS, nullptr},
    {"ClientGoneMidHeader",
     [](const Context&, int& fd) {
         send_or_fail(fd, std::string("\0\0", 2));
         leave(fd);
     },
     After::GONE, "warning: recv()=0"},
    {"ClientGoneMidName",
     [](const Context&, int& fd) {
         send_or_fail(fd, encode(10, 0, "not"));
         leave(fd);
     },
     After::GONE, "warning: recv()=0"},
    {"FileRequestOneByteOverTheLimit",
     // A 300-byte name makes the length field 301: refused by the length check
     // before the name is read, not by the file service's own name buffer.
     [](const Context&, int& fd) { send_or_fail(fd, file_request(std::string(300, 'n'))); }, After::CLOSES,
     "error: message too long"},
    {"UnexpectedType2Empty", [](const Context&, int& fd) { send_or_fail(fd, encode(2, "")); }, After::KEEPS,
     "warning: unexpected message (length=1, type=2)"},
    {"UnexpectedType2Longest",
     [](const Context&, int& fd) { send_or_fail(fd, encode(2, std::string(299, 'x'))); }, After::KEEPS,
     "warning: unexpected message (length=300, type=2)"},
    {"UnexpectedType255Empty", [](const Context&, int& fd) { send_or_fail(fd, encode(255, "")); },
     After::KEEPS, "warning: unexpected message (length=1, type=255)"},
    {"UnexpectedType255Longest",
     // A payload that is itself a list request must be read as payload, never answered.
     [](const Context&, int& fd) { send_or_fail(fd, encode(255, std::string(294, '\0') + list_request())); },
     After::KEEPS, "warning: unexpected message (length=300, type=255)"},
    {"SparseLargestServable",
     // Only the header is checked; the client then resets rather than read 4 GiB.
     [](const Context&, int& fd) {
         send_or_fail(fd, file_request("just-fits.bin"));
         EXPECT_EQ(read_file_header(fd), LARGEST_SERVABLE);
         EXPECT_EQ(drain(fd, 1 << 20U, true), 1U << 20U);
         close_with_reset(fd);
         fd = -1;
     },
     After::GONE, "info: serve_file: file size is 4294967294"},
    {"SparseSize2To32Minus1",
     [](const Context&, int& fd) { expect_refused(fd, "size-2^32-1.bin", TOO_LARGE); }, After::KEEPS,
     nullptr},
    {"SparseSize2To32", [](const Context&, int& fd) { expect_refused(fd, "size-2^32.bin", TOO_LARGE); },
     After::KEEPS, nullptr},
    {"SparseSize2To32Plus5",
     [](const Context&, int& fd) { expect_refused(fd, "size-2^32+5.bin", TOO_LARGE); }, After::KEEPS,
     nullptr},
    {"ClientClosesBeforeReading",
     // The client ends its side of the stream first and closes only once the
     // reply is coming, so the server has seen the end of the stream when the
     // reset for its data comes back: its next send fails with EPIPE, not
     // ECONNRESET, and raises SIGPIPE in a server that does not ignore it.
     // Closing at once instead would race the reply: a close with the header
     // already unread resets a connection the server still thinks open.
     [](const Context&, int& fd) {
         send_or_fail(fd, file_request("large.bin"));
         ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
         EXPECT_EQ(read_file_header(fd), LARGE_FILE);
         leave(fd);
     },
     After::GONE, "error: send()=32"},
    {"ClientResetsMidDownload",
     [](const Context& context, int& fd) {
         send_or_fail(fd, file_request("large.bin"));
         EXPECT_EQ(read_file_header(fd), LARGE_FILE);
         EXPECT_EQ(drain(fd, 1 << 20U, true), 1U << 20U);
         ASSERT_TRUE(wait_for_syscall(context.server.pid, SENDING_WAITS));
         close_with_reset(fd);
         fd = -1;
     },
     After::GONE, "error: send()="},
};

bool output_contains(const Server& server, std::string_view text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        if (server_stdout(server).find(text) != std::string::npos ||
            server_stderr(server).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Each row runs with CONNECTIONS unset and above 1.
struct BadInputTest : FaultServerTest<testing::TestWithParam<std::tuple<BadInput, unsigned>>> {
    void SetUp() override
    {
        connections = std::get<1>(GetParam());
        FaultServerTest::SetUp();
    }
};

template <typename Row> std::string row_name(const testing::TestParamInfo<std::tuple<Row, unsigned>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_Connections" +
           std::to_string(std::get<1>(info.param));
}

TEST_P(BadInputTest, ServerStaysInStepAndServing)
{
    const BadInput& row = std::get<0>(GetParam());
    int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    row.provoke({fixture, server}, fd);

    switch (row.after) {
    case After::KEEPS:
        send_or_fail(fd, file_request("notes.txt"));
        EXPECT_TRUE(expect_reply(fd, 0, NOTES)) << "the same connection is out of step";
        break;
    case After::CLOSES:
        EXPECT_TRUE(peer_closed(fd)) << "the server kept a connection it must close";
        break;
    case After::GONE:
        break;
    }
    if (fd >= 0) {
        close(fd);
    }

    const int next = connect_to(server.port);
    ASSERT_GE(next, 0);
    send_or_fail(next, list_request() + file_request("notes.txt"));
    EXPECT_TRUE(expect_listing(next));
    EXPECT_TRUE(expect_reply(next, 0, NOTES));
    close(next);

    if (row.log_text != nullptr) {
        EXPECT_TRUE(output_contains(server, row.log_text)) << "missing from the log: " << row.log_text;
    }
    EXPECT_TRUE(stop_server(server));
    ended_cleanly(server);
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInputTest,
                         testing::Combine(testing::ValuesIn(BAD_INPUTS), CONNECTIONS_VALUES),
                         row_name<BadInput>);

// SIGTERM where the server waits: each row brings a connection into one state
// (none yet, before its first byte, within a request, within a reply) and waits
// until the server sleeps in its wait for readiness; it must then end with
// status 0 at once and release its sockets.
struct TerminateCase {
    const char* name;
    void (*prepare)(const Server& server, int& fd);
    std::vector<long> syscalls; // where the server must be blocked when SIGTERM comes
};

void PrintTo(const TerminateCase& row, std::ostream* stream)
{
    *stream << row.name;
}

const TerminateCase TERMINATE_CASES[] = {
    {"InAccept", [](const Server&, int&) {}, {SYS_epoll_pwait}},
    {"BeforeFirstByte",
     [](const Server& server, int& fd) { fd = connect_to(server.port); },
     {SYS_epoll_pwait}},
    {"InReceive",
     [](const Server& server, int& fd) {
         fd = connect_to(server.port);
         send_or_fail(fd, std::string("\0\0", 2));
     },
     {SYS_epoll_pwait}},
    {"InSend",
     [](const Server& server, int& fd) {
         fd = connect_to(server.port);
         send_or_fail(fd, file_request("large.bin"));
     },
     SENDING_WAITS},
};

struct TerminateTest : FaultServerTest<testing::TestWithParam<std::tuple<TerminateCase, unsigned>>> {
    void SetUp() override
    {
        connections = std::get<1>(GetParam());
        FaultServerTest::SetUp();
    }
};

TEST_P(TerminateTest, EndsAtOnceWithStatusZero)
{
    const TerminateCase& row = std::get<0>(GetParam());
    int fd = -1;
    row.prepare(server, fd);
    ASSERT_TRUE(wait_for_syscall(server.pid, row.syscalls)) << "the server never blocked where expected";

    ASSERT_EQ(kill(server.pid, SIGTERM), 0);
    EXPECT_TRUE(wait_exit(server)) << "the server did not end after SIGTERM";
    EXPECT_FALSE(is_listening(server.port));
    if (fd >= 0) {
        // Whatever was in flight, the stream then ends.
        drain(fd, LARGE_FILE + HEADER_SIZE);
        EXPECT_TRUE(peer_closed(fd));
        close(fd);
    }
    ended_cleanly(server);
}

INSTANTIATE_TEST_SUITE_P(Rows, TerminateTest,
                         testing::Combine(testing::ValuesIn(TERMINATE_CASES), CONNECTIONS_VALUES),
                         row_name<TerminateCase>);

} // namespace
