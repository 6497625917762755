// The client against servers with and without the protocol's extensions:
// discovery on every connection, files of 4 GiB or more by ranges, cut
// transfers resumed, and files that change while they are fetched. The server
// side is scripted (client_support.h), so that cuts and changes come exactly
// where a test wants them.
#include "client_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace test;

struct Served {
    ExtendedServer server;
    std::string out = make_temp_dir();

    explicit Served(bool extended, std::map<std::string, FakeFile> files = {})
    {
        server.extended = extended;
        server.files = std::move(files);
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    ~Served()
    {
        if (server.listener >= 0) {
            stop_extended(server);
        }
        remove_tree(out);
    }

    void start()
    {
        start_extended(server);
    }

    ClientRun client(std::vector<std::string> args, const RunOptions& options = {})
    {
        args.insert(args.begin(), {"-H", "127.0.0.1", "-p", std::to_string(server.port)});
        return run_client(args, out, options);
    }

    std::vector<std::string> asked()
    {
        const std::lock_guard<std::mutex> hold(server.lock);
        return server.asked;
    }
};

FakeFile text_file(std::string contents, std::uint64_t serial = 1)
{
    FakeFile file;
    file.contents = std::move(contents);
    file.serial = serial;
    return file;
}

// Whichever the server, a get and a list cost the requests of today and a
// HELLO before the first; a server without the extensions is never waited for
// (it answers nothing to HELLO: a client that waited would stall until the
// test's kill).
TEST(ClientDiscovery, EveryKindOfServerIsFoundWithoutWaiting)
{
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "with the extensions" : "without them");
        Served served(extended, {{"a", text_file("alpha", 1)}, {"b", text_file("beta", 2)}});
        served.start();
        const ClientRun got = served.client({"-t", "60", "get", "a", "b"});
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(read_file(served.out + "/a"), "alpha");
        EXPECT_EQ(read_file(served.out + "/b"), "beta");
        const ClientRun list = served.client({"-t", "60", "list"});
        EXPECT_EQ(list.status, 0) << list.err;
        const std::vector<std::string> asked = served.asked();
        if (extended) {
            // The first file's version comes before its bytes; the second,
            // on a connection known to have ranges, comes by a range of at
            // most 1 MiB among the others in flight.
            EXPECT_EQ(asked,
                      (std::vector<std::string>{"HELLO", "RANGE a 0 0", "FILE a",
                                                "RANGE b 0 " + std::to_string(1U << 20), "HELLO", "LIST"}));
        } else {
            EXPECT_EQ(asked, (std::vector<std::string>{"FILE a", "FILE b", "LIST"}));
        }
    }
}

// A mirror finds out whether the server lists its tree with its first
// request: a server that does is never asked for the flat list, and one that
// does not is found at once (the empty name refused), not by a time-out.
TEST(ClientDiscovery, MirrorAsksForTheFlatListOnlyWhereThereIsNoTree)
{
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "with the extensions" : "without them");
        Served served(extended, {{"a", text_file("alpha", 1)}, {"sub/b", text_file("beta", 2)}});
        served.start();
        const ClientRun got = served.client({"-t", "60", "mirror", "m"});
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(read_file(served.out + "/m/a"), "alpha");
        const std::vector<std::string> asked = served.asked();
        ASSERT_GE(asked.size(), 3U);
        const std::vector<std::string> first(asked.begin(), asked.begin() + 2);
        if (extended) {
            EXPECT_EQ(read_file(served.out + "/m/sub/b"), "beta");
            EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3),
                      (std::vector<std::string>{"HELLO", "DIRECTORY  0", "FILE "}));
            EXPECT_EQ(std::count(asked.begin(), asked.end(), "LIST"), 0);
            EXPECT_EQ(std::count(asked.begin(), asked.end(), "DIRECTORY  0"), 1);
        } else {
            // The greeting and the page request go unanswered and unrecorded.
            EXPECT_EQ(first, (std::vector<std::string>{"FILE ", "LIST"}));
        }
    }
}

// A reader of a FIFO that keeps only what it needs: the count of bytes and
// the bytes at a few offsets.
struct Counted {
    std::uint64_t count = 0;
    std::vector<std::pair<std::uint64_t, char>> seen;
};

std::thread count_fifo(const std::string& path, const std::vector<std::uint64_t>& offsets, Counted& counted)
{
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return std::thread([fd, offsets, &counted] {
        fcntl(fd, F_SETFL, 0);
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // No writer yet looks the same as the end: wait for one.
                if (got == 0 && counted.count == 0) {
                    pollfd entry{fd, POLLIN, 0};
                    if (poll(&entry, 1, 10000) == 1 && (entry.revents & POLLIN) != 0) {
                        continue;
                    }
                }
                break;
            }
            for (const std::uint64_t offset : offsets) {
                if (offset >= counted.count && offset < counted.count + static_cast<std::uint64_t>(got)) {
                    counted.seen.emplace_back(offset, buffer[offset - counted.count]);
                }
            }
            counted.count += static_cast<std::uint64_t>(got);
        }
        close(fd);
    });
}

// A file of 4 GiB and more comes whole by ranges from a server that has them;
// one without them says that it cannot send such a file.
TEST(ClientRanges, FileOfFourGibibytesOrMore)
{
    const std::uint64_t size = (std::uint64_t{1} << 32U) + 5;
    FakeFile big;
    big.size = size;
    big.marks = {{0, 'A'}, {0xffffffffU, 'B'}, {size - 1, 'C'}};
    {
        Served served(true, {{"big", big}});
        served.start();
        Counted counted;
        std::thread reader = count_fifo(served.out + "/fifo", {0, 0xffffffffU, size - 1}, counted);
        const ClientRun got = served.client({"get", "big", "-o", "fifo"});
        reader.join();
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(counted.count, size);
        EXPECT_EQ(counted.seen, (std::vector<std::pair<std::uint64_t, char>>{
                                    {0, 'A'}, {0xffffffffU, 'B'}, {size - 1, 'C'}}));
    }
    {
        Served served(false, {{"big", big}});
        served.start();
        const ClientRun got = served.client({"get", "big"});
        EXPECT_EQ(got.status, SERVER);
        EXPECT_NE(got.err.find("file is too large"), std::string::npos) << got.err;
        EXPECT_NE(got.err.find("cannot send files of 4 GiB or more"), std::string::npos) << got.err;
        EXPECT_EQ(entries(served.out), std::vector<std::string>{});
    }
}

std::string numbered(std::size_t size)
{
    std::string text = binary_contents(size);
    return text;
}

std::uint64_t bytes_sent(Served& served)
{
    const std::lock_guard<std::mutex> hold(served.server.lock);
    return served.server.sent;
}

