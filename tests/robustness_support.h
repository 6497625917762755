// Shared by the bad-input table and the resource checks: a served directory
// with one entry of every kind the server must cope with, and client moves that
// the plain harness in support.h has no need for.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/syscall.h>

namespace test
{

constexpr std::string_view NOTES = "hello, world\n";
constexpr std::string_view SECRET = "outside-secret-3c8e1f5a92d07b64";
constexpr std::string_view INACCESSIBLE = "file is inaccessible";
constexpr std::string_view TOO_LARGE = "file is too large";

// The largest file the length field can announce: size + 1 = 2^32 - 1.
constexpr std::uint64_t LARGEST_SERVABLE = 0xFFFFFFFEULL;
// Large enough that the server is still sending when the test acts, whatever
// the socket buffers hold.
constexpr std::uint64_t LARGE_FILE = 64ULL << 20U;

// A temporary tree: `root` holds secret.txt (the file outside) and the served
// directory `dir` with
//   notes.txt       NOTES              empty         0 bytes
//   .hidden         a hidden file      sub/          a directory (with inner.txt)
//   fifo            a FIFO             zero          symbolic link to /dev/zero
//   dangling        a dangling link    large.bin     LARGE_FILE bytes, sparse
//   just-fits.bin   LARGEST_SERVABLE bytes, sparse
//   size-2^32-1.bin, size-2^32.bin, size-2^32+5.bin   sparse, too large to announce
struct FaultFixture {
    std::string root;
    std::string dir;
};

FaultFixture make_fault_fixture();
void remove_fault_fixture(const FaultFixture& fixture);

// Starts the built server on a free loopback port, serving the fixture, with
// CONNECTIONS set when `connections` is not 1.
Server start_serving(const FaultFixture& fixture, unsigned connections = 1);

// A server of its own for every test, serving a fault fixture of its own; both
// are removed after the test whatever its outcome, so a failing assertion
// leaves neither a server running nor gigabytes of sparse files behind. `Base`
// is testing::Test, or testing::TestWithParam for a table.
template <typename Base> class FaultServerTest : public Base
{
  protected:
    void SetUp() override
    {
        fixture = make_fault_fixture();
        server = start_serving(fixture, connections);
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
    unsigned connections = 1; // set before SetUp by a table that runs with several
};

// The names a list reply holds for the fixture, sorted.
std::vector<std::string> fixture_listing();

// The names a list reply holds for the fixture, checked as expect_reply does.
bool expect_listing(int fd);

// The server process's descriptors: number -> what it refers to.
std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid);

// VmHWM (peak resident memory) of a process in KiB; -1 if unreadable.
long peak_memory_kib(pid_t pid);

// The system call a process is blocked in, as /proc/<pid>/syscall gives it;
// -1 when it is running or the file is unreadable.
long current_syscall(pid_t pid);
// Waits (at most 5 s) until the process blocks in one of `numbers`.
bool wait_for_syscall(pid_t pid, const std::vector<long>& numbers);

// Where a server waits for a client to take the bytes of a reply: in its wait
// for readiness, as it waits for everything.
inline const std::vector<long> SENDING_WAITS = {SYS_epoll_pwait};

// True when the server ended with status 0 and wrote no sanitizer report.
bool ended_cleanly(const Server& server);

} // namespace test
