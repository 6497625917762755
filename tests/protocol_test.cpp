// The transfer primitives that never wait, and a connection's reading of
// requests and sending of replies, exercised in-process over a socket pair.
#include "loop.h"
#include "protocol.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

std::string bytes_0_to(std::size_t count)
{
    std::string bytes(count, '\0');
    std::iota(bytes.begin(), bytes.end(), '\0');
    return bytes;
}

void wait_ready(int fd, short events)
{
    pollfd ready{fd, events, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
}

// A connection on the code's end of `pair`, sending `reply` as if a request
// had asked for it.
Connection replying(const test::SocketPair& pair, Reply reply)
{
    Connection connection;
    start_connection(connection, pair.server, "", now_ms());
    begin_reply(connection, std::move(reply), now_ms());
    return connection;
}

TEST(Wire, LengthFieldIsBigEndian)
{
    const struct {
        std::uint32_t value;
        LengthField field;
    } cases[] = {
        {0, {0, 0, 0, 0}},
        {1, {0, 0, 0, 1}},
        {0x15, {0, 0, 0, 0x15}},
        {300, {0, 0, 1, 0x2c}},
        {10001, {0, 0, 0x27, 0x11}},
        {0x01020304, {1, 2, 3, 4}},
        {0xffffffff, {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_length(c.value), c.field) << c.value;
        EXPECT_EQ(decode_length(c.field), c.value) << c.value;
    }
}

TEST(ReceiveAvailable, AssemblesBytesThatArriveOneAtATime)
{
    test::SocketPair pair;
    const std::string sent = test::encode(1, "");
    std::thread writer([&] {
        for (const char byte : sent) {
            ASSERT_EQ(send(pair.peer, &byte, 1, 0), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string received(sent.size(), '\0');
    std::size_t have = 0;
    Io io = Io::WAIT;
    for (int rounds = 0; io == Io::WAIT && rounds < 100; ++rounds) {
        wait_ready(pair.server, POLLIN);
        io = receive_available(pair.server, reinterpret_cast<std::uint8_t*>(received.data()), received.size(),
                               have);
    }
    writer.join();
    EXPECT_EQ(io, Io::DONE);
    EXPECT_EQ(received, sent);
}

TEST(ReceiveAvailable, PeerClosingHalfwayIsReportedAsWarning)
{
    test::SocketPair pair;
    // Two bytes of a four-byte field arrive, then the end of the stream.
    ASSERT_TRUE(test::send_all(pair.peer, std::string("\0\x12", 2)));
    pair.close_peer();
    std::uint8_t buffer[4] = {'-', '-', '-', '-'};
    std::size_t have = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(receive_available(pair.server, buffer, sizeof(buffer), have), Io::FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning: recv()=0\n");
    EXPECT_EQ(have, 2U) << "the bytes that came are kept";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), std::string("\0\x12--", 4));
}

TEST(TransferPrimitives, FailuresReportTheSystemErrorCode)
{
    std::uint8_t buffer[4] = {};
    std::size_t done = 0;
    SendProgress progress;
    testing::internal::CaptureStdout();
    EXPECT_EQ(receive_available(-1, buffer, sizeof(buffer), done), Io::FAILED);
    EXPECT_EQ(send_available(-1, buffer, sizeof(buffer), done, progress, now_ms()), Io::FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: recv()=9\nerror: send()=9\n");
}

TEST(TransferPrimitives, CompleteCountSucceedsWithoutTouchingTheSocket)
{
    // An invalid descriptor would make any system call fail.
    std::size_t done = 0;
    SendProgress progress;
    testing::internal::CaptureStdout();
    EXPECT_EQ(receive_available(-1, nullptr, 0, done), Io::DONE);
    EXPECT_EQ(send_available(-1, nullptr, 0, done, progress, now_ms()), Io::DONE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SendAvailable, VanishedPeerFailsTheSendWithEpipe)
{
    std::signal(SIGPIPE, SIG_IGN); // as the server does at startup
    test::SocketPair pair;
    pair.close_peer();
    std::size_t done = 0;
    SendProgress progress;
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        send_available(pair.server, reinterpret_cast<const std::uint8_t*>("x"), 1, done, progress, now_ms()),
        Io::FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: send()=32\n");
}

TEST(SendAvailable, DeliversLargeBuffersCompletelyAndMovesTheProgress)
{
    test::SocketPair pair;
    std::string data(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::optional<std::string> received;
    std::thread reader([&] { received = test::read_exact(pair.peer, data.size()); });
    std::size_t done = 0;
    SendProgress progress;
    Io io = Io::WAIT;
    for (int rounds = 0; io == Io::WAIT && rounds < 10000; ++rounds) {
        wait_ready(pair.server, POLLOUT);
        io = send_available(pair.server, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                            done, progress, 1234);
    }
    reader.join();
    EXPECT_EQ(io, Io::DONE);
    EXPECT_EQ(progress.handed, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(progress.last_progress_ms, 1234);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, data);
}

// A reply waits as long as the peer keeps taking bytes, however long the whole
// reply takes, and is given up on with EAGAIN once the peer has taken nothing
// for the idle limit, counted from the start of the wait when the buffers were
// already full.
TEST(ReplySend, WaitsWhileThePeerTakesBytesAndNoLonger)
{
    using namespace std::chrono_literals;
    test::SocketPair pair;
    const Serving serving{{1000, 0}};
    // Fill the buffers, so that the reply must wait from its first byte.
    const std::string filler(64 * 1024, 'f');
    std::size_t queued = 0;
    for (ssize_t sent = 0; (sent = send(pair.server, filler.data(), filler.size(), MSG_DONTWAIT)) > 0;) {
        queued += static_cast<std::size_t>(sent);
    }

    // A peer that takes 16 KiB every 100 ms: 1 MiB more takes some 6 s.
    const std::string data(1024 * 1024, 'd');
    std::atomic<bool> reading{true};
    std::size_t taken = 0;
    const std::size_t reply_size = HEADER_SIZE + data.size();
    std::thread reader([&] {
        std::vector<char> buffer(16 * 1024);
        while (reading && taken < queued + reply_size) {
            std::this_thread::sleep_for(100ms);
            const ssize_t got = recv(pair.peer, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                break;
            }
            taken += static_cast<std::size_t>(got);
        }
    });
    Connection connection = replying(pair, memory_reply(Type::FILE, {data}));
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    serve_alone(connection, serving);
    const auto took = std::chrono::steady_clock::now() - started;
    // Whether the connection then ended by the end of the stream or the idle
    // wait for a next request, the reply was never cut.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("send()"), std::string::npos);
    reading = false;
    reader.join();
    EXPECT_FALSE(connection.given_up);
    EXPECT_GT(took, 2s) << "the reply outlasted the limit only if it took longer";

    // Full again, and nobody reads: given up after the limit, not before.
    test::SocketPair stalled;
    while (send(stalled.server, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    connection = replying(stalled, error_reply("x"));
    testing::internal::CaptureStdout();
    const auto waited_from = std::chrono::steady_clock::now();
    serve_alone(connection, serving);
    const auto waited = std::chrono::steady_clock::now() - waited_from;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: send()=11\n");
    EXPECT_TRUE(connection.given_up);
    EXPECT_GE(waited, 990ms); // the limit, counted in whole milliseconds
    EXPECT_LT(waited, 2s);
}

TEST(ErrorReply, FramesTheTextAsAnErrorMessage)
{
    for (const std::string_view text : {"file is inaccessible", "unable to enumerate files", ""}) {
        test::SocketPair pair;
        Connection connection = replying(pair, error_reply(text));
        advance(connection, Serving{}, now_ms());
        EXPECT_EQ(connection.phase, Phase::READING_REQUEST)
            << "the reply went out and the next request is awaited";
        const auto expected = test::encode(255, text);
        EXPECT_EQ(test::read_exact(pair.peer, expected.size()), expected);
    }
    const std::string header = test::encode(255, "unable to enumerate files").substr(0, 4);
    EXPECT_EQ(header, std::string("\0\0\0\x1a", 4));
}

TEST(HexDump, LaysOutSixteenBytesALineWithoutTrailingNewline)
{
    const std::string line16 = "000102030405060708090a0b0c0d0e0f";
    const struct {
        std::string bytes;
        std::string dump;
    } cases[] = {
        {"", ""},
        {"\x0a", "0a"},
        {"\xff\x10\x01", "ff1001"},
        {bytes_0_to(16), line16},
        {bytes_0_to(20), line16 + "\n10111213"},
        {bytes_0_to(32), line16 + "\n101112131415161718191a1b1c1d1e1f"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        hex_dump(out, reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(out.str(), c.dump) << c.bytes.size() << " bytes";
    }
}

TEST(HexDump, LeavesTheStreamWritingDecimal)
{
    std::ostringstream out;
    const std::uint8_t byte = 0xab;
    hex_dump(out, &byte, 1);
    out << ' ' << 255 << ' ' << 7;
    EXPECT_EQ(out.str(), "ab 255 7");
}

// Sends `bytes` from the peer, then runs the connection until it waits for
// more; returns its protocol log. `connection` is left as it is then.
std::string run_requests(const test::SocketPair& pair, Connection& connection, std::string_view bytes)
{
    start_connection(connection, pair.server, "", now_ms());
    EXPECT_TRUE(test::send_all(pair.peer, bytes));
    return test::capture_log([&] { advance(connection, Serving{}, now_ms()); });
}

TEST(UnexpectedMessage, WithoutPayloadOnlyLogsAndKeepsTheStreamInStep)
{
    test::SocketPair pair;
    Connection connection;
    const std::string log = run_requests(pair, connection, test::encode(7, "") + std::string(2, '\0'));
    EXPECT_EQ(connection.phase, Phase::READING_REQUEST);
    EXPECT_EQ(log, "warning: unexpected message (length=1, type=7)\n");
    EXPECT_EQ(connection.have, 2U) << "the next message's first bytes are read as such";
}

TEST(UnexpectedMessage, LargestPayloadIsReadAndDumpedInNineteenLines)
{
    test::SocketPair pair;
    Connection connection;
    const std::string log =
        run_requests(pair, connection, test::encode(255, bytes_0_to(299)) + std::string(1, '\0'));
    EXPECT_EQ(connection.phase, Phase::READING_REQUEST);
    const std::string warning = "warning: unexpected message (length=300, type=255)\n";
    ASSERT_EQ(log.substr(0, warning.size()), warning);
    std::istringstream lines(log.substr(warning.size()));
    std::vector<std::string> dump;
    for (std::string line; std::getline(lines, line);) {
        dump.push_back(line);
    }
    ASSERT_EQ(dump.size(), 19U);
    for (std::size_t i = 0; i < 18; ++i) {
        EXPECT_EQ(dump[i].size(), 32U) << i;
    }
    EXPECT_EQ(dump[18], "202122232425262728292a"); // bytes 288..298
    EXPECT_EQ(dump[0], "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(connection.have, 1U);
}

TEST(UnexpectedMessage, PayloadCutShortClosesTheConnection)
{
    test::SocketPair pair;
    Connection connection;
    start_connection(connection, pair.server, "", now_ms());
    ASSERT_TRUE(test::send_all(pair.peer, test::encode(10, 2, "abc")));
    pair.close_peer();
    testing::internal::CaptureStdout();
    const std::string log = test::capture_log([&] { advance(connection, Serving{}, now_ms()); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning: recv()=0\n");
    EXPECT_EQ(connection.phase, Phase::CLOSED);
    EXPECT_EQ(log, "warning: unexpected message (length=10, type=2)\n"
                   "error: process_unexpected_message: unable to receive body\n");
}

// An unexpected message gets no reply and is no activity: the wait for the
// next request still counts from the last answered one (here, the start), so a
// client sending nothing else cannot hold its connection past the idle limit.
TEST(UnexpectedMessage, DoesNotRestartTheIdleClock)
{
    test::SocketPair pair;
    Connection connection;
    const Serving serving{{1000, 0}};
    start_connection(connection, pair.server, "", 5000);
    ASSERT_TRUE(test::send_all(pair.peer, test::encode(7, "x")));
    test::capture_log([&] { advance(connection, serving, 5900); });
    EXPECT_EQ(connection.phase, Phase::READING_REQUEST);
    EXPECT_EQ(next_deadline(connection, serving).at, 6000);
    EXPECT_EQ(next_deadline(connection, serving).why, Due::IDLE);
    testing::internal::CaptureStdout();
    on_deadline(connection, serving, 6000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: recv()=11\n");
    EXPECT_EQ(connection.phase, Phase::CLOSED);

    // An answered request does restart it.
    test::SocketPair answered;
    start_connection(connection, answered.server, "", 5000);
    ASSERT_TRUE(test::send_all(answered.peer, test::encode(0, "")));
    test::capture_log([&] { advance(connection, serving, 5900); });
    EXPECT_EQ(connection.phase, Phase::READING_REQUEST);
    EXPECT_EQ(next_deadline(connection, serving).at, 6900);
}

// The request time-out runs from a request's first byte; the idle limit from
// its last byte so far. Whichever comes first ends it, as a receive failing
// with ETIMEDOUT or EAGAIN.
TEST(RequestDeadline, EachWaitIsBoundByTheEarlierOfItsTwoLimits)
{
    const Serving serving{{1000, 1500}};
    const struct {
        long long second_byte_at; // 0: none
        long long deadline;
        Due why;
        const char* report;
    } cases[] = {
        {0, 1000, Due::IDLE, "error: recv()=11\n"},       // idle after the first byte
        {800, 1500, Due::REQUEST, "error: recv()=110\n"}, // the request's own time
    };
    for (const auto& c : cases) {
        test::SocketPair pair;
        Connection connection;
        start_connection(connection, pair.server, "", 0);
        ASSERT_TRUE(test::send_all(pair.peer, std::string(1, '\0')));
        advance(connection, serving, 0);
        if (c.second_byte_at != 0) {
            ASSERT_TRUE(test::send_all(pair.peer, std::string(1, '\0')));
            advance(connection, serving, c.second_byte_at);
        }
        EXPECT_EQ(next_deadline(connection, serving).at, c.deadline);
        EXPECT_EQ(next_deadline(connection, serving).why, c.why);
        on_deadline(connection, serving, c.deadline - 1);
        EXPECT_EQ(connection.phase, Phase::READING_REQUEST);
        testing::internal::CaptureStdout();
        on_deadline(connection, serving, c.deadline);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.report);
        EXPECT_EQ(connection.phase, Phase::CLOSED);
    }
}

} // namespace
