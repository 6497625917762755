// A test fixture for black-box tests: a temporary tree whose subdirectory
// `served` the built server serves, the client connections a test opens, and
// clean-up of all of it, the server process included.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

namespace test
{

struct ServedServerTest : testing::Test {
    std::string root = make_temp_dir(); // holds the served directory and files outside it
    std::string dir = root + "/served";
    Server server;
    std::vector<int> sockets;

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

    // Closes with a reset, as a client that crashed would.
    void reset(int fd)
    {
        close_with_reset(fd);
        sockets.erase(std::find(sockets.begin(), sockets.end(), fd));
    }
};

} // namespace test
