// The bad-input table: each row sends one bad input or causes one fault against
// the real server binary, then proves the server is still in step and serving:
// on the same connection when the fault must not cost the client its
// connection, and on a new one in every case. A second table sends SIGTERM
// while the server waits in accept, in receive and in send.
#include "robustness_support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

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

void expect_error(int fd, std::string_view text)
{
    expect_reply(fd, 255, text);
}

void leave(int& fd)
{
    close(fd);
    fd = -1;
}

// Reads the header of a file reply; the announced size, or nullopt.
std::optional<std::uint64_t> file_header(int fd)
{
    const auto header = read_exact(fd, HEADER_SIZE);
    if (!header) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(header->data());
    EXPECT_EQ(bytes[4], 0) << "not a file reply";
    const std::uint32_t length = (std::uint32_t{bytes[0]} << 24U) | (std::uint32_t{bytes[1]} << 16U) |
                                 (std::uint32_t{bytes[2]} << 8U) | std::uint32_t{bytes[3]};
    return std::uint64_t{length} - 1;
}

void name_request(int fd, std::string_view name, std::string_view error)
{
    send_or_fail(fd, file_request(name));
    expect_error(fd, error);
}

const BadInput BAD_INPUTS[] = {
    {"LengthZero", [](const Context&, int& fd) { send_or_fail(fd, encode(0, 1, "")); }, After::CLOSES,
     "error: message too short"},
    {"Length301", [](const Context&, int& fd) { send_or_fail(fd, encode(301, 0, std::string(300, 'n'))); },
     After::CLOSES, "error: message too long"},
    {"LengthFFFFFFFF", [](const Context&, int& fd) { send_or_fail(fd, encode(0xFFFFFFFFU, 0, "notes.txt")); },
     After::CLOSES, "error: message too long"},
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
    {"NameParentSecret", [](const Context&, int& fd) { name_request(fd, "../secret.txt", INACCESSIBLE); },
     After::KEEPS, "serve_file(../secret.txt)"},
    {"NameAbsoluteSecret",
     [](const Context& context, int& fd) {
         name_request(fd, context.fixture.root + "/secret.txt", INACCESSIBLE);
     },
     After::KEEPS, nullptr},
    {"NameDotDot", [](const Context&, int& fd) { name_request(fd, "..", INACCESSIBLE); }, After::KEEPS,
     nullptr},
    {"NameDot", [](const Context&, int& fd) { name_request(fd, ".", INACCESSIBLE); }, After::KEEPS, nullptr},
    {"NameInSubdirectory", [](const Context&, int& fd) { name_request(fd, "sub/inner.txt", INACCESSIBLE); },
     After::KEEPS, nullptr},
    {"NameCutByZeroBeforeParent",
     [](const Context&, int& fd) {
         send_or_fail(fd, file_request(std::string("notes.txt\0../secret.txt", 23)));
         expect_reply(fd, 0, NOTES);
     },
     After::KEEPS, "serve_file(notes.txt)"},
    {"NameCutByZeroToEmpty",
     [](const Context&, int& fd) { name_request(fd, std::string("\0notes.txt", 10), INACCESSIBLE); },
     After::KEEPS, "serve_file()"},
    {"Fifo", [](const Context&, int& fd) { name_request(fd, "fifo", INACCESSIBLE); }, After::KEEPS, nullptr},
    {"Directory", [](const Context&, int& fd) { name_request(fd, "sub", INACCESSIBLE); }, After::KEEPS,
     nullptr},
    {"SymlinkToCharacterDevice", [](const Context&, int& fd) { name_request(fd, "zero", INACCESSIBLE); },
     After::KEEPS, nullptr},
    {"DanglingSymlink", [](const Context&, int& fd) { name_request(fd, "dangling", INACCESSIBLE); },
     After::KEEPS, nullptr},
    {"SparseLargestServable",
     // Only the header is checked; the client then resets rather than read 4 GiB.
     [](const Context&, int& fd) {
         send_or_fail(fd, file_request("just-fits.bin"));
         EXPECT_EQ(file_header(fd), LARGEST_SERVABLE);
         EXPECT_EQ(drain(fd, 1 << 20U, true), 1U << 20U);
         close_with_reset(fd);
         fd = -1;
     },
     After::GONE, "info: serve_file: file size is 4294967294"},
    {"SparseSize2To32Minus1", [](const Context&, int& fd) { name_request(fd, "size-2^32-1.bin", TOO_LARGE); },
     After::KEEPS, nullptr},
    {"SparseSize2To32", [](const Context&, int& fd) { name_request(fd, "size-2^32.bin", TOO_LARGE); },
     After::KEEPS, nullptr},
    {"SparseSize2To32Plus5", [](const Context&, int& fd) { name_request(fd, "size-2^32+5.bin", TOO_LARGE); },
     After::KEEPS, nullptr},
    {"FileGrowsWhileSent",
     // The server is blocked sending when the file grows; the reply must stop
     // at the size its header announced.
     [](const Context& context, int& fd) {
         send_or_fail(fd, file_request("large.bin"));
         EXPECT_EQ(file_header(fd), LARGE_FILE);
         ASSERT_TRUE(wait_for_syscall(context.server.pid, {SYS_sendto}));
         {
             std::ofstream grow(context.fixture.dir + "/large.bin", std::ios::binary | std::ios::app);
             grow << std::string(1 << 20U, 'G');
         }
         EXPECT_EQ(drain(fd, LARGE_FILE, true), LARGE_FILE);
     },
     After::KEEPS, "info: serve_file: file size is 67108864"},
    {"FileShrinksWhileSent",
     [](const Context& context, int& fd) {
         send_or_fail(fd, file_request("large.bin"));
         EXPECT_EQ(file_header(fd), LARGE_FILE);
         ASSERT_TRUE(wait_for_syscall(context.server.pid, {SYS_sendto}));
         EXPECT_EQ(truncate((context.fixture.dir + "/large.bin").c_str(), 0), 0);
         EXPECT_LT(drain(fd, LARGE_FILE), LARGE_FILE) << "the reply did not end early";
     },
     After::CLOSES, "error: serve_file: file ended "},
    {"ClientClosesBeforeReading",
     // An orderly close, not a reset: the server has seen the end of the stream
     // when the reset for its data comes back, so its next send fails with EPIPE,
     // which raises SIGPIPE in a server that does not ignore it.
     [](const Context&, int& fd) {
         send_or_fail(fd, file_request("large.bin"));
         leave(fd);
     },
     After::GONE, "error: send()=32"},
    {"ClientResetsMidDownload",
     [](const Context& context, int& fd) {
         send_or_fail(fd, file_request("large.bin"));
         EXPECT_EQ(file_header(fd), LARGE_FILE);
         EXPECT_EQ(drain(fd, 1 << 20U, true), 1U << 20U);
         ASSERT_TRUE(wait_for_syscall(context.server.pid, {SYS_sendto}));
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

// A server of its own for every row, serving the fault fixture.
template <typename Row> class FaultServerTest : public testing::TestWithParam<Row>
{
  protected:
    void SetUp() override
    {
        fixture = make_fault_fixture();
        server = start_serving(fixture);
        ASSERT_GT(server.pid, 0) << "the server did not start";
    }
    void TearDown() override
    {
        stop_server(server);
        remove_tree(server.logs);
        remove_fault_fixture(fixture);
    }
    FaultFixture fixture;
    Server server;
};

using BadInputTest = FaultServerTest<BadInput>;

TEST_P(BadInputTest, ServerStaysInStepAndServing)
{
    const BadInput& row = GetParam();
    int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    row.provoke({fixture, server}, fd);

    switch (row.after) {
    case After::KEEPS:
        send_or_fail(fd, file_request("notes.txt"));
        EXPECT_TRUE(expect_reply(fd, 0, NOTES)) << "the same connection is out of step";
        break;
    case After::CLOSES:
        EXPECT_TRUE(connection_ended(fd)) << "the server kept a connection it must close";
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

INSTANTIATE_TEST_SUITE_P(Rows, BadInputTest, testing::ValuesIn(BAD_INPUTS),
                         [](const testing::TestParamInfo<BadInput>& info) {
                             return std::string(info.param.name);
                         });

// SIGTERM where the server blocks: each row brings the server into one blocking
// call; it must then end with status 0 at once and release its sockets.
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
    {"InAccept", [](const Server&, int&) {}, {SYS_accept, SYS_accept4}},
    {"InReceive",
     [](const Server& server, int& fd) {
         fd = connect_to(server.port);
         send_or_fail(fd, std::string("\0\0", 2));
     },
     {SYS_recvfrom}},
    {"InSend",
     [](const Server& server, int& fd) {
         fd = connect_to(server.port);
         send_or_fail(fd, file_request("large.bin"));
     },
     {SYS_sendto}},
};

using TerminateTest = FaultServerTest<TerminateCase>;

TEST_P(TerminateTest, EndsAtOnceWithStatusZero)
{
    const TerminateCase& row = GetParam();
    int fd = -1;
    row.prepare(server, fd);
    ASSERT_TRUE(wait_for_syscall(server.pid, row.syscalls)) << "the server never blocked where expected";

    ASSERT_EQ(kill(server.pid, SIGTERM), 0);
    EXPECT_TRUE(wait_exit(server)) << "the server did not end after SIGTERM";
    EXPECT_FALSE(is_listening(server.port));
    if (fd >= 0) {
        // Whatever was in flight, the stream then ends.
        drain(fd, LARGE_FILE + HEADER_SIZE);
        EXPECT_TRUE(connection_ended(fd));
        close(fd);
    }
    ended_cleanly(server);
}

INSTANTIATE_TEST_SUITE_P(Rows, TerminateTest, testing::ValuesIn(TERMINATE_CASES),
                         [](const testing::TestParamInfo<TerminateCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