// --retry goes on from the bytes written when the file is the one they came
// from, and starts over when it changed; against a server without ranges it
// starts over as ever. A file that changes between two ranges is started over.
TEST(ClientRanges, CutTransfersResumeOnlyWhereTheFileIsTheSame)
{
    const std::size_t size = 3 << 20;
    const std::uint64_t cut = 2 << 20;
    struct Case {
        const char* name;
        bool extended;
        bool change_at_cut;
        bool change_between_ranges;
        std::uint64_t most_sent; // file bytes the server may have sent in all
        bool alone = false;      // the first request on its connection: a file request
    };
    const std::array<Case, 5> cases{{
        {"resumed", true, false, false, size + size / 20},
        {"resumed after a file reply", true, false, false, size + size / 20, true},
        {"changed while cut", true, true, false, cut + size},
        {"without ranges", false, false, false, cut + size},
        {"changed between ranges", true, false, true, 2 * size},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = numbered(size);
        Served served(c.extended, {{"f", text_file(first)}, {"small", text_file("s", 9)}});
        served.server.cut_after = c.change_between_ranges ? 0 : cut;
        served.server.change_at_cut = c.change_at_cut;
        served.server.change_after_first_range = c.change_between_ranges;
        served.server.range_piece = 1 << 20;
        served.start();
        // "small" first, so that "f" comes by ranges on a known connection.
        const ClientRun got = c.alone
                                  ? served.client({"--retry", "2", "get", "f", "small"})
                                  : served.client({"--retry", "2", "--in-flight", "1", "get", "small", "f"});
        ASSERT_EQ(got.status, 0) << got.err;
        std::string expected = first;
        if (c.change_at_cut) {
            expected.front() = static_cast<char>(expected.front() ^ 0x55);
        }
        EXPECT_EQ(read_file(served.out + "/f"), expected);
        EXPECT_EQ(entries(served.out), (std::vector<std::string>{"f", "small"}));
        EXPECT_LE(bytes_sent(served), c.most_sent + 1);
        EXPECT_GE(bytes_sent(served), size + 1);
    }
}

} // namespace

namespace
{

// Against a server with hashes, a file is hashed as its bytes arrive in
// order (a file reply, ranges one after another, a try that goes on from a
// cut) and checked against the server's whole-file hash, asked for once
// after them. A hash that does not match fetches the file once more; a
// second mismatch fails it with status 6, the old file kept and no temporary
// file left. (One file request outstanding at a time: "f" then comes by
// ranges on the connection "small" came over.)
TEST(ClientHashCheck, BytesHashedAsTheyArriveAreCheckedAgainstTheServersHash)
{
    const std::size_t size = 3 << 20;
    const std::uint64_t cut = (2 << 20) + 12345;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::size_t hash_lies; // about f
        bool cut;
        int status;
        std::size_t fetches;    // requests that began at byte 0
        std::size_t signatures; // hash requests
    };
    const std::vector<Case> cases{
        {"a file reply", {"get", "f"}, 0, false, 0, 1, 1},
        {"ranges after another file", {"--in-flight", "1", "get", "small", "f"}, 0, false, 0, 1, 1},
        {"resumed after a cut", {"--retry", "2", "get", "f"}, 0, true, 0, 1, 1},
        {"resumed after a cut, by ranges",
         {"--retry", "2", "--in-flight", "1", "get", "small", "f"},
         0,
         true,
         0,
         1,
         1},
        {"a hash that lies once", {"get", "f"}, 1, false, 0, 2, 2},
        {"a hash that lies twice", {"get", "f"}, 2, false, PROTOCOL, 2, 2},
        {"ranges, a hash that lies twice",
         {"--in-flight", "1", "get", "small", "f"},
         2,
         false,
         PROTOCOL,
         2,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string contents = numbered(size);
        Served served(true, {{"f", text_file(contents)}, {"small", text_file("s", 9)}});
        served.server.signatures = true;
        served.server.hash_lies["f"] = c.hash_lies;
        served.server.cut_after = c.cut ? cut : 0;
        served.server.range_piece = 1 << 20;
        served.start();
        write_file(served.out + "/f", "the old file");
        const ClientRun got = served.client(c.args);
        EXPECT_EQ(got.status, c.status) << got.err;
        EXPECT_TRUE(read_file(served.out + "/f") == (c.status == 0 ? contents : "the old file"));
        const std::vector<std::string> expected_entries =
            c.args.size() > 2 && c.args[c.args.size() - 2] == "small" ? std::vector<std::string>{"f", "small"}
                                                                      : std::vector<std::string>{"f"};
        EXPECT_EQ(entries(served.out), expected_entries) << "a temporary file left";
        // Requests for f's bytes from its start (not the request for its
        // version alone, a range of 0 bytes), hash requests, and requests
        // that go on from the cut on the next connection.
        std::size_t fetches = 0;
        std::size_t signatures = 0;
        std::size_t resumed = 0;
        std::size_t connections = 0;
        for (const std::string& asked : served.asked()) {
            fetches +=
                asked == "FILE f" || (asked.rfind("RANGE f 0 ", 0) == 0 && asked != "RANGE f 0 0") ? 1 : 0;
            signatures += asked == "SIGNATURE f 0 0" ? 1 : 0;
            connections += asked == "HELLO" ? 1 : 0;
            resumed +=
                connections > 1 && asked.rfind("RANGE f ", 0) == 0 && asked.rfind("RANGE f 0 ", 0) != 0;
        }
        const std::string asked = testing::PrintToString(served.asked());
        EXPECT_EQ(fetches, c.fetches) << asked;
        EXPECT_EQ(signatures, c.signatures) << asked;
        EXPECT_EQ(resumed, c.cut ? 1U : 0U) << asked << got.err;
        // Nothing read back from the temporary file to be hashed, the bytes
        // kept from before a cut neither (reads from files: a socket's are
        // not counted).
        EXPECT_LT(io_count(got.io, "rchar"), static_cast<long long>(size / 2)) << got.io;
        if (c.status == PROTOCOL) {
            EXPECT_NE(got.err.find("fetched twice; the local file is kept"), std::string::npos) << got.err;
        }
    }
}

} // namespace

namespace
{

struct stat status_of(const std::string& path)
{
    struct stat status {
    };
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

std::map<std::string, FakeFile> tree_files()
{
    std::map<std::string, FakeFile> files;
    files["a"] = text_file("top", 1);
    files["d1/b"] = text_file(binary_contents(100000), 2);
    files["d1/d2/c"] = text_file("deep", 3);
    files["d1/d2/empty"] = text_file("", 4);
    files["d3/e"] = text_file("e", 5);
    std::int64_t mtime = 1600000000;
    for (auto& [path, file] : files) {
        file.mtime = mtime;
        mtime += 1000;
    }
    return files;
}

// A tree comes whole, page by page, with the server's modification times; a
// second mirror fetches only the file that changed and leaves every other
// file as it was (the same inode).
TEST(ClientMirror, TreeIsMirroredAndOnlyWhatChangedIsFetchedAgain)
{
    for (const char* parallel : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + parallel);
        Served served(true, tree_files());
        served.server.page_entries = 1;
        served.start();
        const ClientRun first = served.client({"-j", parallel, "mirror", "m"});
        ASSERT_EQ(first.status, 0) << first.err;
        std::map<std::string, ino_t> inodes;
        for (const auto& [path, file] : served.server.files) {
            const std::string local = served.out + "/m/" + path;
            EXPECT_EQ(read_file(local), file.contents) << path;
            const struct stat status = status_of(local);
            EXPECT_EQ(status.st_mtim.tv_sec, file.mtime) << path;
            EXPECT_EQ(status.st_mtim.tv_nsec, 0) << path;
            inodes[path] = status.st_ino;
        }
        EXPECT_EQ(entries(served.out + "/m"), (std::vector<std::string>{"a", "d1", "d3"}));
        {
            const std::lock_guard<std::mutex> hold(served.server.lock);
            served.server.files["d1/d2/c"].contents = "changed";
            served.server.files["d1/d2/c"].mtime += 1;
            served.server.asked.clear();
        }
        const ClientRun again = served.client({"-j", parallel, "mirror", "m"});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.err.find("1 fetched, 4 kept, 0 failed"), std::string::npos) << again.err;
        EXPECT_EQ(read_file(served.out + "/m/d1/d2/c"), "changed");
        for (const auto& [path, inode] : inodes) {
            if (path != "d1/d2/c") {
                EXPECT_EQ(status_of(served.out + "/m/" + path).st_ino, inode) << path;
            }
        }
        for (const std::string& asked : served.asked()) {
            // The empty name is the discovery's request, refused by every server.
            const bool fetching =
                (asked.rfind("FILE ", 0) == 0 && asked != "FILE ") || asked.rfind("RANGE ", 0) == 0;
            EXPECT_TRUE(!fetching || asked.rfind("FILE d1/d2/c", 0) == 0 ||
                        asked.rfind("RANGE d1/d2/c ", 0) == 0)
                << asked;
        }
    }
}

