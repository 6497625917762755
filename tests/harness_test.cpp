// The test harness's own promise: every process a test starts dies with the
// test process, however that ends.
#include "client_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The children of process `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    const std::string id = std::to_string(pid);
    std::ifstream list("/proc/" + id + "/task/" + id + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) {
        children.push_back(child);
    }
    return children;
}

// Whether process `pid` has ended: gone, or a zombie waiting for its new
// parent to reap it.
bool has_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const std::size_t state = line.rfind(')');
    return state == std::string::npos || line.substr(state + 2, 1) == "Z";
}

// A stand-in for a test process starts a server (start_server) and a client
// that waits for a reply from a listener that never answers (run_client),
// and is then killed with SIGKILL, as ctest's time-out or an operator's
// kill -9 ends a test: neither outlives it.
TEST(Harness, ServersAndClientsDieWithTheTestProcess)
{
    const std::string dir = test::make_temp_dir();
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string silent_port = std::to_string(ntohs(address.sin_port));

    const pid_t stand_in = fork();
    ASSERT_GE(stand_in, 0);
    if (stand_in == 0) {
        test::ServerOptions options;
        options.directory = dir;
        test::Server server = test::start_server(options);
        test::run_client({"-p", silent_port, "-t", "600", "list"}, dir);
        _exit(0);
    }
    // Both started: the server is listening by then, the client on its way.
    std::vector<pid_t> children;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (children.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        children = children_of(stand_in);
    }
    kill(stand_in, SIGKILL);
    int status = 0;
    waitpid(stand_in, &status, 0);
    EXPECT_EQ(children.size(), 2U) << "the stand-in did not start a server and a client";
    for (const pid_t child : children) {
        const auto given = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!has_ended(child) && std::chrono::steady_clock::now() < given) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(has_ended(child)) << "process " << child << " outlived the test process that started it";
        // Whatever the outcome, nothing is left behind.
        kill(child, SIGKILL);
    }
    close(silent);
    test::remove_tree(dir);
}

} // namespace
