// The server on an IPv6 address and the client reaching it: the listening
// line, every line that names a peer (the transfer log's included) written
// with the address in brackets, and the client's -H taking the bare address.
#include "client_support.h"
#include "server_fixture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

struct Ipv6Test : test::ServedServerTest {
    std::uint16_t port = test::free_port();

    void start_on(const std::string& host)
    {
        test::ServerOptions options;
        options.env = {{"HOST", host}, {"PORT", std::to_string(port)}, {"TRANSFER_LOG", "1"}};
        options.set_endpoint = false;
        start(options);
        ASSERT_TRUE(test::wait_for_stderr(server, "info: listening on")) << test::exit_report(server);
    }
};

// A connection to [::1]:port, and the address the server sees for it.
int connect_ipv6(std::uint16_t port, std::string& peer)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    sockaddr_in6 local{};
    socklen_t size = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    peer = "[::1]:" + std::to_string(ntohs(local.sin6_port));
    return fd;
}

TEST_F(Ipv6Test, ServesOnLoopbackAndNamesPeersInBrackets)
{
    test::write_file(dir + "/a.txt", "abc");
    start_on("::1");
    EXPECT_EQ(test::server_stderr(server), "info: listening on [::1]:" + std::to_string(port) + "\n");

    std::string peer;
    const int fd = connect_ipv6(port, peer);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    EXPECT_TRUE(test::expect_list(fd, {"a.txt"}));
    EXPECT_TRUE(test::wait_for_stderr(server, "transfer peer=" + peer + " request=list"))
        << test::server_stderr(server);
    EXPECT_NE(test::server_stderr(server).find("info: start serving " + peer + "\n"), std::string::npos);
    // Nothing listens on IPv4 for it.
    EXPECT_LT(test::connect_to(port), 0);
}

TEST_F(Ipv6Test, ClientReachesAnIpv6Server)
{
    test::write_file(dir + "/a.txt", "abc");
    start_on("::1");
    const std::string out = test::make_temp_dir();
    const test::ClientRun got =
        test::run_client({"-H", "::1", "-p", std::to_string(port), "get", "a.txt"}, out);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(test::read_file(out + "/a.txt"), "abc");
    // A failure names the server as [address]:port.
    stop_server(server);
    const test::ClientRun refused = test::run_client({"-H", "::1", "-p", std::to_string(port), "list"}, out);
    EXPECT_NE(refused.err.find("cannot connect to [::1]:" + std::to_string(port) + ": "), std::string::npos)
        << refused.err;
    test::remove_tree(out);
}

} // namespace