// --delete removes the regular files the server no longer has, inside the
// mirror's directory only: never through a symbolic link, never a hidden file,
// never the link itself.
TEST(ClientMirror, DeleteStaysInsideTheDirectory)
{
    Served served(true, tree_files());
    served.start();
    const std::string outside = make_temp_dir();
    write_file(outside + "/precious", "keep me");
    const std::string m = served.out + "/m";
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m + "/d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m + "/gone").c_str(), 0755), 0);
    write_file(m + "/old", "stale");
    write_file(m + "/d1/old", "stale");
    write_file(m + "/gone/old", "stale");
    write_file(m + "/.hidden", "mine");
    ASSERT_EQ(mkdir((m + "/.git").c_str(), 0755), 0);
    write_file(m + "/.git/config", "mine");
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (m + "/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (m + "/linkdir").c_str()), 0);
    const ClientRun got = served.client({"mirror", "--delete", "m"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find("3 removed"), std::string::npos) << got.err;
    for (const char* removed : {"/old", "/d1/old", "/gone/old"}) {
        EXPECT_NE(access((m + removed).c_str(), F_OK), 0) << removed;
    }
    EXPECT_EQ(read_file(m + "/.hidden"), "mine");
    EXPECT_EQ(read_file(m + "/.git/config"), "mine");
    EXPECT_TRUE(S_ISLNK(status_of(m + "/link").st_mode));
    EXPECT_TRUE(S_ISLNK(status_of(m + "/linkdir").st_mode));
    EXPECT_EQ(read_file(outside + "/precious"), "keep me");
    EXPECT_EQ(read_file(m + "/d1/d2/c"), "deep");
    remove_tree(outside);
}

// A thread that swaps the directory `path` for a symbolic link to `target`
// and back, again and again, until it ends (with the directory in place);
// or, given `ready`, once, as soon as `ready` says so, for good.
struct Swapper {
    std::string path;
    std::string target;
    std::function<bool()> ready;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> swaps{0};
    std::thread thread;

    Swapper(std::string path_, std::string target_, std::function<bool()> ready_ = {})
        : path(std::move(path_)), target(std::move(target_)), ready(std::move(ready_))
    {
        thread = std::thread([this] {
            const std::string aside = path + ".real";
            if (ready) {
                while (!stop && !ready()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                if (!stop && rename(path.c_str(), aside.c_str()) == 0 &&
                    symlink(target.c_str(), path.c_str()) == 0) {
                    ++swaps;
                }
                while (!stop) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                unlink(path.c_str());
                rename(aside.c_str(), path.c_str());
                return;
            }
            while (!stop) {
                if (rename(path.c_str(), aside.c_str()) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                if (symlink(target.c_str(), path.c_str()) == 0) {
                    ++swaps;
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    unlink(path.c_str());
                }
                rename(aside.c_str(), path.c_str());
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    ~Swapper()
    {
        stop = true;
        thread.join();
    }
};

// Every entry below `directory`, with its contents, as one text to compare.
std::string snapshot(const std::string& directory)
{
    std::vector<std::string> seen;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        std::string line = entry.path().string();
        if (entry.is_regular_file()) {
            line += "=" + read_file(entry.path().string());
        }
        seen.push_back(line);
    }
    std::sort(seen.begin(), seen.end());
    std::string all;
    for (const std::string& line : seen) {
        all += line + "\n";
    }
    return all;
}

// A directory of the mirror swapped for a link to one outside, again and
// again while hundreds of files arrive, makes files fail and never puts one
// outside, nor replaces one there.
TEST(ClientMirror, DirectorySwappedForALinkWhileFilesArriveLeadsNowhereOutside)
{
    std::map<std::string, FakeFile> files;
    for (int i = 0; i < 80; ++i) {
        files["sub/f" + std::to_string(i)] = text_file("server " + std::to_string(i), 100 + i);
        files["sub/deep/g" + std::to_string(i)] = text_file("deep " + std::to_string(i), 1000 + i);
    }
    Served served(true, files);
    served.start();
    const std::string outside = make_temp_dir();
    ASSERT_EQ(mkdir((outside + "/deep").c_str(), 0755), 0);
    write_file(outside + "/f1", "precious");
    write_file(outside + "/deep/g1", "precious");
    const std::string before = snapshot(outside);
    ASSERT_EQ(served.client({"mirror", "m"}).status, 0);
    std::size_t swaps = 0;
    for (int round = 0; round < 2; ++round) {
        {
            // Every file changes, so each run fetches them all again.
            const std::lock_guard<std::mutex> hold(served.server.lock);
            for (auto& [path, file] : served.server.files) {
                file.mtime += 1;
            }
        }
        ClientRun run;
        {
            Swapper swapper(served.out + "/m/sub", outside);
            run = served.client({"-j", "2", "mirror", "m"});
            swaps += swapper.swaps;
        }
        EXPECT_TRUE(run.status == 0 || run.status == LOCAL) << run.err;
        EXPECT_EQ(snapshot(outside), before) << run.err;
    }
    EXPECT_GT(swaps, 10U);
    remove_tree(outside);
}

// --delete in a directory swapped for a link while it removes what the server
// no longer has (thousands of junk files hold it there: the swap comes once
// the first of them is gone) removes nothing outside; nor does a directory
// swapped again and again.
TEST(ClientMirror, DirectorySwappedForALinkWhileDeletingRemovesNothingOutside)
{
    Served served(true, {{"sub/keep", text_file("k", 1)}, {"sub/deep/keep", text_file("k", 2)}});
    served.start();
    const std::string outside = make_temp_dir();
    ASSERT_EQ(mkdir((outside + "/deep").c_str(), 0755), 0);
    write_file(outside + "/junk0", "precious");
    write_file(outside + "/deep/old", "precious");
    const std::string before = snapshot(outside);
    const std::string sub = served.out + "/m/sub";
    constexpr int JUNK = 20000;
    for (const bool once : {true, false, true, false}) {
        SCOPED_TRACE(once ? "swapped once, while it deletes" : "swapped again and again");
        ASSERT_EQ(served.client({"mirror", "m"}).status, 0);
        for (int i = 0; i < JUNK; ++i) {
            write_file(sub + "/junk" + std::to_string(i), "");
        }
        write_file(sub + "/deep/old", "stale");
        const auto deleting = [&sub] {
            for (int i = 0; i < JUNK; i += JUNK / 200) {
                if (access((sub + "/junk" + std::to_string(i)).c_str(), F_OK) != 0) {
                    return true;
                }
            }
            return false;
        };
        ClientRun run;
        std::size_t swaps = 0;
        {
            Swapper swapper(sub, outside, once ? std::function<bool()>(deleting) : std::function<bool()>());
            run = served.client({"mirror", "--delete", "m"});
            swaps = swapper.swaps;
        }
        EXPECT_GE(swaps, 1U);
        EXPECT_TRUE(run.status == 0 || run.status == LOCAL) << run.err;
        EXPECT_EQ(snapshot(outside), before) << run.err;
        remove_tree(served.out + "/m");
    }
    remove_tree(outside);
}

// Writes `value` over the `width` bytes at `at` of `bytes`, big-endian.
void overwrite(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xffU);
    }
}

// Where the fields lie in a range reply's 36 bytes and in a page's first
// entry (after the 9 bytes of the page's header).
constexpr std::size_t RANGE_SIZE = 0;
constexpr std::size_t RANGE_SECONDS = 8;
constexpr std::size_t RANGE_NANOSECONDS = 16;
constexpr std::size_t RANGE_OFFSET = 28;
constexpr std::size_t ENTRY_SECONDS = 9 + 1 + 8;
constexpr std::size_t ENTRY_NANOSECONDS = ENTRY_SECONDS + 8;

// A hostile server is bounded and refused: a listing that never ends (empty
// pages that say more follow, or pages of new entries for ever), versions
// whose times or sizes no file has, a range from another offset than asked:
// a protocol failure, status 6. A file whose version is not the one it was
// listed with is a change: it fails (status 5), and no more than its listed
// size is ever written.
TEST(ClientMirror, HostileRepliesAreBoundedAndRefused)
{
    using Tamper = std::function<void(std::uint8_t, std::string&)>;
    const auto on_ranges = [](std::size_t at, std::uint64_t value, std::size_t width) -> Tamper {
        return [=](std::uint8_t type, std::string& bytes) {
            if (type == 4) {
                overwrite(bytes, at, value, width);
            }
        };
    };
    const auto on_pages = [](std::size_t at, std::uint64_t value, std::size_t width) -> Tamper {
        return [=](std::uint8_t type, std::string& bytes) {
            if (type == 3 && bytes.size() > at + width) {
                overwrite(bytes, at, value, width);
            }
        };
    };
    auto pages = std::make_shared<std::uint64_t>(0);
    const Tamper endless_empty = [pages](std::uint8_t type, std::string& bytes) {
        if (type == 3) {
            bytes.clear();
            put_page_header(bytes, true, ++*pages);
        }
    };
    const Tamper endless_new = [pages](std::uint8_t type, std::string& bytes) {
        if (type == 3) {
            bytes.clear();
            put_page_header(bytes, true, ++*pages);
            const std::string path = "n" + std::to_string(*pages);
            Entry entry;
            entry.path = path;
            put_entry(bytes, entry);
        }
    };
    struct Case {
        const char* what;
        Tamper tamper;
        int status;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"empty pages that say more, for ever", endless_empty, PROTOCOL, "the tree passes 16777216 entries"},
        {"pages of new entries, for ever", endless_new, PROTOCOL, "the tree passes 16777216 entries"},
        {"an entry's nanoseconds of 2e9", on_pages(ENTRY_NANOSECONDS, 2000000000, 4), PROTOCOL,
         "malformed reply: the entry"},
        {"an entry's seconds of 2^62", on_pages(ENTRY_SECONDS, std::uint64_t{1} << 62U, 8), PROTOCOL,
         "malformed reply: the entry"},
        {"a range's nanoseconds of 2e9", on_ranges(RANGE_NANOSECONDS, 2000000000, 4), PROTOCOL,
         "malformed reply: a version"},
        {"a range's seconds of 2^62", on_ranges(RANGE_SECONDS, std::uint64_t{1} << 62U, 8), PROTOCOL,
         "malformed reply: a version"},
        {"a range's size of 2^63", on_ranges(RANGE_SIZE, std::uint64_t{1} << 63U, 8), PROTOCOL,
         "malformed reply: a version"},
        {"a range's size of 2^62 against a listed 5", on_ranges(RANGE_SIZE, std::uint64_t{1} << 62U, 8),
         SERVER, "changed since it was listed (5 bytes then, 4611686018427387904 now)"},
        {"a range from another offset", on_ranges(RANGE_OFFSET, 1, 8), PROTOCOL, "malformed reply: a range"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        *pages = 0;
        Served served(true, {{"f", text_file("fives", 1)}});
        served.server.tamper = row.tamper;
        served.start();
        // A listing that ends only at its bound takes thousands of round
        // trips: the limit counts from the client's last progress.
        RunOptions options;
        options.limit_stalls_only = true;
        const ClientRun got = served.client({"mirror", "m"}, options);
        EXPECT_EQ(got.status, row.status) << got.err;
        EXPECT_NE(got.err.find(row.said), std::string::npos) << got.err;
        EXPECT_EQ(entries(served.out + "/m"), std::vector<std::string>{});
    }
}

// What the tests of a mirror's checks need to fail without them: a change of
// a file's time in nanoseconds alone is a change, and an entry in a
// subdirectory's listing that lies in another directory is refused.
TEST(ClientMirror, NanosecondsAndPrefixesCount)
{
    Served served(true, tree_files());
    served.start();
    ASSERT_EQ(served.client({"mirror", "m"}).status, 0);
    {
        const std::lock_guard<std::mutex> hold(served.server.lock);
        served.server.files["d1/d2/c"].mtime_nanoseconds = 5;
        served.server.files["d1/d2/c"].contents = "deeP";
    }
    const ClientRun again = served.client({"mirror", "m"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("1 fetched, 4 kept, 0 failed"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(served.out + "/m/d1/d2/c"), "deeP");
    EXPECT_EQ(status_of(served.out + "/m/d1/d2/c").st_mtim.tv_nsec, 5);

    for (const char* planted : {"d3/evil", "d1x/evil", "d/evil"}) {
        SCOPED_TRACE(planted);
        Served other(true, tree_files());
        other.server.planted = {planted};
        other.server.planted_in = "d1";
        other.start();
        const ClientRun got = other.client({"mirror", "m"});
        EXPECT_EQ(got.status, PROTOCOL) << got.err;
        EXPECT_NE(got.err.find("malformed reply: the entry \"" + std::string(planted) +
                               "\" in the listing of "
                               "\"d1\""),
                  std::string::npos)
            << got.err;
        EXPECT_EQ(entries(other.out + "/m"), std::vector<std::string>{});
    }
}

// A tree of twelve directories under the served one, each with a file and a
// subdirectory holding another, d05 with five files (three pages of two
// entries), and one directory three deep.
std::map<std::string, FakeFile> wide_tree()
{
    std::map<std::string, FakeFile> files;
    files["top"] = text_file("top");
    for (int i = 0; i < 12; ++i) {
        const std::string directory = std::string(i < 10 ? "d0" : "d1") + std::to_string(i % 10);
        files[directory + "/f"] = text_file("f of " + directory);
        files[directory + "/s/g"] = text_file("g of " + directory);
    }
    for (const char* name : {"f1", "f2", "f3", "f4"}) {
        files[std::string("d05/") + name] = text_file(name);
    }
    files["d00/s/t/h"] = text_file("deep");
    return files;
}

// The paths of the files a run fetched, in the order first asked for.
std::vector<std::string> fetch_order(const std::vector<std::string>& asked)
{
    std::vector<std::string> order;
    for (const std::string& line : asked) {
        std::string path;
        if (line.rfind("FILE ", 0) == 0) {
            path = line.substr(5);
        } else if (line.rfind("RANGE ", 0) == 0) {
            const std::size_t length_at = line.rfind(' ');
            path = line.substr(6, line.rfind(' ', length_at - 1) - 6);
        }
        if (!path.empty() && std::find(order.begin(), order.end(), path) == order.end()) {
            order.push_back(path);
        }
    }
    return order;
}

// A tree is listed a level at a time: the first page of every directory of a
// level is asked for before any reply of that level is read (the server holds
// its replies until they all came; a client that waited for each would stall
// it), so the round trips grow with the depth of the tree, not with the
// number of directories. A directory of more pages goes on from its cookie in
// the middle of the level, a refused one in the middle leaves out only what
// lies below it, and the files are fetched in the order of a listing of one
// directory after the other: each level's directories in the order found,
// each directory's entries in its pages' order.
TEST(ClientMirror, EveryDirectoryOfALevelIsAskedForAtOnce)
{
    for (const bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "d08 refused" : "every directory listed");
        Served served(true, wide_tree());
        served.server.page_entries = 2;
        served.server.hold_levels = true;
        if (refusing) {
            served.server.refused = {"d08"};
        }
        served.start();
        const ClientRun got = served.client({"mirror", "m"});
        {
            const std::lock_guard<std::mutex> hold(served.server.lock);
            EXPECT_EQ(served.server.stalls, 0U);
        }
        std::vector<std::string> expected = {"top"};
        for (const char* level : {"", "/s"}) {
            for (int i = 0; i < 12; ++i) {
                const std::string directory = std::string(i < 10 ? "d0" : "d1") + std::to_string(i % 10);
                if (refusing && i == 8) {
                    continue;
                }
                expected.push_back(directory + level + (*level == '\0' ? "/f" : "/g"));
                if (i == 5 && *level == '\0') {
                    expected.insert(expected.end(), {"d05/f1", "d05/f2", "d05/f3", "d05/f4"});
                }
            }
        }
        expected.emplace_back("d00/s/t/h");
        EXPECT_EQ(fetch_order(served.asked()), expected);
        for (const std::string& path : expected) {
            EXPECT_EQ(read_file(served.out + "/m/" + path), served.server.files[path].contents) << path;
        }
        if (refusing) {
            EXPECT_EQ(got.status, SERVER) << got.err;
            EXPECT_NE(got.err.find("server error for \"d08\": directory is inaccessible"), std::string::npos)
                << got.err;
            EXPECT_EQ(entries(served.out + "/m/d08"), std::vector<std::string>{});
        } else {
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_NE(got.err.find(std::to_string(expected.size()) + " fetched, 0 kept, 0 failed"),
                      std::string::npos)
                << got.err;
        }
    }
}

// With more directories in a level than requests outstanding at once (64),
// a directory's next page is asked for as soon as its first has come, before
// the directories still to be asked: a large directory is not left for last.
TEST(ClientMirror, ANextPageGoesBeforeDirectoriesNotAskedYet)
{
    std::map<std::string, FakeFile> files;
    for (int i = 0; i < 70; ++i) {
        std::string path = "d";
        path += std::to_string(100 + i);
        path += "/f";
        files[path] = text_file("f");
    }
    files["d100/g"] = text_file("g");
    files["d100/h"] = text_file("h");
    Served served(true, files);
    served.server.page_entries = 2;
    served.start();
    const ClientRun got = served.client({"mirror", "m"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(served.out + "/m/d100/h"), "h");
    const std::vector<std::string> asked = served.asked();
    const auto next_page = std::find(asked.begin(), asked.end(), "DIRECTORY d100 2");
    const auto last_new = std::find(asked.begin(), asked.end(), "DIRECTORY d169 0");
    ASSERT_NE(next_page, asked.end());
    EXPECT_LT(next_page - asked.begin(), last_new - asked.begin());
}

// A connection that ends with directory requests outstanding: with --retry,
// those still unanswered, and only those, are asked again on a new
// connection, and the mirror is whole; without, the run ends before
// anything is fetched.
TEST(ClientMirror, ListingRequestsOutstandingOnACutConnectionAreAskedAgain)
{
    for (const bool retrying : {true, false}) {
        SCOPED_TRACE(retrying ? "--retry 1" : "no retry");
        Served served(true, wide_tree());
        // The served directory's page, then those of d00, d01 and d02.
        served.server.cut_after_pages = 4;
        served.start();
        std::vector<std::string> args = {"mirror", "m"};
        if (retrying) {
            args.insert(args.begin(), {"--retry", "1"});
        }
        const ClientRun got = served.client(args);
        if (!retrying) {
            EXPECT_EQ(got.status, NETWORK) << got.err;
            EXPECT_EQ(entries(served.out + "/m"), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_NE(got.err.find("trying the listing of \"d03\" again"), std::string::npos) << got.err;
        for (const auto& [path, file] : served.server.files) {
            EXPECT_EQ(read_file(served.out + "/m/" + path), file.contents) << path;
        }
        std::map<std::string, int> listed;
        for (const std::string& asked : served.asked()) {
            if (asked.rfind("DIRECTORY ", 0) == 0) {
                ++listed[asked];
            }
        }
        EXPECT_EQ(listed.size(), 26U); // the served directory, 12, 12 below them, d00/s/t
        for (const auto& [asked, times] : listed) {
            EXPECT_EQ(times, 1) << asked;
        }
    }
}

// Entries that would lead out of the directory asked for, or name a file
// twice, are refused before anything is written.
TEST(ClientMirror, EntriesFromTheServerAreCheckedBeforeUse)
{
    for (const char* planted : {"../evil", "/evil", "d1/evil", "d1/../evil", ".evil", "a", "", "x//y"}) {
        SCOPED_TRACE(planted);
        Served served(true, tree_files());
        served.server.planted = {planted};
        served.start();
        const ClientRun got = served.client({"mirror", "m"});
        EXPECT_EQ(got.status, PROTOCOL) << got.err;
        EXPECT_NE(got.err.find("malformed reply"), std::string::npos) << got.err;
        EXPECT_EQ(entries(served.out), std::vector<std::string>{"m"});
        EXPECT_EQ(entries(served.out + "/m"), std::vector<std::string>{});
    }
}

} // namespace

namespace
{

// -j on one large file asks its version first, then fetches its parts over
// as many connections, the first part over the connection that asked, each
// other one checking the version first. The file, whose size is no multiple
// of the parts, is whole and exact, and no byte is sent twice: no file reply
// is begun only to be dropped, and the parts, hashed in order while they
// come, match the server's hash the first time.
TEST(ClientRanges, OneLargeFileInPartsOverSeveralConnections)
{
    const std::uint64_t size = (std::uint64_t{40} << 20U) + 3;
    const std::string contents = binary_contents(size);
    Served served(true, {{"big", text_file(contents)}});
    served.server.range_piece = 3 << 20;
    served.server.signatures = true;
    served.start();
    RunOptions options;
    options.limit_stalls_only = true;
    const ClientRun got = served.client({"-j", "4", "get", "big"}, options);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(read_file(served.out + "/big") == contents);
    const std::vector<std::string> asked = served.asked();
    // A connection for each part, given back as it ends, and one for the check.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "HELLO"), 5);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "SIGNATURE big 0 0"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "FILE big"), 0);
    const std::uint64_t part = size / 4;
    for (std::uint64_t index = 0; index < 4; ++index) {
        const std::uint64_t length = index == 3 ? size - 3 * part : part;
        EXPECT_NE(std::find(asked.begin(), asked.end(),
                            "RANGE big " + std::to_string(index * part) + " " + std::to_string(length)),
                  asked.end())
            << index;
    }
    EXPECT_EQ(bytes_sent(served), size);
}

// A file rewritten while its parts come is started over: every part is
// checked against the version the first connection found, and no part of the
// old file is kept beside parts of the new one.
TEST(ClientRanges, PartsOfAFileThatChangesAreNeverSavedMixed)
{
    const std::uint64_t size = (std::uint64_t{16} << 20U) + 5;
    std::string contents = binary_contents(size);
    Served served(true, {{"big", text_file(contents)}});
    served.server.range_piece = 1 << 20;
    served.server.rewrite_after_ranges = 3;
    served.start();
    RunOptions options;
    options.limit_stalls_only = true;
    const ClientRun got = served.client({"-j", "4", "get", "big"}, options);
    ASSERT_EQ(got.status, 0) << got.err;
    for (char& byte : contents) {
        byte = static_cast<char>(byte ^ 0x55);
    }
    EXPECT_TRUE(read_file(served.out + "/big") == contents);
    EXPECT_EQ(entries(served.out), std::vector<std::string>{"big"});
}

} // namespace

namespace
{

// Today's server (the extensions unset) takes HELLO and the range of no bytes
// for unexpected messages, logs them, and answers the requests as ever.
TEST(ClientDiscovery, ServerWithoutTheExtensionsLogsTheProbesAndAnswers)
{
    const std::string served = make_temp_dir();
    const std::string out = make_temp_dir();
    write_file(served + "/a", "alpha");
    ServerOptions options;
    options.directory = served;
    Server server = start_server(options);
    ASSERT_GT(server.pid, 0);
    const ClientRun got =
        run_client({"-H", "127.0.0.1", "-p", std::to_string(server.port), "--retry", "1", "get", "a"}, out);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(out + "/a"), "alpha");
    EXPECT_TRUE(wait_for_stderr(server, "unexpected message (length=2, type=2)")) << server_stderr(server);
    EXPECT_TRUE(wait_for_stderr(server, "type=4)")) << server_stderr(server);
    const ClientRun mirrored =
        run_client({"-H", "127.0.0.1", "-p", std::to_string(server.port), "mirror", "--delete", "m"}, out);
    EXPECT_EQ(mirrored.status, 0) << mirrored.err;
    EXPECT_EQ(read_file(out + "/m/a"), "alpha");
    stop_server(server);
    remove_tree(server.logs);
    remove_tree(served);
    remove_tree(out);
}

} // namespace

namespace
{

// Paths longer than a file request can carry (299 bytes) come by ranges, on
// new connections too; a served directory without files of its own (its list
// is an error) is mirrored all the same.
TEST(ClientMirror, LongPathsComeByRanges)
{
    const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e');
    std::map<std::string, FakeFile> files;
    for (int i = 0; i < 4; ++i) {
        files[deep + "/f" + std::to_string(i)] = text_file("contents " + std::to_string(i), 10 + i);
    }
    Served served(true, files);
    served.start();
    const ClientRun got = served.client({"-j", "3", "mirror", "m"});
    ASSERT_EQ(got.status, 0) << got.err;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(read_file(served.out + "/m/" + deep + "/f" + std::to_string(i)),
                  "contents " + std::to_string(i));
    }
    for (const std::string& asked : served.asked()) {
        EXPECT_NE(asked.rfind("FILE d", 0), 0U) << "a file request for a long path";
    }
}

} // namespace

namespace
{

// The real server with the extensions on: the first request finds them, a
// tree is mirrored with the server's times and then left as it is, and a
// sparse file of more than 4 GiB comes whole.
TEST(ClientExtendedServer, TreeAndLargeFileFromTheRealServer)
{
    const std::string served = make_temp_dir();
    const std::string out = make_temp_dir();
    write_file(served + "/a", "alpha");
    ASSERT_EQ(mkdir((served + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((served + "/sub/deeper").c_str(), 0755), 0);
    write_file(served + "/sub/b", binary_contents(70000));
    write_file(served + "/sub/deeper/c", "c");
    // A path of more than 255 bytes, whose length a listing entry carries in
    // two bytes, and which comes by ranges.
    const std::string long_directory = "sub/" + std::string(200, 'l');
    const std::string long_path = long_directory + "/" + std::string(100, 'p');
    ASSERT_EQ(mkdir((served + "/" + long_directory).c_str(), 0755), 0);
    write_file(served + "/" + long_path, "long");
    write_file(served + "/.hidden", "h");
    const timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (served + "/sub/b").c_str(), times, 0), 0);
    ServerOptions options;
    options.directory = served;
    options.env = {{"EXTENSIONS", "1"}};
    Server server = start_server(options);
    ASSERT_GT(server.pid, 0);
    const std::vector<std::string> endpoint = {"-H", "127.0.0.1", "-p", std::to_string(server.port)};
    const auto client = [&](std::vector<std::string> args) {
        args.insert(args.begin(), endpoint.begin(), endpoint.end());
        return run_client(args, out);
    };
    const ClientRun got = client({"get", "a"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(out + "/a"), "alpha");
    const ClientRun mirrored = client({"-j", "2", "mirror", "m"});
    EXPECT_EQ(mirrored.status, 0) << mirrored.err;
    for (const std::string& path :
         {std::string("a"), std::string("sub/b"), std::string("sub/deeper/c"), long_path}) {
        EXPECT_EQ(read_file(out + "/m/" + path), read_file(served + "/" + path)) << path;
        struct stat local {
        };
        struct stat original {
        };
        ASSERT_EQ(stat((out + "/m/" + path).c_str(), &local), 0);
        ASSERT_EQ(stat((served + "/" + path).c_str(), &original), 0);
        EXPECT_EQ(local.st_mtim.tv_sec, original.st_mtim.tv_sec) << path;
        EXPECT_EQ(local.st_mtim.tv_nsec, original.st_mtim.tv_nsec) << path;
    }
    EXPECT_EQ(entries(out + "/m"), (std::vector<std::string>{"a", "sub"}));
    const ClientRun again = client({"mirror", "m"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("0 fetched, 4 kept, 0 failed"), std::string::npos) << again.err;
    EXPECT_EQ(server_stderr(server).find("unexpected message"), std::string::npos) << server_stderr(server);

    // Just over 4 GiB, whose holes are read once first: a file system makes
    // a hole's pages slowly the first time. The client's limit counts from
    // its last byte moved: 4 GiB take a loaded machine long.
    const std::uint64_t size = (std::uint64_t{1} << 32U) + 4096;
    {
        const int fd = open((served + "/big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(pwrite(fd, "A", 1, 0), 1);
        ASSERT_EQ(pwrite(fd, "B", 1, 0xffffffffLL), 1);
        ASSERT_EQ(pwrite(fd, "C", 1, static_cast<off_t>(size - 1)), 1);
        close(fd);
    }
    {
        const int fd = open((served + "/big").c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(std::size_t{1} << 20U);
        while (read(fd, buffer.data(), buffer.size()) > 0) {
        }
        close(fd);
    }
    Counted counted;
    std::thread reader = count_fifo(out + "/fifo", {0, 0xffffffffU, size - 1}, counted);
    RunOptions progressing;
    progressing.limit_stalls_only = true;
    std::vector<std::string> args = endpoint;
    for (const char* arg : {"get", "big", "-o", "fifo"}) {
        args.emplace_back(arg);
    }
    const ClientRun big = run_client(args, out, progressing);
    reader.join();
    EXPECT_EQ(big.status, 0) << big.err;
    EXPECT_EQ(counted.count, size);
    EXPECT_EQ(counted.seen,
              (std::vector<std::pair<std::uint64_t, char>>{{0, 'A'}, {0xffffffffU, 'B'}, {size - 1, 'C'}}));
    stop_server(server);
    remove_tree(server.logs);
    remove_tree(served);
    remove_tree(out);
}

} // namespace

namespace
{

// -j 4 on one file from the real server with CONNECTIONS unset, which serves
// one connection at a time: each part's connection is closed when its part
// is done, so the server reaches the next, and the file comes whole. The
// transfer log counts what the server sent: the file once, and no more than
// the headers besides.
TEST(ClientExtendedServer, PartsFromAServerOfOneConnectionAtATime)
{
    const std::string served = make_temp_dir();
    const std::string out = make_temp_dir();
    const std::uint64_t size = (std::uint64_t{16} << 20U) + 5;
    const std::string contents = binary_contents(size);
    write_file(served + "/big", contents);
    ServerOptions options;
    options.directory = served;
    options.env = {{"EXTENSIONS", "1"}, {"TRANSFER_LOG", "1"}};
    Server server = start_server(options);
    ASSERT_GT(server.pid, 0);
    RunOptions run;
    run.limit_stalls_only = true;
    const ClientRun got =
        run_client({"-H", "127.0.0.1", "-p", std::to_string(server.port), "-j", "4", "get", "big"}, out, run);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(read_file(out + "/big") == contents);
    stop_server(server);
    const std::string log = server_stderr(server);
    std::uint64_t sent = 0;
    std::size_t ranges = 0;
    for (std::size_t at = log.find(" bytes="); at != std::string::npos; at = log.find(" bytes=", at + 1)) {
        sent += std::stoull(log.substr(at + 7));
    }
    for (std::size_t at = log.find("request=range"); at != std::string::npos;
         at = log.find("request=range", at + 1)) {
        ++ranges;
    }
    EXPECT_GE(ranges, 4U) << log;
    EXPECT_GE(sent, size) << log;
    EXPECT_LE(sent, size + size / 100) << log;
    EXPECT_EQ(log.find("request=file name=\"big\""), std::string::npos) << log;
    remove_tree(server.logs);
    remove_tree(served);
    remove_tree(out);
}

} // namespace

namespace
{

// A tree served by the real server with the extensions, its files given
// times with nanoseconds.
struct TimedTree {
    std::string served = make_temp_dir();
    Server server;

    TimedTree()
    {
        write_file(served + "/a", "alpha");
        EXPECT_EQ(mkdir((served + "/sub").c_str(), 0755), 0);
        write_file(served + "/sub/b", "beta");
        write_file(served + "/c", "gamma");
        set_time("a", {1500000000, 123456789});
        set_time("sub/b", {1500000001, 999999999});
        set_time("c", {1500000002, 0});
        ServerOptions options;
        options.directory = served;
        options.env = {{"EXTENSIONS", "1"}};
        server = start_server(options);
    }
    TimedTree(const TimedTree&) = delete;
    TimedTree& operator=(const TimedTree&) = delete;
    ~TimedTree()
    {
        stop_server(server);
        remove_tree(server.logs);
        remove_tree(served);
    }

    void set_time(const std::string& path, timespec when) const
    {
        const timespec times[2] = {{0, UTIME_OMIT}, when};
        EXPECT_EQ(utimensat(AT_FDCWD, (served + "/" + path).c_str(), times, 0), 0) << path;
    }

    ClientRun mirror(const std::string& cwd, std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-H", "127.0.0.1", "-p", std::to_string(server.port), "mirror"});
        return run_client(args, cwd);
    }
};

// --modify-window takes times that far apart for the same: a local copy a
// second off is fetched again without it and kept with it.
TEST(ClientMirror, ModifyWindowTakesNearTimesForTheSame)
{
    TimedTree tree;
    ASSERT_GT(tree.server.pid, 0);
    const std::string out = make_temp_dir();
    const ClientRun first = tree.mirror(out, {"m"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("3 fetched, 0 kept, 0 failed"), std::string::npos) << first.err;
    const auto shift = [&] {
        const timespec times[2] = {{0, UTIME_OMIT}, {1500000003, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (out + "/m/c").c_str(), times, 0), 0);
    };
    shift();
    const ClientRun exact = tree.mirror(out, {"m"});
    EXPECT_EQ(exact.status, 0) << exact.err;
    EXPECT_NE(exact.err.find("1 fetched, 2 kept, 0 failed"), std::string::npos) << exact.err;
    shift();
    const ClientRun near = tree.mirror(out, {"--modify-window", "1", "m"});
    EXPECT_EQ(near.status, 0) << near.err;
    EXPECT_NE(near.err.find("0 fetched, 3 kept, 0 failed"), std::string::npos) << near.err;
    // A nanosecond's change on a file system that keeps nanoseconds is a
    // change (and without the window, so is the second c is off).
    tree.set_time("a", {1500000000, 123456788});
    const ClientRun changed = tree.mirror(out, {"m"});
    EXPECT_NE(changed.err.find("2 fetched, 1 kept, 0 failed"), std::string::npos) << changed.err;
    remove_tree(out);
}

// Into a file system that keeps whole seconds (ext2 with 128-byte inodes,
// made and loop-mounted here, in a mount namespace of the test's own that
// ends with it), a second mirror of an unchanged tree fetches nothing: the
// times are compared to the precision the file system keeps.
TEST(ClientMirror, CoarseTimesAreComparedAtTheirPrecision)
{
    if (geteuid() != 0 || system("command -v mkfs.ext2 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and mkfs.ext2 (e2fsprogs)";
    }
    // A mount namespace of this process alone (no thread runs yet), whose
    // mounts go when the process ends, however it ends.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    }
    const std::string work = make_temp_dir();
    const std::string image = work + "/image";
    const std::string mounted = work + "/mnt";
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
    ASSERT_EQ(
        system(
            ("truncate -s 8M " + image + " && mkfs.ext2 -q -F -I 128 " + image + " >/dev/null 2>&1").c_str()),
        0);
    if (system(("mount -o loop " + image + " " + mounted + " 2>/dev/null").c_str()) != 0) {
        remove_tree(work);
        GTEST_SKIP() << "no loop mount here";
    }
    struct Unmount {
        std::string path;
        ~Unmount()
        {
            umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{mounted};
    TimedTree tree;
    ASSERT_GT(tree.server.pid, 0);
    const ClientRun first = tree.mirror(mounted, {"m"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("3 fetched, 0 kept, 0 failed"), std::string::npos) << first.err;
    struct stat status {
    };
    ASSERT_EQ(stat((mounted + "/m/a").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 0) << "the file system keeps nanoseconds: the test shows nothing";
    const ClientRun second = tree.mirror(mounted, {"m"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("0 fetched, 3 kept, 0 failed"), std::string::npos) << second.err;
    // A change of a second is still seen.
    tree.set_time("c", {1500000003, 0});
    const ClientRun changed = tree.mirror(mounted, {"m"});
    EXPECT_NE(changed.err.find("1 fetched, 2 kept, 0 failed"), std::string::npos) << changed.err;
    EXPECT_EQ(entries(mounted + "/m"), (std::vector<std::string>{"a", "c", "sub"}));
    umount2(mounted.c_str(), 0);
    unmount.path.clear();
    remove_tree(work);
}

} // namespace

namespace
{

// `count` files of distinct contents, "f000" onwards, each `size` bytes.
std::map<std::string, FakeFile> numbered_files(std::size_t count, std::size_t size)
{
    std::map<std::string, FakeFile> files;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = "f";
        name += std::to_string(1000 + i).substr(1);
        std::string contents = name + ":" + binary_contents(size);
        contents.resize(size);
        files[name] = text_file(contents, i + 1);
    }
    return files;
}

std::vector<std::string> names_of(const std::map<std::string, FakeFile>& files)
{
    std::vector<std::string> names;
    for (const auto& [name, file] : files) {
        names.push_back(name);
    }
    return names;
}

// How many times `text` occurs in `in`.
std::size_t occurrences(const std::string& in, const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

// Many requests outstanding on one connection: a server that answers only
// once 40 requests have arrived is served (a client asking one at a time
// waits for it in vain), each reply goes to its own file, and an error in
// the middle fails only its file, said once, the first failing name in the
// order given deciding the status.
TEST(ClientInFlight, RepliesAreMatchedToTheirRequests)
{
    const std::map<std::string, FakeFile> files = numbered_files(60, 3000);
    Served served(true, files);
    served.server.gather = 40;
    served.start();
    std::vector<std::string> names = names_of(files);
    names.insert(names.begin() + 20, "missing");
    names.insert(names.begin() + 45, "gone");
    std::vector<std::string> args = {"-t", "20", "get"};
    args.insert(args.end(), names.begin(), names.end());
    const ClientRun got = served.client(args);
    EXPECT_EQ(got.status, SERVER) << got.err;
    EXPECT_EQ(occurrences(got.err, "\"missing\": file is inaccessible"), 1U) << got.err;
    EXPECT_EQ(occurrences(got.err, "\"gone\": file is inaccessible"), 1U) << got.err;
    for (const auto& [name, file] : files) {
        EXPECT_EQ(read_file(served.out + "/" + name), file.contents) << name;
    }
    EXPECT_EQ(entries(served.out), names_of(files)); // no temporary file left

    // One request at a time, the same server is waited for in vain.
    Served alone(true, numbered_files(60, 3000));
    alone.server.gather = 40;
    alone.start();
    std::vector<std::string> one_args = {"-t", "2", "--in-flight", "1", "get"};
    const std::vector<std::string> alone_names = names_of(alone.server.files);
    one_args.insert(one_args.end(), alone_names.begin(), alone_names.end());
    EXPECT_EQ(alone.client(one_args).status, NETWORK);
}

// A connection cut with requests outstanding: with --retry each file is whole
// (the one being read, and those after it, fetched again on a new
// connection); without, the run ends and every file is whole or absent (the
// replies the server sent before its close may be lost with it), no
// temporary file left behind.
TEST(ClientInFlight, CutConnectionLeavesEachFileWholeOrAbsent)
{
    const std::map<std::string, FakeFile> files = numbered_files(50, 10000);
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "with --retry" : "without");
        Served served(true, files);
        served.server.cut_after = 20 * 10000 + 4321; // in the middle of the 21st file
        served.start();
        std::vector<std::string> args = {"-t", "20"};
        if (retry) {
            args.insert(args.end(), {"--retry", "1"});
        }
        args.push_back("get");
        const std::vector<std::string> names = names_of(files);
        args.insert(args.end(), names.begin(), names.end());
        const ClientRun got = served.client(args);
        if (retry) {
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(occurrences(got.err, "again in"), 1U) << got.err;
            EXPECT_EQ(entries(served.out), names);
        } else {
            EXPECT_EQ(got.status, NETWORK) << got.err;
            EXPECT_FALSE(std::filesystem::exists(served.out + "/f020"));
        }
        for (const std::string& name : entries(served.out)) {
            ASSERT_TRUE(files.count(name) != 0) << "left behind: " << name;
            EXPECT_EQ(read_file(served.out + "/" + name), files.at(name).contents) << name;
        }
    }
}

// A server that answers each request before it reads the next, with a small
// receive buffer, against more requests than the client's socket holds and
// more replies than the client's receive buffer holds: a client that wrote
// every request before reading would wait for the server while the server
// waits for it. The client reads replies while its requests wait to go.
TEST(ClientInFlight, ServerThatAnswersBeforeReadingTheRestIsNotDeadlocked)
{
    std::map<std::string, FakeFile> files;
    // Paths of about 4,000 bytes: 19 directories of 200-byte names. The
    // requests in flight (4 MB) are more than the client's socket may hold
    // (at most 4 MiB of buffer, about half of it payload), and the replies
    // (64 MB) more than its receive buffer.
    std::string directory;
    for (char name = 'a'; name < 'a' + 19; ++name) {
        directory.append(200, name).push_back('/');
    }
    constexpr std::size_t COUNT = 1000;
    for (std::size_t i = 0; i < COUNT; ++i) {
        std::string path = directory + std::string(190, 'n') + std::to_string(1000 + i);
        files[path] = text_file(std::string(64 * 1024, static_cast<char>('a' + i % 26)), i + 1);
    }
    Served served(true, files);
    served.server.receive_buffer = 4096;
    served.server.page_entries = 100;
    served.start();
    const ClientRun got =
        served.client({"-t", "30", "--in-flight", std::to_string(COUNT), "-q", "mirror", "m"});
    ASSERT_EQ(got.status, 0) << got.err;
    for (const auto& [path, file] : files) {
        ASSERT_EQ(read_file(served.out + "/m/" + path), file.contents);
    }
}
