// A reply leaves as soon as its last byte is handed to the system. Replies are
// written in parts, and a connection that holds the last parts back until the
// client acknowledges the first makes every request on a kept connection wait
// for the client's delayed acknowledgement. Shown here without a clock: once
// the server waits for the next request, its end of the connection must hold
// no byte it has not transmitted.
#include "protocol.h"
#include "server_fixture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

std::uint16_t local_port(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// The kernel's TCP state of the loopback connection whose local end is
// `local` and remote end `remote`, read through its socket diagnostics. This
// reaches the server's end of a connection from outside the server.
std::optional<tcp_info> connection_info(std::uint16_t local, std::uint16_t remote)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::nullopt;
    }
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_ext = 1U << (INET_DIAG_INFO - 1);
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(local);
    message.request.id.idiag_dport = htons(remote);
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char reply[16384];
    ssize_t got = -1;
    if (send(fd, &message, sizeof(message), 0) == static_cast<ssize_t>(sizeof(message))) {
        got = recv(fd, reply, sizeof(reply), 0);
    }
    close(fd);
    auto left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); got > 0 && NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
            break;
        }
        auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
        auto attributes_left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*diag)));
        for (auto* attribute = reinterpret_cast<rtattr*>(diag + 1); RTA_OK(attribute, attributes_left);
             attribute = RTA_NEXT(attribute, attributes_left)) {
            if (attribute->rta_type == INET_DIAG_INFO) {
                tcp_info info{};
                std::memcpy(&info, RTA_DATA(attribute),
                            std::min<std::size_t>(sizeof(info), RTA_PAYLOAD(attribute)));
                return info;
            }
        }
    }
    return std::nullopt;
}

// Waits (at most 5 s) until the process's one thread sleeps waiting for its
// connections to be ready: /proc shows the system call a blocked thread is in.
bool wait_until_receiving(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string receive = std::to_string(SYS_epoll_pwait) + " ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        if (line.rfind(receive, 0) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

using ReplyPushServer = test::ServedServerTest;

TEST_F(ReplyPushServer, EveryReplyLeavesBeforeTheServerWaitsForTheNextRequest)
{
    const std::string contents(3000, 'x');
    test::write_file(dir + "/a.txt", contents);
    test::write_file(dir + "/b.txt", "b");
    start();
    const int fd = connect();

    const struct {
        const char* what;
        std::string request;
        std::uint8_t reply_type;
        std::size_t reply_size; // length field, type byte and payload
    } cases[] = {
        {"list", test::list_request(), 1, 5 + 2 * (1 + 5)},
        {"file", test::file_request("a.txt"), 0, 5 + contents.size()},
        {"error", test::file_request("missing"), 255, 5 + 20},
    };
    // A client acknowledges the first replies on a connection at once and only
    // later starts delaying its acknowledgements; repeating the requests makes
    // sure they are served in that later state too.
    for (int round = 0; round < 10; ++round) {
        for (const auto& c : cases) {
            ASSERT_TRUE(test::send_all(fd, c.request));
            // The length field leaves at once in any case; once it is here, the
            // next wait the server sleeps in is for the next request.
            const auto field = test::read_exact(fd, 4);
            ASSERT_TRUE(field) << c.what;
            ASSERT_TRUE(wait_until_receiving(server.pid)) << c.what;
            const auto info = connection_info(server.port, local_port(fd));
            ASSERT_TRUE(info) << "no socket diagnostics for the server's connection";
            EXPECT_EQ(info->tcpi_notsent_bytes, 0U) << c.what << " reply held back in round " << round;
            const auto rest = test::read_exact(fd, c.reply_size - 4);
            ASSERT_TRUE(rest) << c.what;
            EXPECT_EQ(static_cast<std::uint8_t>((*rest)[0]), c.reply_type) << c.what;
        }
    }
}

// The segments the kernel has received on the connection `fd` so far, pure
// acknowledgements included.
std::uint32_t segments_in(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof(info);
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size);
    return info.tcpi_segs_in;
}

