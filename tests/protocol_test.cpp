// The transfer primitives, error replies, unexpected messages and the hex dump,
// exercised in-process over a socket pair.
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

TEST(ReceiveSome, AssemblesBytesThatArriveOneAtATime)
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
    EXPECT_TRUE(receive_some(pair.server, received.data(), received.size()));
    writer.join();
    EXPECT_EQ(received, sent);
}

TEST(ReceiveSome, PeerClosingHalfwayIsReportedAsWarning)
{
    test::SocketPair pair;
    // Two bytes of a four-byte field arrive, then the end of the stream.
    ASSERT_TRUE(test::send_all(pair.peer, std::string("\0\x12", 2)));
    pair.close_peer();
    char buffer[4] = {'-', '-', '-', '-'};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(receive_some(pair.server, buffer, sizeof(buffer)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning: recv()=0\n");
    EXPECT_EQ(std::string(buffer, 4), std::string("\0\x12--", 4)) << "the bytes that came are kept";
}

TEST(TransferPrimitives, FailuresReportTheSystemErrorCode)
{
    char buffer[4] = {};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(receive_some(-1, buffer, sizeof(buffer)));
    EXPECT_FALSE(send_some(-1, buffer, sizeof(buffer)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: recv()=9\nerror: send()=9\n");
}

TEST(TransferPrimitives, ZeroCountSucceedsWithoutTouchingTheSocket)
{
    // An invalid descriptor would make any system call fail.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(receive_some(-1, nullptr, 0));
    EXPECT_TRUE(send_some(-1, nullptr, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SendSome, VanishedPeerFailsTheSendWithEpipe)
{
    std::signal(SIGPIPE, SIG_IGN); // as the server does at startup
    test::SocketPair pair;
    pair.close_peer();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(send_some(pair.server, "x", 1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: send()=32\n");
}

TEST(SendSome, DeliversLargeBuffersCompletely)
{
    test::SocketPair pair;
    std::string data(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::optional<std::string> received;
    std::thread reader([&] { received = test::read_exact(pair.peer, data.size()); });
    EXPECT_TRUE(send_some(pair.server, data.data(), data.size()));
    reader.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, data);
}

// A send waits as long as the peer keeps taking bytes, however long the whole
// send takes, and fails with EAGAIN once the peer has taken nothing for the
// connection's send time-out, counted from the start of the send when the
// buffers were already full.
TEST(SendSome, WaitsWhileThePeerTakesBytesAndNoLonger)
{
    using namespace std::chrono_literals;
    test::SocketPair pair;
    const timeval limit{1, 0};
    ASSERT_EQ(setsockopt(pair.server, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)), 0);
    // Fill the buffers, so that the next send must wait from its first byte.
    const std::string filler(64 * 1024, 'f');
    std::size_t queued = 0;
    for (ssize_t sent = 0; (sent = send(pair.server, filler.data(), filler.size(), MSG_DONTWAIT)) > 0;) {
        queued += static_cast<std::size_t>(sent);
    }

    // A peer that takes 16 KiB every 100 ms: 1 MiB more takes some 6 s.
    const std::string data(1024 * 1024, 'd');
    std::atomic<bool> reading{true};
    std::size_t taken = 0;
    std::thread reader([&] {
        std::vector<char> buffer(16 * 1024);
        while (reading && taken < queued + data.size()) {
            std::this_thread::sleep_for(100ms);
            const ssize_t got = recv(pair.peer, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                break;
            }
            taken += static_cast<std::size_t>(got);
        }
    });
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    const bool sent = send_some(pair.server, data.data(), data.size());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    reading = false;
    reader.join();
    EXPECT_TRUE(sent);
    EXPECT_GT(took, 2s) << "the send outlasted the limit only if it took longer";

    // Full again, and nobody reads: given up after the limit, not before.
    while (send(pair.server, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    testing::internal::CaptureStdout();
    const auto waited_from = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_some(pair.server, "x", 1));
    const auto waited = std::chrono::steady_clock::now() - waited_from;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: send()=11\n");
    EXPECT_GE(waited, 990ms); // the limit, counted in whole milliseconds
    EXPECT_LT(waited, 2s);
}

TEST(SendError, FramesTheTextAsAnErrorMessage)
{
    for (const std::string_view text : {"file is inaccessible", "unable to enumerate files", ""}) {
        test::SocketPair pair;
        EXPECT_TRUE(send_error(pair.server, text));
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

TEST(UnexpectedMessage, WithoutPayloadOnlyLogsAndKeepsTheStreamInStep)
{
    test::SocketPair pair;
    ASSERT_TRUE(test::send_all(pair.peer, "next"));
    bool kept = false;
    const std::string log =
        test::capture_log([&] { kept = process_unexpected_message(pair.server, 1, Type{7}); });
    EXPECT_TRUE(kept);
    EXPECT_EQ(log, "warning: unexpected message (length=1, type=7)\n");
    char next[4];
    ASSERT_TRUE(receive_some(pair.server, next, sizeof(next)));
    EXPECT_EQ(std::string(next, 4), "next");
}

TEST(UnexpectedMessage, LargestPayloadIsReadAndDumpedInNineteenLines)
{
    test::SocketPair pair;
    std::string payload(299, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i);
    }
    ASSERT_TRUE(test::send_all(pair.peer, payload + "tail"));
    bool kept = false;
    const std::string log =
        test::capture_log([&] { kept = process_unexpected_message(pair.server, 300, Type::ERROR); });
    EXPECT_TRUE(kept);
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
    char next[4];
    ASSERT_TRUE(receive_some(pair.server, next, sizeof(next)));
    EXPECT_EQ(std::string(next, 4), "tail");
}

TEST(UnexpectedMessage, PayloadCutShortClosesTheConnection)
{
    test::SocketPair pair;
    ASSERT_TRUE(test::send_all(pair.peer, "abc"));
    pair.close_peer();
    bool kept = true;
    testing::internal::CaptureStdout();
    const std::string log =
        test::capture_log([&] { kept = process_unexpected_message(pair.server, 10, Type{2}); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning: recv()=0\n");
    EXPECT_FALSE(kept);
    EXPECT_EQ(log, "warning: unexpected message (length=10, type=2)\n"
                   "error: process_unexpected_message: unable to receive body\n");
}

} // namespace
