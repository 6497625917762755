/*
 * Builds the directory tree that the fault tests serve, starts a server on it, and looks at that
 * server from outside while it runs and after it ends. The fixture functions pair creation with
 * removal of the whole root, and the expected listing is kept by hand to match what creation
 * writes. The process probes read the server's entries under /proc, so they need a live pid and no
 * help from the server. The verdict on a clean end instead needs a server whose wait status has
 * already been collected.
 */
#include "robustness_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test
{

FaultFixture make_fault_fixture()
{
    FaultFixture fixture;
    fixture.root = make_temp_dir();
    fixture.dir = fixture.root + "/served";
    write_file(fixture.root + "/secret.txt", SECRET);
    const std::string& dir = fixture.dir;
    // The served directory comes first because everything after it is created inside it. The chain
    // stops at the first failure, and the one flag is reported once the tree is finished.
    bool made = mkdir(dir.c_str(), 0755) == 0 && mkdir((dir + "/sub").c_str(), 0755) == 0 &&
                mkfifo((dir + "/fifo").c_str(), 0644) == 0 &&
                symlink("/dev/zero", (dir + "/zero").c_str()) == 0 &&
                symlink("no-such-target", (dir + "/dangling").c_str()) == 0;
    write_file(dir + "/notes.txt", NOTES);
    write_file(dir + "/empty", "");
    write_file(dir + "/.hidden", "hidden\n");
    write_file(dir + "/sub/inner.txt", "inner\n");
    // The sizes straddle the 32-bit length, which counts the file plus one byte: 0xFFFFFFFF + 1
    // would wrap to 0, and 0x100000005 cut to 32 bits would look like a 5-byte file.
    made = made && make_sparse(dir + "/large.bin", LARGE_FILE) &&
           make_sparse(dir + "/just-fits.bin", LARGEST_SERVABLE) &&
           make_sparse(dir + "/size-2^32-1.bin", 0xFFFFFFFFULL) &&
           make_sparse(dir + "/size-2^32.bin", 0x100000000ULL) &&
           make_sparse(dir + "/size-2^32+5.bin", 0x100000005ULL);
    EXPECT_TRUE(made) << "could not build the fixture in " << fixture.root;
    return fixture;
}

void remove_fault_fixture(const FaultFixture& fixture)
{
    remove_tree(fixture.root);
}

Server start_serving(const FaultFixture& fixture, unsigned connections)
{
    ServerOptions options;
    options.directory = fixture.dir;
    if (connections != 1) {
        options.env.emplace_back("CONNECTIONS", std::to_string(connections));
    }
    return start_server(options);
}

std::vector<std::string> fixture_listing()
{
    // Must change together with make_fault_fixture: a new regular file belongs here, while
    // .hidden, sub, fifo and the two links are left out.
    std::vector<std::string> names = {"notes.txt",       "empty",         "large.bin",      "just-fits.bin",
                                      "size-2^32-1.bin", "size-2^32.bin", "size-2^32+5.bin"};
    std::sort(names.begin(), names.end());
    return names;
}

bool expect_listing(int fd)
{
    return expect_reply(fd, 1, list_payload(fixture_listing()));
}

std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid)
{
    std::vector<std::pair<int, std::string>> descriptors;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    // With the error code, a directory that can't be opened gives an empty result instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::error_code ignored;
        descriptors.emplace_back(std::stoi(entry.path().filename().string()),
                                 std::filesystem::read_symlink(entry.path(), ignored).string());
    }
    // Sorted so that two snapshots compare equal with ==.
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

long peak_memory_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // For "VmHWM:    5120 kB", stol skips the blanks after the colon and stops before the
            // unit, giving 5120.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

long current_syscall(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(file >> first) || first == "running") {
        return -1;
    }
    try {
        return std::stol(first);
    } catch (const std::exception&) {
        return -1;
    }
}

bool wait_for_syscall(pid_t pid, const std::vector<long>& numbers)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // This samples every 5 ms, so a shorter wait in the call can be missed.
        if (std::find(numbers.begin(), numbers.end(), current_syscall(pid)) != numbers.end()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool ended_cleanly(const Server& server)
{
    const std::string errors = server_stderr(server);
    // UndefinedBehaviorSanitizer lines may say only "runtime error", hence the second search.
    const bool reported =
        errors.find("Sanitizer") != std::string::npos || errors.find("runtime error") != std::string::npos;
    EXPECT_FALSE(reported) << errors;
    EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0)
        << "wait status " << server.status;
    return !reported && WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0;
}

} // namespace test