// Waits (at most 5 s) until the server's end of the connection `fd` has
// received `count` bytes.
bool wait_until_received(std::uint16_t server_port, int fd, std::uint64_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto info = connection_info(server_port, local_port(fd));
        if (info && info->tcpi_bytes_received >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Requests written back to back are answered in full segments, not a pushed
// segment or two per reply; and once none is left, the last reply has not
// been held back with the others. The requests name a file that is not there:
// their replies come from memory, so that nothing but pushes splits them.
TEST_F(ReplyPushServer, RepliesToWaitingRequestsShareSegmentsAndTheLastLeavesAtOnce)
{
    start();
    const std::string request = test::file_request("missing");
    const std::string reply = test::encode(255, "file is inaccessible");
    constexpr int REQUESTS = 200;

    // After the requests, nothing more, or the first bytes of one more that
    // never comes in full: the server then waits for the rest of it.
    for (const std::size_t trailing : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE("followed by " + std::to_string(trailing) + " bytes of another request");
        const int fd = connect();
        std::string requests;
        for (int i = 0; i < REQUESTS; ++i) {
            requests += request;
        }
        requests += request.substr(0, trailing);
        const std::uint32_t before = segments_in(fd);
        ASSERT_TRUE(test::send_all(fd, requests));
        // The replies are left unread until the server sleeps with every byte
        // in: it has then answered every request, and no reply may still be
        // held back.
        ASSERT_TRUE(wait_until_received(server.port, fd, requests.size()));
        ASSERT_TRUE(wait_until_receiving(server.pid));
        const auto info = connection_info(server.port, local_port(fd));
        ASSERT_TRUE(info) << "no socket diagnostics for the server's connection";
        EXPECT_EQ(info->tcpi_notsent_bytes, 0U) << "the last replies are held back";
        for (int i = 0; i < REQUESTS; ++i) {
            ASSERT_EQ(test::read_exact(fd, reply.size()), reply) << "reply " << i;
        }
        // Pushed one by one, the replies take dozens of segments; together
        // they fit in a few (the acknowledgements of the requests counted).
        EXPECT_LT(segments_in(fd) - before, static_cast<std::uint32_t>(REQUESTS / 10));
        disconnect(fd);
    }
}

// Sends the error reply `text` on `socket` as a connection answering a request
// does; true when it all went out and the next request is awaited.
bool send_error(int socket, std::string_view text)
{
    Connection connection;
    start_connection(connection, socket, "", now_ms());
    begin_reply(connection, error_reply(text), now_ms());
    advance(connection, Serving{}, now_ms());
    return connection.phase == Phase::READING_REQUEST;
}

// The push is best effort: where there is nothing to push it must neither
// disturb the reply nor say anything.
TEST(ReplyPush, WithoutTcpTheReplyIsIntactAndNothingIsPrinted)
{
    const test::SocketPair pair;
    test::LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(send_error(pair.server, "file is inaccessible"));
    EXPECT_FALSE(has_unread_bytes(pair.server));
    hold_replies(pair.server);
    end_reply(pair.server, true);
    hold_replies(-1);
    end_reply(-1, true);
    EXPECT_FALSE(has_unread_bytes(-1));
    std::size_t done = 0;
    SendProgress progress;
    EXPECT_EQ(
        send_available(pair.server, reinterpret_cast<const std::uint8_t*>("next"), 4, done, progress, 0),
        Io::DONE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(test::read_exact(pair.peer, 25 + 4), test::encode(255, "file is inaccessible") + "next");
}

// Only the end of a reply is pushed: afterwards small sends are coalesced again,
// so a file's 4096-byte chunks still leave in full-size segments.
TEST(ReplyPush, LeavesTheConnectionCoalescingSmallSends)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const int client = test::connect_to(local_port(listener));
    ASSERT_GE(client, 0);
    const int connection = accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);

    ASSERT_TRUE(send_error(connection, "unable to enumerate files"));
    int nodelay = -1;
    socklen_t size = sizeof(nodelay);
    ASSERT_EQ(getsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_EQ(nodelay, 0);
    EXPECT_EQ(test::read_exact(client, 30), test::encode(255, "unable to enumerate files"));
    close(connection);
    close(client);
    close(listener);
}

} // namespace
