// A test fixture for black-box tests: a temporary tree whose subdirectory
// `served` the built server serves, the client connections a test opens, and
// clean-up of all of it, the server process included.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test
{

struct ServedServerTest : testing::Test {
    std::string root = make_temp_dir(); // holds the served directory and files outside it
    std::string dir = root + "/served";
    Server server;
    std::vector<int> sockets;
    unsigned connections = 1; // CONNECTIONS the server is started with; 1 leaves it unset

    void SetUp() override
    {
        std::filesystem::create_directory(dir);
    }

    void TearDown() override
    {
        for (const int fd : sockets) {
            close(fd);
        }
        stop_server(server);
        remove_tree(server.logs);
        remove_tree(root);
    }

    void start(ServerOptions options = {})
    {
        options.directory = dir;
        if (connections != 1) {
            options.env.emplace_back("CONNECTIONS", std::to_string(connections));
        }
        server = start_server(options);
        ASSERT_GT(server.pid, 0) << "server ended at startup: " << server_stderr(server);
    }

    int connect()
    {
        const int fd = connect_to(server.port);
        EXPECT_GE(fd, 0);
        sockets.push_back(fd);
        return fd;
    }

    void disconnect(int fd)
    {
        close(fd);
        sockets.erase(std::find(sockets.begin(), sockets.end(), fd));
    }

    // `lines` as the server logs them for the connection `fd`: with
    // CONNECTIONS above 1, each begins with the client's address.
    std::string as_logged(int fd, std::string_view lines) const
    {
        if (connections == 1) {
            return std::string(lines);
        }
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        const std::string prefix = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " ";
        std::string logged;
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = std::min(lines.find('\n', at), lines.size() - 1) + 1;
            logged += prefix;
            logged += lines.substr(at, end - at);
            at = end;
        }
        return logged;
    }

    // Closes with a reset, as a client that crashed would.
    void reset(int fd)
    {
        close_with_reset(fd);
        sockets.erase(std::find(sockets.begin(), sockets.end(), fd));
    }
};

// The same fixture for a test of a connection's behaviour that runs once for
// each CONNECTIONS value it is instantiated with (CONNECTIONS_VALUES): served
// alone, and by a process that serves several at once.
struct ConnectionsTest : ServedServerTest, testing::WithParamInterface<unsigned> {
    void SetUp() override
    {
        connections = GetParam();
        ServedServerTest::SetUp();
    }
};

inline const auto CONNECTIONS_VALUES = testing::Values(1U, 4U);

inline std::string connections_name(const testing::TestParamInfo<unsigned>& info)
{
    return "Connections" + std::to_string(info.param);
}

} // namespace test
