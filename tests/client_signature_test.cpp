// fileclient against the built server with signatures: a changed file costs
// the blocks that changed (shown by the server's transfer log), every saved
// file is checked against the server's hash, a file rewritten in place while
// it is fetched in parts is never saved mixed, and mirror --checksum finds a
// change that size and time hide.
#include "client_support.h"
#include "signature.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using test::ClientRun;
using test::run_client;

using test::random_bytes;

// The served and local directories, and the server with the extensions and
// its transfer log.
struct Served {
    std::string served = test::make_temp_dir();
    std::string out = test::make_temp_dir();
    test::Server server;
    Served()
    {
        test::ServerOptions options;
        options.directory = served;
        // Several connections at once, for -j.
        options.env = {{"EXTENSIONS", "1"}, {"TRANSFER_LOG", "1"}, {"CONNECTIONS", "8"}};
        server = test::start_server(options);
    }
    ~Served()
    {
        test::stop_server(server);
        test::remove_tree(server.logs);
        test::remove_tree(served);
        test::remove_tree(out);
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    ClientRun client(std::vector<std::string> args) const
    {
        const std::vector<std::string> endpoint = {"-H", "127.0.0.1", "-p", std::to_string(server.port)};
        args.insert(args.begin(), endpoint.begin(), endpoint.end());
        return run_client(args, out);
    }
};

// The bytes the range requests for `name` in the transfer log asked for, and
// whether a whole file request for it came.
struct Asked {
    std::uint64_t range_bytes = 0;
    std::size_t ranges = 0;
    bool file = false;
    bool signature = false;
};

Asked asked_for(const std::string& log, const std::string& name)
{
    Asked asked;
    // Scanned by hand: GCC 12 warns inside <regex> under the sanitizers.
    const std::string range = " request=range name=\"" + name + "\" offset=";
    for (std::size_t at = log.find(range); at != std::string::npos; at = log.find(range, at + 1)) {
        const std::size_t length = log.find(" length=", at + range.size());
        const std::size_t digits = range.size() + at;
        if (length == std::string::npos || log.find_first_not_of("0123456789", digits) != length) {
            continue;
        }
        asked.range_bytes += std::stoull(log.substr(length + 8));
        ++asked.ranges;
    }
    asked.file = log.find(" request=file name=\"" + name + "\"") != std::string::npos;
    asked.signature =
        log.find(" request=signature name=\"" + name + "\" first=0 most=65536") != std::string::npos;
    return asked;
}

TEST(ClientDelta, AChangedFileCostsTheBlocksThatChanged)
{
    Served setup;
    ASSERT_GT(setup.server.pid, 0);
    const std::string old = random_bytes(4U << 20U, 40); // 4 MiB: 4 KiB blocks
    std::string overwritten = old;
    overwritten.replace(2U << 20U, 10000, random_bytes(10000, 41));
    const std::string inserted = random_bytes(100, 42) + old;
    test::write_file(setup.served + "/over", overwritten);
    test::write_file(setup.served + "/ins", inserted);
    test::write_file(setup.out + "/over", old);
    test::write_file(setup.out + "/ins", old);
    const ClientRun run = setup.client({"get", "over", "ins"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(test::read_file(setup.out + "/over") == overwritten);
    EXPECT_TRUE(test::read_file(setup.out + "/ins") == inserted);
    ASSERT_TRUE(test::wait_for_stderr(setup.server, " request=range name=\"ins\""));
    const std::string log = test::server_stderr(setup.server);
    const Asked over = asked_for(log, "over");
    EXPECT_TRUE(over.signature) << log;
    EXPECT_FALSE(over.file) << log;
    EXPECT_GE(over.range_bytes, 10000U) << log;
    EXPECT_LE(over.range_bytes, 4U * 4096U) << log;
    const Asked ins = asked_for(log, "ins");
    EXPECT_TRUE(ins.signature) << log;
    // The first block alone: 8 KiB, as the 100 bytes take the file past 4 MiB.
    EXPECT_EQ(ins.range_bytes, signature_block_size(inserted.size())) << log;

    // --whole-file: the whole file again, no signature of its blocks.
    test::write_file(setup.out + "/over", old);
    const ClientRun whole = setup.client({"--whole-file", "get", "over"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(test::read_file(setup.out + "/over") == overwritten);
    const std::string after = test::server_stderr(setup.server).substr(log.size());
    EXPECT_EQ(asked_for(after, "over").signature, false) << after;
}

// A file rewritten in place, size and time put back, over and over while it
// is fetched in parts: the saved file is one of the versions, or the get
// fails with the old file kept and no temporary file left.
TEST(ClientCheck, AFileRewrittenWhileFetchedIsNeverSavedMixed)
{
    Served setup;
    ASSERT_GT(setup.server.pid, 0);
    const std::size_t size = 16U << 20U; // fetched in parts
    const std::string first = random_bytes(size, 43);
    const std::string second = random_bytes(size, 44);
    const std::string path = setup.served + "/f";
    test::write_file(path, first);
    struct stat original {
    };
    ASSERT_EQ(stat(path.c_str(), &original), 0);
    // A race: three runs, each against a writer of its own.
    for (int run_number = 0; run_number < 3; ++run_number) {
        test::write_file(setup.out + "/f", "the old file");
        std::atomic<bool> done{false};
        std::thread writer([&] {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            // A round rewrites the file a MiB at a time, then puts its time
            // back; a short pause between rounds lets the fetch get somewhere.
            for (unsigned round = 0; !done && round < 400; ++round) {
                const std::string& content = round % 2 == 0 ? second : first;
                for (std::size_t at = 0; at < size && !done; at += 1U << 20U) {
                    EXPECT_EQ(pwrite(fd, content.data() + at, 1U << 20U, static_cast<off_t>(at)), 1 << 20);
                }
                const timespec times[2] = {original.st_atim, original.st_mtim};
                futimens(fd, times);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            close(fd);
        });
        const ClientRun run = setup.client({"-j", "4", "get", "f"});
        done = true;
        writer.join();
        const std::string saved = test::read_file(setup.out + "/f");
        if (run.status == 0) {
            EXPECT_TRUE(saved == first || saved == second) << "saved mixed, exit 0: " << run.err;
        } else {
            EXPECT_EQ(saved, "the old file") << run.err;
        }
        EXPECT_EQ(test::entries(setup.out), std::vector<std::string>{"f"}) << "a temporary file left";
    }
}

TEST(ClientCheck, MirrorChecksumFindsAChangeThatSizeAndTimeHide)
{
    Served setup;
    ASSERT_GT(setup.server.pid, 0);
    const std::string path = setup.served + "/f";
    test::write_file(path, "first contents");
    const ClientRun first = setup.client({"mirror", "m"});
    ASSERT_EQ(first.status, 0) << first.err;
    struct stat original {
    };
    ASSERT_EQ(stat(path.c_str(), &original), 0);
    test::write_file(path, "other contents");
    const timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const ClientRun by_time = setup.client({"mirror", "m"});
    EXPECT_EQ(by_time.status, 0) << by_time.err;
    EXPECT_NE(by_time.err.find("0 fetched, 1 kept"), std::string::npos) << by_time.err;
    EXPECT_EQ(test::read_file(setup.out + "/m/f"), "first contents");
    const ClientRun by_content = setup.client({"mirror", "--checksum", "m"});
    EXPECT_EQ(by_content.status, 0) << by_content.err;
    EXPECT_NE(by_content.err.find("1 fetched, 0 kept"), std::string::npos) << by_content.err;
    EXPECT_EQ(test::read_file(setup.out + "/m/f"), "other contents");
    const ClientRun again = setup.client({"mirror", "--checksum", "m"});
    EXPECT_NE(again.err.find("0 fetched, 1 kept"), std::string::npos) << again.err;
    // Into an empty directory there is nothing to compare: the one hash
    // asked for is the check of the file fetched.
    const std::string log = test::server_stderr(setup.server);
    const ClientRun fresh = setup.client({"mirror", "--checksum", "fresh"});
    EXPECT_NE(fresh.err.find("1 fetched, 0 kept"), std::string::npos) << fresh.err;
    const std::string after = test::server_stderr(setup.server).substr(log.size());
    std::size_t hashes = 0;
    for (std::size_t at = after.find("request=signature"); at != std::string::npos;
         at = after.find("request=signature", at + 1)) {
        ++hashes;
    }
    EXPECT_EQ(hashes, 1U) << after;
}

} // namespace
