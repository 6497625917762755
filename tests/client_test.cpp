// The command-line client, run as a program against the real server and
// against scripted servers (client_support.h) for the failures and hostile
// replies a real server does not produce on demand.
#include "client_support.h"
#include "printable.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace
{

using namespace test;

class ClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        served = test::make_temp_dir();
        out = test::make_temp_dir();
        for (const auto& [name, contents] : files) {
            test::write_file(served + "/" + name, contents);
        }
        test::ServerOptions options;
        options.directory = served;
        server = test::start_server(options);
        ASSERT_GT(server.pid, 0);
        port = std::to_string(server.port);
    }

    void TearDown() override
    {
        test::stop_server(server);
        test::remove_tree(server.logs);
        test::remove_tree(served);
        test::remove_tree(out);
    }

    ClientRun client(std::vector<std::string> args, const RunOptions& options = {})
    {
        args.insert(args.begin(), {"-H", "127.0.0.1", "-p", port});
        return run_client(args, out, options);
    }

    const std::vector<std::pair<std::string, std::string>> files = {
        {"notes.txt", "hello\n"}, {"Zeta", "z"}, {"alpha.bin", binary_contents(300000)}, {"empty", ""},
        {"b c", "space"},
    };
    // Byte order: upper case before lower case.
    const std::vector<std::string> sorted = {"Zeta", "alpha.bin", "b c", "empty", "notes.txt"};
    std::string served;
    std::string out;
    std::string port;
    test::Server server;
};

std::string joined(const std::vector<std::string>& names, char end)
{
    std::string text;
    for (const std::string& name : names) {
        text += name;
        text += end;
    }
    return text;
}

TEST_F(ClientTest, ListPrintsSortedNamesWithEndpointFromEnvironment)
{
    const ClientRun run = run_client({"list"}, out, {.env = {{"HOST", "127.0.0.1"}, {"PORT", port}}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, joined(sorted, '\n'));
    EXPECT_EQ(run.err, "");
}

TEST_F(ClientTest, ListUnsortedKeepsServerOrderAndNullSeparates)
{
    // The server's own order, as a raw list request sees it.
    const int fd = test::connect_to(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::send_all(fd, test::encode(1, "")));
    const auto reply = test::read_message(fd);
    close(fd);
    ASSERT_TRUE(reply);
    const auto order = test::parse_list(reply->payload);
    ASSERT_TRUE(order);

    const ClientRun unsorted = client({"list", "--unsorted"});
    EXPECT_EQ(unsorted.status, 0) << unsorted.err;
    EXPECT_EQ(unsorted.out, joined(*order, '\n'));

    const ClientRun null = client({"list", "-0"});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(null.out, joined(sorted, '\0'));

    const ClientRun both = client({"-U0", "list"});
    EXPECT_EQ(both.out, joined(*order, '\0'));
}

TEST_F(ClientTest, GetSavesExactBytesOverOneConnectionAndLeavesNoTemporaryFile)
{
    const ClientRun run = client({"get", "alpha.bin", "notes.txt", "empty", "b c"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, ""); // no progress bar when standard error is no terminal
    for (const std::string name : {"alpha.bin", "notes.txt", "empty", "b c"}) {
        EXPECT_EQ(test::read_file(out + "/" + name), test::read_file(served + "/" + name)) << name;
    }
    EXPECT_EQ(entries(out), (std::vector<std::string>{"alpha.bin", "b c", "empty", "notes.txt"}));
    ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving"));
    EXPECT_EQ(test::count_of(test::server_stderr(server), "info: start serving"), 1U);
    EXPECT_EQ(test::count_of(test::server_stderr(server), "serve_file("), 8U); // two lines a request
}

TEST_F(ClientTest, GetWritesWhereOutputSays)
{
    std::filesystem::create_directory(out + "/sub");
    test::write_file(out + "/notes.txt", "an older file that is replaced");

    const ClientRun file = client({"get", "alpha.bin", "-o", "copy.bin"});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(test::read_file(out + "/copy.bin"), test::read_file(served + "/alpha.bin"));

    const ClientRun directory = client({"get", "-o", "sub", "notes.txt", "Zeta"});
    EXPECT_EQ(directory.status, 0) << directory.err;
    EXPECT_EQ(test::read_file(out + "/sub/notes.txt"), "hello\n");
    EXPECT_EQ(test::read_file(out + "/sub/Zeta"), "z");

    const ClientRun replaced = client({"get", "notes.txt"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(test::read_file(out + "/notes.txt"), "hello\n");

    const ClientRun standard_output = client({"get", "-o", "-", "alpha.bin", "notes.txt"});
    EXPECT_EQ(standard_output.status, 0) << standard_output.err;
    EXPECT_EQ(standard_output.out, test::read_file(served + "/alpha.bin") + "hello\n");

    EXPECT_EQ(entries(out), (std::vector<std::string>{"copy.bin", "notes.txt", "sub"}));
    EXPECT_EQ(entries(out + "/sub"), (std::vector<std::string>{"Zeta", "notes.txt"}));
}

TEST_F(ClientTest, MissingFileReportsServerTextAndOthersAreStillFetched)
{
    const ClientRun alone = client({"get", "missing"});
    EXPECT_EQ(alone.status, SERVER);
    EXPECT_EQ(alone.err, "fileclient: server error for \"missing\": file is inaccessible\n");
    EXPECT_EQ(entries(out), std::vector<std::string>{});

    const ClientRun among = client({"get", "notes.txt", "missing", "alpha.bin"});
    EXPECT_EQ(among.status, SERVER);
    EXPECT_NE(among.err.find("file is inaccessible"), std::string::npos) << among.err;
    EXPECT_EQ(entries(out), (std::vector<std::string>{"alpha.bin", "notes.txt"}));
    EXPECT_EQ(test::read_file(out + "/alpha.bin"), test::read_file(served + "/alpha.bin"));

    const ClientRun to_stdout = client({"get", "-o", "-", "missing"});
    EXPECT_EQ(to_stdout.status, SERVER);
    EXPECT_EQ(to_stdout.out, "");
}

TEST_F(ClientTest, EmptyDirectoryListIsTheServersError)
{
    for (const auto& [name, contents] : files) {
        std::filesystem::remove(served + "/" + name);
    }
    const ClientRun run = client({"list"});
    EXPECT_EQ(run.status, SERVER);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "fileclient: server error for the list: unable to enumerate files\n");
}

// A time-out of 0 is no limit, as in other clients.
TEST_F(ClientTest, TimeOutZeroMeansNoLimit)
{
    const ClientRun run = client({"--timeout", "0", "--connect-timeout", "0", "get", "-o", "-", "notes.txt"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "hello\n");
}

TEST_F(ClientTest, BusyServerTimesOutWithHint)
{
    // The server is busy with this connection; the client's waits in the
    // listen backlog.
    const int holder = test::connect_to(server.port);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(test::wait_for_stderr(server, "info: start serving"));
    const ClientRun run = client({"--timeout", "0.3", "list"});
    close(holder);
    EXPECT_EQ(run.status, NETWORK);
    EXPECT_NE(run.err.find("no reply from 127.0.0.1:" + port + " within 0.3 s"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("serves one client at a time"), std::string::npos) << run.err;
}

// A local failure on one file is reported, and the files after it are still
// fetched over the same connection: the rest of a reply that could not be
// written is read and dropped, so the next reply is read from its start.
TEST_F(ClientTest, LocalFailureOnOneFileStillFetchesTheOthers)
{
    const std::string alpha = test::read_file(served + "/alpha.bin");
    // Half of alpha.bin fits under the file size limit, so its reply is cut
    // off in the middle; SIGXFSZ keeps its default, as in a user's shell.
    const rlim_t limit = alpha.size() / 2;
    std::filesystem::create_directory(out + "/in-the-way");
    std::filesystem::create_directory(out + "/in-the-way/notes.txt");
    std::filesystem::create_directory(out + "/full");

    const ClientRun directory = client({"get", "-o", "in-the-way", "notes.txt", "alpha.bin", "Zeta"});
    EXPECT_EQ(directory.status, LOCAL);
    EXPECT_EQ(directory.err, "fileclient: in-the-way/notes.txt is a directory\n");
    EXPECT_EQ(test::read_file(out + "/in-the-way/alpha.bin"), alpha);
    EXPECT_EQ(test::read_file(out + "/in-the-way/Zeta"), "z");

    const ClientRun full = client({"get", "-o", "full", "alpha.bin", "notes.txt", "missing", "Zeta"},
                                  {.file_size_limit = limit});
    EXPECT_EQ(full.status, LOCAL); // the first failure's, not the server error's after it
    EXPECT_EQ(full.err, "fileclient: writing full/alpha.bin: File too large\n"
                        "fileclient: server error for \"missing\": file is inaccessible\n");
    EXPECT_EQ(entries(out + "/full"), (std::vector<std::string>{"Zeta", "notes.txt"}));
    EXPECT_EQ(test::read_file(out + "/full/notes.txt"), "hello\n");

    const ClientRun nowhere = client({"get", "Zeta", "-o", "no/such/dir/file"});
    EXPECT_EQ(nowhere.status, LOCAL);
    EXPECT_EQ(nowhere.err, "fileclient: cannot create a file in no/such/dir: No such file or directory\n");
    EXPECT_EQ(entries(out), (std::vector<std::string>{"full", "in-the-way"}));
    // One connection for each of the first two runs: the client never had to
    // start over; and none for the last, whose only file could not be written.
    ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving"));
    EXPECT_EQ(test::count_of(test::server_stderr(server), "info: start serving"), 2U);
}

// What -o finds at the target decides how it is written: a device, a FIFO or
// a socket is written into and stays what it was; only a regular file is
// replaced. Run as root, the client would otherwise replace /dev/null.
TEST_F(ClientTest, OutputIntoDeviceFifoOrSocketLeavesItInPlace)
{
    // A FIFO with its reader waiting, and a listening socket.
    ASSERT_EQ(mkfifo((out + "/fifo").c_str(), 0600), 0);
    const int fifo_end = open((out + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_end, 0);
    std::string from_fifo;
    std::thread fifo_reader([&] { from_fifo = read_until_closed(fifo_end); });
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = out + "/socket";
    socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::string from_socket;
    std::thread socket_reader([&] {
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, 10000) == 1) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            from_socket = read_until_closed(fd);
            close(fd);
        }
    });

    // Like a device, a FIFO or a socket takes any number of files, one after
    // the other, through one opening: its reader sees the end after the last.
    const ClientRun fifo = client({"get", "notes.txt", "Zeta", "-o", "fifo"});
    fifo_reader.join();
    close(fifo_end);
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(from_fifo, "hello\nz");
    const ClientRun into_socket = client({"get", "Zeta", "notes.txt", "-o", "socket"});
    socket_reader.join();
    close(listener);
    EXPECT_EQ(into_socket.status, 0) << into_socket.err;
    EXPECT_EQ(from_socket, "zhello\n");
    // Standard output through a link made like /dev/stdout, into a pipe as
    // in `-o /dev/stdout | less`. (The real one is not risked: a client that
    // replaced it would replace the system's.)
    std::filesystem::create_symlink("/proc/self/fd/1", out + "/stdout");
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(pipe2(pipe_ends.data(), O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
    std::string from_pipe;
    std::thread pipe_reader([&] { from_pipe = read_until_closed(pipe_ends[0]); });
    RunOptions into_pipe;
    into_pipe.stdout_fd = pipe_ends[1];
    const ClientRun to_stdout = client({"get", "notes.txt", "-o", "stdout"}, into_pipe);
    close(pipe_ends[1]);
    pipe_reader.join();
    close(pipe_ends[0]);
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(from_pipe, "hello\n");
    EXPECT_TRUE(std::filesystem::is_symlink(out + "/stdout"));

    // A device node made here stands in for /dev/null (making one needs root).
    const bool device = mknod((out + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (device) {
        const ClientRun null = client({"get", "alpha.bin", "-o", "null"});
        EXPECT_EQ(null.status, 0) << null.err;
    }
    struct stat status {
    };
    for (const auto& [name, type] : {std::pair<const char*, mode_t>{"fifo", S_IFIFO},
                                     {"socket", S_IFSOCK},
                                     {"null", device ? S_IFCHR : 0}}) {
        if (type != 0) {
            ASSERT_EQ(lstat((out + "/" + name).c_str(), &status), 0) << name;
            EXPECT_EQ(status.st_mode & S_IFMT, type) << name;
        }
    }
    EXPECT_EQ(entries(out), device ? (std::vector<std::string>{"fifo", "null", "socket", "stdout"})
                                   : (std::vector<std::string>{"fifo", "socket", "stdout"}));
}

// Into a pipe, standard output or a FIFO, a file's bytes go straight from the
// connection: the client writes none of them itself (its write count stays
// far below the file), yet every byte arrives, each file exactly as long as
// its reply when several follow one another.
TEST_F(ClientTest, BytesIntoAPipeMoveStraightFromTheConnection)
{
    const std::string big = binary_contents(std::size_t{8} << 20U);
    test::write_file(served + "/big", big);
    const std::string expected = "hello\n" + big + "z";
    ASSERT_EQ(mkfifo((out + "/fifo").c_str(), 0600), 0);
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "into a FIFO" : "into standard output");
        std::string from_pipe;
        ClientRun run;
        if (fifo) {
            const int fifo_end = open((out + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fifo_end, 0);
            std::thread reader([&] { from_pipe = read_until_closed(fifo_end); });
            run = client({"get", "notes.txt", "big", "Zeta", "-o", "fifo"});
            reader.join();
            close(fifo_end);
        } else {
            run = run_into_pipe({"-H", "127.0.0.1", "-p", port, "get", "notes.txt", "big", "Zeta", "-o", "-"},
                                out, from_pipe);
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(from_pipe.size(), expected.size());
        EXPECT_TRUE(from_pipe == expected);
        const long long written = io_count(run.io, "wchar");
        EXPECT_GE(written, 0) << run.io;
        EXPECT_LT(written, static_cast<long long>(big.size() / 2)) << run.io;
    }
}

// A symbolic link is followed: what it leads to is replaced, the link stays,
// and a link to a file not yet there creates that file.
TEST_F(ClientTest, SymbolicLinksAreFollowedToTheFileReplaced)
{
    std::filesystem::create_directory(out + "/real");
    test::write_file(out + "/real/kept.txt", "old");
    std::filesystem::create_symlink("real/kept.txt", out + "/link");
    std::filesystem::create_symlink("link", out + "/link-to-link");
    std::filesystem::create_symlink("real/new.txt", out + "/dangling");

    const ClientRun through_two = client({"get", "notes.txt", "-o", "link-to-link"});
    EXPECT_EQ(through_two.status, 0) << through_two.err;
    EXPECT_EQ(test::read_file(out + "/real/kept.txt"), "hello\n");
    const ClientRun to_new = client({"get", "Zeta", "-o", "dangling"});
    EXPECT_EQ(to_new.status, 0) << to_new.err;
    EXPECT_EQ(test::read_file(out + "/real/new.txt"), "z");

    for (const char* link : {"link", "link-to-link", "dangling"}) {
        EXPECT_TRUE(std::filesystem::is_symlink(out + "/" + link)) << link;
    }
    EXPECT_EQ(entries(out + "/real"), (std::vector<std::string>{"kept.txt", "new.txt"}));
}

TEST_F(ClientTest, ReplacedFileKeepsItsPermissionBits)
{
    for (const mode_t mode : {0600U, 0640U, 0755U}) {
        test::write_file(out + "/notes.txt", "old");
        ASSERT_EQ(chmod((out + "/notes.txt").c_str(), mode), 0);
        const ClientRun run = client({"get", "notes.txt"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(test::read_file(out + "/notes.txt"), "hello\n");
        struct stat status {
        };
        ASSERT_EQ(stat((out + "/notes.txt").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777U, mode) << std::oct << mode;
    }
}

// The user nobody may replace its own writable file, but not one it may not
// write, even in a directory where it may create files.
TEST_F(ClientTest, FileTheUserMayNotWriteIsNotReplaced)
{
    // nobody must reach the program and the directory it writes in.
    const std::string programs = test::make_temp_dir();
    const std::string binary = test::reachable_copy(FILECLIENT_BINARY, programs);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    test::write_file(out + "/notes.txt", "protected");
    test::write_file(out + "/Zeta", "writable");
    ASSERT_EQ(chmod((out + "/notes.txt").c_str(), 0444), 0);
    ASSERT_EQ(chmod((out + "/Zeta").c_str(), 0666), 0);

    RunOptions as_nobody;
    as_nobody.binary = binary;
    as_nobody.unprivileged = true;
    const ClientRun refused = client({"get", "notes.txt"}, as_nobody);
    EXPECT_EQ(refused.status, LOCAL);
    EXPECT_EQ(refused.err, "fileclient: cannot replace notes.txt: Permission denied\n");
    EXPECT_EQ(test::read_file(out + "/notes.txt"), "protected");
    const ClientRun allowed = client({"get", "Zeta"}, as_nobody);
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(test::read_file(out + "/Zeta"), "z");
    EXPECT_EQ(entries(out), (std::vector<std::string>{"Zeta", "notes.txt"}));
    test::remove_tree(programs);
}

TEST_F(ClientTest, NoClobberLeavesExistingFilesAlone)
{
    test::write_file(out + "/notes.txt", "old");
    const ClientRun run = client({"get", "-n", "notes.txt", "Zeta"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "fileclient: notes.txt exists; left as it is (--no-clobber)\n");
    EXPECT_EQ(test::read_file(out + "/notes.txt"), "old");
    EXPECT_EQ(test::read_file(out + "/Zeta"), "z");
    EXPECT_EQ(entries(out), (std::vector<std::string>{"Zeta", "notes.txt"}));
    // Only the file that was not there was asked for.
    ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving"));
    EXPECT_EQ(test::count_of(test::server_stderr(server), "serve_file("), 2U);
}

// A terminal on standard error shows the progress bar, and -q hides it.
TEST_F(ClientTest, ProgressBarOnlyOnTerminal)
{
    for (const bool quiet : {false, true}) {
        std::vector<std::string> args = {"get", "alpha.bin"};
        if (quiet) {
            args.push_back("-q");
        }
        Terminal terminal = open_terminal();
        const ClientRun run = client(args, {.stderr_fd = terminal.terminal});
        const std::string screen = close_terminal(terminal);
        EXPECT_EQ(run.status, 0);
        if (quiet) {
            EXPECT_EQ(screen, "");
        } else {
            EXPECT_NE(screen.find("alpha.bin ["), std::string::npos) << screen;
            EXPECT_NE(screen.find("100%  293.0 KiB / 293.0 KiB"), std::string::npos) << screen;
        }
    }
}

struct ReplyCase {
    const char* what;
    std::vector<std::string> args;
    std::string reply;
    int status;
    const char* message;
};

TEST(ClientReplies, FailuresLeaveNoFileAndHaveTheirExitStatus)
{
    const std::string partial(1000, 'x');
    const std::vector<ReplyCase> cases = {
        {"closed mid-file",
         {"get", "f"},
         test::encode(100001, 0, partial),
         NETWORK,
         "closed the connection after 1000 of 100000 bytes of \"f\""},
        {"closed mid-file to stdout",
         {"get", "f", "-o", "-"},
         test::encode(100001, 0, partial),
         NETWORK,
         "closed the connection after 1000"},
        {"closed mid-header",
         {"get", "f"},
         std::string("\0\0", 2),
         NETWORK,
         "closed the connection in the middle of a reply header"},
        {"closed without reply", {"get", "f"}, "", NETWORK, "closed the connection without a reply"},
        {"length 0", {"get", "f"}, test::encode(0, 0, ""), PROTOCOL, "malformed reply: length 0"},
        {"list for a file",
         {"get", "f"},
         test::encode(1, test::list_payload({"f"})),
         PROTOCOL,
         "malformed reply: type 1 in answer to the request for \"f\""},
        {"unknown type", {"list"}, test::encode(7, "?"), PROTOCOL, "malformed reply: type 7 in answer"},
        {"entry past the end",
         {"list"},
         test::encode(1, "\x05"
                         "abc"),
         PROTOCOL,
         "bad name entry at byte 0"},
        {"empty entry",
         {"list"},
         test::encode(1, std::string("\x01"
                                     "a\0",
                                     3)),
         PROTOCOL,
         "bad name entry at byte 2"},
        // A name that could not be a file's: a zero byte would split it under
        // list -0, and a '/' would make it a path.
        {"zero byte in a name",
         {"list"},
         test::encode(1, test::list_payload({"ok", std::string("innocent\0.bashrc", 16)})),
         PROTOCOL,
         "malformed reply: a name with a zero byte at byte 3 of the list"},
        {"slash in a name",
         {"list"},
         test::encode(1, test::list_payload({"ok", "../.bashrc"})),
         PROTOCOL,
         "malformed reply: a name with '/' at byte 3 of the list"},
        // The server never lists a hidden name; one in a list would have
        // list -0 | xargs -0 fileclient get -- replace a dotfile.
        {"hidden name",
         {"list"},
         test::encode(1, test::list_payload({"ok", ".bashrc"})),
         PROTOCOL,
         "malformed reply: a hidden name at byte 3 of the list"},
        // mirror and get --all take their names from the list, through the
        // same checks: a hostile list writes nothing.
        {"mirror of a name with '/'",
         {"mirror", "."},
         test::encode(1, test::list_payload({"ok", "../.bashrc"})),
         PROTOCOL,
         "malformed reply: a name with '/' at byte 3 of the list"},
        {"mirror of a name with a zero byte",
         {"get", "--all"},
         test::encode(1, test::list_payload({"ok", std::string("f\0.bashrc", 9)})),
         PROTOCOL,
         "malformed reply: a name with a zero byte at byte 3 of the list"},
        {"mirror of a hidden name",
         {"mirror", "."},
         test::encode(1, test::list_payload({"f", ".bashrc"})),
         PROTOCOL,
         "malformed reply: a hidden name at byte 2 of the list"},
        {"list cut short",
         {"list"},
         test::encode(101, 1,
                      "\x02"
                      "ab"),
         NETWORK,
         "after 3 of 100 bytes of the list"},
        {"huge error text", {"list"}, test::encode(0x01000000, 255, "x"), PROTOCOL, "an error text of"},
        {"error text",
         {"get", "f"},
         test::encode(255, "no\nway"),
         SERVER,
         "server error for \"f\": no\\x0away"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = test::make_temp_dir();
        // An older file of the same name survives a failed transfer.
        test::write_file(out + "/f", "old");
        ScriptedServer server = start_scripted(c.reply);
        std::vector<std::string> args = {"-p", std::to_string(server.port), "--timeout", "5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ClientRun run = run_client(args, out);
        stop_scripted(server);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(entries(out), std::vector<std::string>{"f"});
        EXPECT_EQ(test::read_file(out + "/f"), "old");
        if (c.args.back() == "-") {
            EXPECT_EQ(run.out, partial); // what arrived was passed on; the status tells it is cut
        } else {
            EXPECT_EQ(run.out, ""); // a list is printed only once all of it is known to be sound
        }
        test::remove_tree(out);
    }
}

// Into a pipe, where the bytes go straight from the connection, every rule of
// the copying path holds: a reply that arrives together with the next one
// gives exactly its own bytes; a connection closed mid-file, or one that
// stalls beyond the time-out, is the same network failure, with what arrived
// passed on; and a pipe whose reader went away is a local failure, the rest
// of the reply still read so that the next file is asked for on the same
// connection.
TEST(ClientReplies, IntoAPipeEveryReplyRuleHolds)
{
    const std::string first = binary_contents(70000);
    const std::string second = "second";
    const std::string both =
        test::encode(static_cast<std::uint32_t>(first.size() + 1), 0, first) + test::encode(0, second);
    ScriptedServer server = start_sending_all(both);
    std::string from_pipe;
    const ClientRun together = run_into_pipe(
        {"-p", std::to_string(server.port), "--timeout", "5", "get", "a", "b", "-o", "-"}, "/", from_pipe);
    stop_scripted(server);
    EXPECT_EQ(together.status, 0) << together.err;
    EXPECT_TRUE(from_pipe == first + second) << from_pipe.size();

    const std::string partial(1000, 'x');
    ScriptedServer cut = start_scripted(test::encode(100001, 0, partial));
    const ClientRun closed = run_into_pipe(
        {"-p", std::to_string(cut.port), "--timeout", "5", "get", "f", "-o", "-"}, "/", from_pipe);
    stop_scripted(cut);
    EXPECT_EQ(closed.status, NETWORK) << closed.err;
    EXPECT_NE(closed.err.find("closed the connection after 1000 of 100000 bytes of \"f\""), std::string::npos)
        << closed.err;
    EXPECT_EQ(from_pipe, partial);

    // A server that stops sending is waited for no longer than the time-out.
    ScriptedServer stalling = start_scripted(
        std::vector<Scripted>{{test::encode(100001, 0, partial), std::chrono::milliseconds(3000)}});
    const ClientRun stalled = run_into_pipe(
        {"-p", std::to_string(stalling.port), "--timeout", "0.5", "get", "f", "-o", "-"}, "/", from_pipe);
    stop_scripted(stalling);
    EXPECT_EQ(stalled.status, NETWORK) << stalled.err;
    EXPECT_NE(stalled.err.find("stalled: nothing moved for 0.5 s"), std::string::npos) << stalled.err;
    EXPECT_EQ(from_pipe, partial);

    const std::string whole = test::encode(static_cast<std::uint32_t>(first.size() + 1), 0, first);
    ScriptedServer served = start_sending_all(whole + whole);
    RunOptions no_sigpipe;
    no_sigpipe.ignore_sigpipe = true;
    const ClientRun gone =
        run_into_pipe({"-p", std::to_string(served.port), "--timeout", "5", "get", "f", "g", "-o", "-"}, "/",
                      from_pipe, no_sigpipe, true);
    stop_scripted(served);
    EXPECT_EQ(gone.status, LOCAL) << gone.err;
    EXPECT_EQ(test::count_of(gone.err, "writing standard output: Broken pipe"), 2U) << gone.err;
    EXPECT_EQ(gone.err.find("receiving"), std::string::npos) << gone.err;
}

// Names come from whoever may create files on the server. On a terminal they
// are shown escaped, in the form a shell reads back into the same name, so
// that they cannot clear the screen or retitle the window and a name copied
// from the screen still names the file; into a file or a pipe, and with -0,
// they are passed on as they are.
TEST(ClientReplies, ListedNamesReachATerminalEscaped)
{
    const std::vector<std::string> names = {"plain",
                                            "title\x1b]0;owned\x07",
                                            "clear\x1b[2J",
                                            "tab\there",
                                            "it's\x01",
                                            "b\xe2\x80\xae"
                                            "A"};
    const std::string escaped = "plain\n$'title\\x1b]0;owned\\x07'\n$'clear\\x1b[2J'\n$'tab\\x09here'\n"
                                "$'it\\'s\\x01'\n$'b\\xe2\\x80\\xaeA'\n";
    std::string raw;
    for (const std::string& name : names) {
        raw += name + "\n";
    }
    const std::string out = test::make_temp_dir();
    for (const bool terminal : {true, false}) {
        for (const char* command : {"-U", "-U0"}) {
            SCOPED_TRACE(std::string(command) + (terminal ? " on a terminal" : " into a file"));
            Terminal screen = open_terminal();
            termios mode{};
            ASSERT_EQ(tcgetattr(screen.terminal, &mode), 0);
            cfmakeraw(&mode); // the bytes as the client wrote them, no \r added
            ASSERT_EQ(tcsetattr(screen.terminal, TCSANOW, &mode), 0);
            ScriptedServer server = start_scripted(test::encode(1, test::list_payload(names)));
            RunOptions options;
            options.stdout_fd = terminal ? screen.terminal : -1;
            const ClientRun run =
                run_client({"-p", std::to_string(server.port), command, "list"}, out, options);
            stop_scripted(server);
            const std::string shown = terminal ? close_terminal(screen) : run.out;
            if (!terminal) {
                close_terminal(screen);
            }
            EXPECT_EQ(run.status, 0) << run.err;
            if (std::string(command) == "-U0") {
                std::string separated = raw;
                std::replace(separated.begin(), separated.end(), '\n', '\0');
                EXPECT_EQ(shown, separated);
            } else {
                EXPECT_EQ(shown, terminal ? escaped : raw);
            }
        }
    }
    test::remove_tree(out);
}

// The length field allows lists of up to 4 GiB. One of 69 MB, longer than a
// fixed cap of 64 MiB would take, arrives in pieces that split its entries and
// is taken whole and sorted.
TEST(ClientReplies, LongListIsTakenWhole)
{
    constexpr int COUNT = 280000;
    const std::string prefix(240, 'n');
    std::string payload;
    for (int i = COUNT - 1; i >= 0; --i) { // descending, so that sorting shows
        const std::string name = prefix + std::to_string(1000000 + i);
        payload += static_cast<char>(name.size());
        payload += name;
    }
    ASSERT_GT(payload.size(), 64U << 20U);
    const std::string out = test::make_temp_dir();
    ScriptedServer server = start_scripted(test::encode(1, payload));
    const ClientRun run = run_client({"-p", std::to_string(server.port), "list"}, out);
    stop_scripted(server);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), payload.size()); // a newline for every length byte
    EXPECT_EQ(run.out.substr(0, 248), prefix + "1000000\n");
    EXPECT_EQ(run.out.substr(run.out.size() - 248), prefix + std::to_string(1000000 + COUNT - 1) + "\n");
    test::remove_tree(out);
}

// A header may announce 4 GiB. Memory is taken only as bytes arrive, so such a
// header followed by a few bytes costs next to nothing: the client runs here
// with far less address space than was announced.
TEST(ClientReplies, HeaderAnnouncingFourGiBCostsOnlyWhatArrives)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
    const std::string out = test::make_temp_dir();
    ScriptedServer server = start_scripted(test::encode(0xffffffffU, 1, test::list_payload({"a", "b"})));
    RunOptions options;
    options.address_limit = rlim_t{256} << 20U;
    const ClientRun run = run_client({"-p", std::to_string(server.port), "list"}, out, options);
    stop_scripted(server);
    EXPECT_EQ(run.status, NETWORK) << run.err;
    EXPECT_EQ(run.err, "fileclient: 127.0.0.1:" + std::to_string(server.port) +
                           " closed the connection after 4 of 4294967294 bytes of the list\n");
    EXPECT_EQ(run.out, "");
    test::remove_tree(out);
}

TEST(ClientReplies, ConnectionRefusedIsNetworkError)
{
    const std::string out = test::make_temp_dir();
    const std::uint16_t port = test::free_port();
    const ClientRun run = run_client({"-p", std::to_string(port), "get", "f"}, out);
    EXPECT_EQ(run.status, NETWORK);
    EXPECT_EQ(run.err,
              "fileclient: cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
    EXPECT_EQ(entries(out), std::vector<std::string>{});
    test::remove_tree(out);
}

// Names a pipeline could misread. A name "-" is a file like any other, never
// standard output. One name a line never shows a name holding a newline as two
// lines: such a name is left out, with a warning that names -0, which shows it.
TEST_F(ClientTest, ListedNamesCannotSteerAPipeline)
{
    test::write_file(served + "/-", "dash");
    test::write_file(served + "/x\n.bashrc", "payload");

    const ClientRun dash = client({"get", "-"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, "");
    EXPECT_EQ(test::read_file(out + "/-"), "dash");

    const ClientRun lines = client({"list"});
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_EQ(lines.out, "-\n" + joined(sorted, '\n'));
    EXPECT_EQ(lines.err, "fileclient: left out 1 name holding a newline, which one a line cannot show; "
                         "list -0 shows every name\n");
    const ClientRun null = client({"list", "-0"});
    EXPECT_EQ(null.out, std::string("-\0", 2) + joined(sorted, '\0') + std::string("x\n.bashrc\0", 10));
    EXPECT_EQ(entries(out), std::vector<std::string>{"-"});
}

// mirror fetches every listed file into its directory, made when missing,
// over several connections with -j, and ends with a summary; -n keeps what
// is there. get --all does the same into -o DIRECTORY.
TEST_F(ClientTest, MirrorFetchesEveryListedFile)
{
    test::write_file(served + "/-", "dash");
    test::write_file(served + "/new\nline", "two lines");
    const ClientRun run = client({"mirror", "copy", "-j", "3"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // Said once: this server shows no subdirectories, so the mirror holds
    // its top level only.
    const std::string note = "fileclient: note: 127.0.0.1:" + port +
                             " does not list directories (a server without the extensions): only its top "
                             "level is mirrored\n";
    EXPECT_EQ(run.err.rfind(note + "fileclient: 7 fetched, 0 kept, 0 failed; 293.0 KiB in ", 0), 0U)
        << run.err;
    EXPECT_EQ(count_of(run.err, "note:"), 1U) << run.err;
    std::vector<std::string> all = sorted;
    all.insert(all.begin(), "-");
    all.push_back("new\nline");
    std::sort(all.begin(), all.end());
    EXPECT_EQ(entries(out + "/copy"), all);
    for (const std::string& name : all) {
        EXPECT_EQ(test::read_file(out + "/copy/" + name), test::read_file(served + "/" + name)) << name;
    }

    std::filesystem::remove(out + "/copy/Zeta");
    std::filesystem::create_directory(out + "/more");
    const ClientRun again = client({"mirror", "copy", "-n"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("fileclient: 1 fetched, 6 kept, 0 failed; 1 B in "), std::string::npos)
        << again.err;
    EXPECT_EQ(test::read_file(out + "/copy/Zeta"), "z");
    const ClientRun all_files = client({"get", "--all", "-o", "more", "-q"});
    EXPECT_EQ(all_files.status, 0) << all_files.err;
    EXPECT_EQ(all_files.err, "");
    EXPECT_EQ(entries(out + "/more"), all);
}

// Against a server that serves one client at a time the extra connections
// wait their turn; every per-file guarantee holds: the first failure's status,
// the other files still fetched, nothing left of the file that failed.
TEST_F(ClientTest, ParallelGetKeepsEveryPerFileGuarantee)
{
    test::write_file(out + "/notes.txt", "kept");
    const ClientRun run =
        client({"get", "-j", "3", "-n", "alpha.bin", "missing", "notes.txt", "Zeta", "b c", "empty"});
    EXPECT_EQ(run.status, SERVER) << run.err;
    // In the order the connections came to them.
    EXPECT_NE(run.err.find("fileclient: notes.txt exists; left as it is (--no-clobber)\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("fileclient: server error for \"missing\": file is inaccessible\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(test::count_of(run.err, "\n"), 2U) << run.err;
    EXPECT_EQ(entries(out), (std::vector<std::string>{"Zeta", "alpha.bin", "b c", "empty", "notes.txt"}));
    EXPECT_EQ(test::read_file(out + "/alpha.bin"), test::read_file(served + "/alpha.bin"));
    EXPECT_EQ(test::read_file(out + "/notes.txt"), "kept");
    ASSERT_TRUE(test::wait_for_stderr(server, "info: done serving"));
    // However many connections the threads got to open, at most three.
    EXPECT_LE(test::count_of(test::server_stderr(server), "info: start serving"), 3U);
}

// On a terminal a get of several files shows one line for the whole job, not
// one a file or one a connection.
TEST_F(ClientTest, ProgressShowsTheWholeJobOnOneLine)
{
    Terminal terminal = open_terminal();
    const ClientRun run =
        client({"get", "-j", "2", "alpha.bin", "notes.txt", "Zeta"}, {.stderr_fd = terminal.terminal});
    const std::string screen = close_terminal(terminal);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(screen.find("3/3 files ["), std::string::npos) << screen;
    EXPECT_NE(screen.find("100%  293.0 KiB / 293.0 KiB"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("alpha.bin"), std::string::npos) << screen;
    EXPECT_EQ(test::count_of(screen, "\n"), 1U) << screen;
}

// A server that starts after the client is reached with --retry; without it
// the refused connection ends the run.
TEST(ClientRetry, ServerStartedLaterIsReached)
{
    const std::string served = test::make_temp_dir();
    const std::string out = test::make_temp_dir();
    test::write_file(served + "/notes.txt", "hello\n");
    const std::string port = std::to_string(test::free_port());
    ClientRun run;
    std::thread client([&] { run = run_client({"-p", port, "--retry", "3", "get", "notes.txt"}, out); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    test::ServerOptions options;
    options.directory = served;
    options.set_endpoint = false;
    options.env = {{"HOST", "127.0.0.1"}, {"PORT", port}};
    test::Server server = test::start_server(options);
    client.join();
    EXPECT_GT(server.pid, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(out + "/notes.txt"), "hello\n");
    EXPECT_NE(
        run.err.find("fileclient: cannot connect to 127.0.0.1:" + port +
                     ": Connection refused\nfileclient: trying \"notes.txt\" again in 1 s (retry 1 of 3)\n"),
        std::string::npos)
        << run.err;
    test::stop_server(server);
    test::remove_tree(server.logs);
    test::remove_tree(served);
    test::remove_tree(out);
}

// A file whose transfer was cut is fetched again from the start on a new
// connection, unless its first bytes already went to standard output, where
// they cannot be taken back. A refusal by the server is never tried again.
TEST(ClientRetry, OnlyTransientFailuresAreTriedAgain)
{
    const std::string whole = binary_contents(100000);
    const std::string cut = test::encode(100001, 0, whole.substr(0, 1000));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<Scripted> script; // a connection for each try
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"reset mid-file",
         {"get", "f"},
         {{cut, {}, {}, true}, {test::encode(0, whole)}},
         0,
         "fileclient: trying \"f\" again in 1 s (retry 1 of 2)\n"},
        {"closed mid-file, then no reply",
         {"get", "f"},
         {{cut}, {""}, {test::encode(0, whole)}},
         0,
         "trying \"f\" again in 2 s (retry 2 of 2)"},
        {"retries run out",
         {"get", "f"},
         {{cut}, {cut}, {cut}},
         NETWORK,
         "closed the connection after 1000 of 100000 bytes of \"f\"\n"},
        {"cut on standard output", {"get", "f", "-o", "-"}, {{cut, {}, {}, true}}, NETWORK, "reset by peer"},
        {"refused by the server",
         {"get", "f"},
         {{test::encode(255, "file is inaccessible")}},
         SERVER,
         "fileclient: server error for \"f\": file is inaccessible\n"},
        {"list cut",
         {"list"},
         {{test::encode(5, 1, "\x01")}, {test::encode(1, test::list_payload({"f"}))}},
         0,
         "trying the list again in 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = test::make_temp_dir();
        test::write_file(out + "/f", "old");
        ScriptedServer server = start_scripted(c.script);
        std::vector<std::string> args = {"-p", std::to_string(server.port), "--retry", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ClientRun run = run_client(args, out);
        const std::size_t extra = stop_scripted(server);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(extra, 0U) << "tried again after its last scripted connection: " << run.err;
        EXPECT_EQ(entries(out), std::vector<std::string>{"f"});
        EXPECT_EQ(test::read_file(out + "/f"), c.status == 0 && c.args.front() == "get" ? whole : "old");
        if (c.args.back() == "-") {
            EXPECT_EQ(run.out, whole.substr(0, 1000));
        }
        test::remove_tree(out);
    }
}

// With -j 2 both connections are open at once; files that share one output
// (here standard output) still go into it one after the other, in order, over
// one connection.
TEST(ClientParallel, SeveralConnectionsAreOpenAtOnceUnlessTheOutputIsShared)
{
    const std::string out = test::make_temp_dir();
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "into standard output" : "into files");
        std::uint16_t port = 0;
        const int listener = listen_on_loopback(port);
        std::size_t together = 0;
        std::thread server = start_gathering(listener, together);
        std::vector<std::string> args = {"-p", std::to_string(port), "-j", "2", "get", "a", "b"};
        if (shared) {
            args.insert(args.end(), {"-o", "-"});
        }
        const ClientRun run = run_client(args, out);
        server.join();
        close(listener);
        EXPECT_EQ(run.status, 0) << run.err;
        if (shared) {
            EXPECT_EQ(together, 1U);
            EXPECT_EQ(run.out, "contents of acontents of b");
        } else {
            EXPECT_EQ(together, 2U);
            EXPECT_EQ(test::read_file(out + "/a"), "contents of a");
            EXPECT_EQ(test::read_file(out + "/b"), "contents of b");
        }
    }
    test::remove_tree(out);
}

// A transfer that stalls says so on its progress line instead of freezing on
// its last rate, and the failure that follows starts on a line of its own.
TEST(ClientProgress, StallIsShownAndFailureStartsItsOwnLine)
{
    const std::string out = test::make_temp_dir();
    ScriptedServer server = start_scripted(std::vector<Scripted>{
        {test::encode(100001, 0, std::string(1000, 'x')), std::chrono::milliseconds(3000)}});
    Terminal terminal = open_terminal();
    RunOptions options;
    options.stderr_fd = terminal.terminal;
    const ClientRun run = run_client({"-p", std::to_string(server.port), "get", "f"}, out, options);
    stop_scripted(server);
    const std::string screen = close_terminal(terminal);
    EXPECT_EQ(run.status, NETWORK);
    EXPECT_NE(screen.find("1000 B / 97.7 KiB  stalled, nothing for 0:02"), std::string::npos) << screen;
    const std::size_t message = screen.find("fileclient: 127.0.0.1:");
    ASSERT_NE(message, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(message - 2, 2), "\r\n") << screen; // the terminal's own \r before \n
    EXPECT_EQ(entries(out), std::vector<std::string>{});
    test::remove_tree(out);
}

// A server for the hostile cases: it lists `names` (repeats and all), answers

// Each file goes to its own target, whatever the targets before it were: a
// stream met in the middle of a run (a link to a FIFO here) takes that one
// file and no other, even when the first and last targets are one path, and
// two FIFOs (one device, two inodes) are two targets; a list that names a
// file twice has it fetched once, with a warning.
TEST(ClientHostile, EveryFileGoesToItsOwnTarget)
{
    const std::string out = test::make_temp_dir();
    std::filesystem::create_directory(out + "/g");
    std::string from_fifo;
    std::string from_other;
    std::thread reader = read_fifo(out + "/fifo", from_fifo);
    std::thread other = read_fifo(out + "/other", from_other);
    std::filesystem::create_symlink("../fifo", out + "/g/dev");
    std::filesystem::create_symlink("../other", out + "/g/dev2");
    AnsweringServer server;
    start_answering(server, {"a", "dev", "c", "a"});
    const std::string port = std::to_string(server.port);
    const ClientRun get = run_client({"-p", port, "get", "a", "dev", "c", "dev2", "a", "-o", "g"}, out);
    reader.join();
    other.join();
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(from_fifo, "contents of dev");
    EXPECT_EQ(from_other, "contents of dev2");
    EXPECT_EQ(entries(out + "/g"), (std::vector<std::string>{"a", "c", "dev", "dev2"}));
    EXPECT_EQ(test::read_file(out + "/g/c"), "contents of c");
    EXPECT_EQ(test::read_file(out + "/g/a"), "contents of a");

    // The same hostile list for a mirror, over two connections, with a FIFO
    // that nobody reads planted in the mirror's directory at a listed name:
    // it is refused at once, never opened (which would wait for a reader for
    // ever), and the other files are fetched.
    std::filesystem::create_directory(out + "/m");
    ASSERT_EQ(mkfifo((out + "/m/dev").c_str(), 0600), 0);
    {
        const std::lock_guard<std::mutex> hold(server.lock);
        server.asked.clear();
    }
    const ClientRun mirror = run_client({"-p", port, "-j", "2", "mirror", "m"}, out);
    stop_answering(server);
    EXPECT_EQ(mirror.status, LOCAL) << mirror.err;
    EXPECT_NE(mirror.err.find("fileclient: warning: the list names 1 file more than once; each is fetched "
                              "once\n"),
              std::string::npos)
        << mirror.err;
    EXPECT_NE(mirror.err.find("fileclient: m/dev is a FIFO, which a mirror does not write through; remove it "
                              "to fetch the file\n"),
              std::string::npos)
        << mirror.err;
    EXPECT_NE(mirror.err.find("fileclient: 2 fetched, 0 kept, 1 failed; "), std::string::npos) << mirror.err;
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(out + "/m/dev")));
    EXPECT_EQ(test::read_file(out + "/m/c"), "contents of c");
    EXPECT_EQ(test::read_file(out + "/m/a"), "contents of a");
    std::vector<std::string> asked = server.asked;
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "c"}));
    test::remove_tree(out);
}

// A mirror's memory follows the list's size: the names stay in the reply's
// bytes, with a few bytes more for each, never a path or a string a name. A
// list of 2,000,000 names (20 MB) is taken within an address space that a
// copy of each name as a path would overflow; the run then ends as the
// server closes the connection at the first file.
TEST(ClientHostile, MirrorMemoryFollowsTheListSize)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
    constexpr int COUNT = 2000000;
    std::vector<std::string> names;
    names.reserve(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        names.push_back(std::string("n").append(std::to_string(10000000 + i)));
    }
    const std::string out = test::make_temp_dir();
    ScriptedServer server = start_scripted(test::encode(1, test::list_payload(names)));
    names = {};
    RunOptions options;
    options.address_limit = rlim_t{160} << 20U;
    // Its length is the list's 20 MB and its names' sorting, which a loaded
    // machine takes long over.
    options.limit_stalls_only = true;
    const ClientRun run = run_client({"-p", std::to_string(server.port), "-q", "mirror", "m"}, out, options);
    stop_scripted(server);
    EXPECT_EQ(run.status, NETWORK) << run.err;
    EXPECT_NE(run.err.find("closed the connection"), std::string::npos) << run.err;
    EXPECT_EQ(entries(out + "/m"), std::vector<std::string>{});
    test::remove_tree(out);
}

// A mirror never writes through a symbolic link it did not make: a link in
// its directory, dangling or not, is refused (that file fails, the others are
// fetched, the link stays); with -n it is an existing entry, left alone.
// Quiet (-q) leaves out the note for each file kept.
TEST_F(ClientTest, MirrorRefusesLinksItDidNotMake)
{
    std::filesystem::create_directory(out + "/outside");
    std::filesystem::create_directory(out + "/m");
    test::write_file(out + "/outside/existing", "mine");
    std::filesystem::create_symlink("../outside/newfile", out + "/m/notes.txt");
    std::filesystem::create_symlink("../outside/existing", out + "/m/Zeta");

    const ClientRun run = client({"mirror", "m"});
    EXPECT_EQ(run.status, LOCAL) << run.err;
    EXPECT_NE(run.err.find("fileclient: m/notes.txt is a symbolic link, which a mirror does not write "
                           "through; remove it to fetch the file\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("fileclient: 3 fetched, 0 kept, 2 failed; "), std::string::npos) << run.err;
    EXPECT_EQ(entries(out + "/outside"), std::vector<std::string>{"existing"});
    EXPECT_EQ(test::read_file(out + "/outside/existing"), "mine");
    EXPECT_TRUE(std::filesystem::is_symlink(out + "/m/notes.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(out + "/m/Zeta"));
    EXPECT_EQ(test::read_file(out + "/m/alpha.bin"), test::read_file(served + "/alpha.bin"));

    for (const bool quiet : {false, true}) {
        std::vector<std::string> args = {"mirror", "m", "-n"};
        if (quiet) {
            args.push_back("-q");
        }
        const ClientRun kept = client(args);
        EXPECT_EQ(kept.status, 0) << kept.err;
        if (quiet) {
            EXPECT_EQ(kept.err, "");
        } else {
            EXPECT_NE(kept.err.find("fileclient: m/notes.txt exists; left as it is (--no-clobber)\n"),
                      std::string::npos)
                << kept.err;
            EXPECT_NE(kept.err.find("fileclient: 0 fetched, 5 kept, 0 failed; "), std::string::npos)
                << kept.err;
        }
        EXPECT_EQ(entries(out + "/outside"), std::vector<std::string>{"existing"});
        EXPECT_EQ(test::read_file(out + "/outside/existing"), "mine");
    }
    // With -n, a link that -o names is an entry that exists too: left alone.
    const ClientRun named = client({"get", "-n", "-o", "m/notes.txt", "notes.txt"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(entries(out + "/outside"), std::vector<std::string>{"existing"});
}

// Messages say what happened: a peer that answers in text speaks another
// protocol; a connection that carried replies and then closed was not a TLS
// port.
TEST(ClientHostile, MessagesSayWhatHappened)
{
    const std::string out = test::make_temp_dir();
    ScriptedServer http = start_scripted("HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n\r\n");
    const ClientRun text = run_client({"-p", std::to_string(http.port), "list"}, out);
    stop_scripted(http);
    EXPECT_EQ(text.status, PROTOCOL) << text.err;
    EXPECT_EQ(text.err, "fileclient: 127.0.0.1:" + std::to_string(http.port) +
                            " does not speak this protocol: it answered in text (\"HTTP/\"...); is it a "
                            "fileserver's port?\n");

    // A host that dies behind a proxy: the list came, then the connection
    // closed at the next request.
    std::uint16_t port = 0;
    const int listener = listen_on_loopback(port);
    std::thread dying([listener] {
        const int fd = accept_request(listener);
        if (fd >= 0) {
            test::send_all(fd, test::encode(1, test::list_payload({"f"})));
            test::read_exact(fd, 6); // the request for "f"
            close(fd);
        }
    });
    const ClientRun died = run_client({"-p", std::to_string(port), "mirror", "m"}, out);
    dying.join();
    close(listener);
    EXPECT_EQ(died.status, NETWORK) << died.err;
    EXPECT_NE(died.err.find("closed the connection without a reply\n"), std::string::npos) << died.err;
    EXPECT_EQ(died.err.find("TLS"), std::string::npos) << died.err;
    // Closed before any reply, it may be either, and the message names both.
    ScriptedServer closing = start_scripted("");
    const ClientRun first = run_client({"-p", std::to_string(closing.port), "list"}, out);
    stop_scripted(closing);
    EXPECT_NE(first.err.find("use --tls there; so does a proxy that reached no server"), std::string::npos)
        << first.err;
    test::remove_tree(out);
}

// With -j the status is the first failed file's in the order given, not the
// first failure to happen: here "b" fails at once (a directory is in its way)
// while the server takes its time to refuse "a".
TEST(ClientParallel, FirstFileGivenDecidesTheStatus)
{
    const std::string out = test::make_temp_dir();
    std::filesystem::create_directory(out + "/b");
    ScriptedServer server = start_scripted(std::vector<Scripted>{
        {"", std::chrono::milliseconds(500), test::encode(255, "file is inaccessible")}});
    const ClientRun run = run_client({"-p", std::to_string(server.port), "-j", "2", "get", "a", "b"}, out);
    stop_scripted(server);
    EXPECT_EQ(run.status, SERVER) << run.err;
    EXPECT_NE(run.err.find("fileclient: b is a directory\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("server error for \"a\""), std::string::npos) << run.err;
    test::remove_tree(out);
}

TEST(ClientUsage, BadCommandLinesAreUsageErrors)
{
    const std::string out = test::make_temp_dir();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"get"},
        {"list", "extra"},
        {"list", "-o", "file"},
        {"get", "-0", "f"},
        {"get", "-o", "", "f"},
        {"get", "-o", "file", "a", "b"},
        {"get", "../f"},
        {"get", "."},
        {"get", ""},
        {"get", std::string(300, 'n')},
        {"-p", "0", "list"},
        {"-p", "65536", "list"},
        {"-p", "50x", "list"},
        {"-p", "", "list"},
        {"-H", "", "list"},
        {"--timeout", "-1", "list"},
        {"-j", "0", "get", "f"},
        {"--parallel", "65", "get", "f"},
        {"-j", "2x", "get", "f"},
        {"-j", "2", "list"},
        {"--retry", "many", "get", "f"},
        {"--retry", "-1", "get", "f"},
        {"get", "--all", "f"},
        {"get", "--all", "-o", "-"},
        {"mirror"},
        {"mirror", "a", "b"},
        {"mirror", "d", "-o", "x"},
        {"--connect-timeout", "-1", "list"},
        {"--timeout", "soon", "list"},
        {"--bogus", "list"},
        {"-x", "list"},
        {"list", "-p"},
        {"--modify-window", "soon", "mirror", "d"},
        {"--modify-window", "86401", "mirror", "d"},
        {"--modify-window", "1", "get", "f"},
        {"--modify-window", "1", "list"},
        {"--delete", "get", "f"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& arg : args) {
            // Appended piece by piece: GCC 12's -Wrestrict misreads the
            // temporaries of "'" + ... + "' " when optimising.
            shown.append(1, '\'').append(arg, 0, 20).append("' ");
        }
        SCOPED_TRACE(shown);
        // A port the usage check must reject before anything is sent.
        const ClientRun run = run_client(args, out, {.env = {{"PORT", "1"}}});
        EXPECT_EQ(run.status, USAGE) << run.err;
        EXPECT_NE(run.err.find("fileclient: "), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
    const ClientRun bad_environment = run_client({"list"}, out, {.env = {{"PORT", "70536"}}});
    EXPECT_EQ(bad_environment.status, USAGE);
    EXPECT_NE(bad_environment.err.find("invalid port '70536' in $PORT"), std::string::npos)
        << bad_environment.err;
    EXPECT_EQ(entries(out), std::vector<std::string>{});

    // Messages that say what to write instead; none suggests an -o that
    // cannot help.
    const std::vector<std::pair<std::vector<std::string>, std::string>> advised = {
        {{"-H", "[::1]", "list"}, "fileclient: host '[::1]': an IPv6 address goes without brackets: -H ::1"},
        {{"-H", "[::1]:5000", "list"},
         "fileclient: host '[::1]:5000': the port goes in -p (or $PORT): -H ::1 -p 5000"},
        {{"-H", "files.example:5000", "list"},
         "fileclient: host 'files.example:5000': the port goes in -p (or $PORT): -H files.example -p 5000"},
    };
    for (const auto& [args, message] : advised) {
        const ClientRun run = run_client(args, out);
        EXPECT_EQ(run.status, USAGE) << run.err;
        EXPECT_EQ(run.err.rfind(message, 0), 0U) << run.err;
        EXPECT_EQ(run.err.find("-o"), std::string::npos) << run.err;
    }
    // A path cannot be saved under its own name; it is fetched with -o.
    const std::vector<std::pair<std::vector<std::string>, std::string>> paths = {
        {{"get", "sub/f"},
         "fileclient: \"sub/f\" cannot be saved under its own name: a path into a subdirectory (which "
         "only a server with the extensions serves) is fetched with -o FILE or -o -"},
        {{"get", "new\nline/f"}, "fileclient: $'new\\x0aline/f' cannot be saved under its own name"},
    };
    for (const auto& [args, message] : paths) {
        const ClientRun run = run_client(args, out);
        EXPECT_EQ(run.status, USAGE) << run.err;
        EXPECT_EQ(run.err.rfind(message, 0), 0U) << run.err;
    }
    const ClientRun host_from_environment = run_client({"list"}, out, {.env = {{"HOST", "[::1]:5000"}}});
    EXPECT_EQ(host_from_environment.status, USAGE);
    EXPECT_NE(host_from_environment.err.find("host '[::1]:5000' in $HOST: the port goes in -p"),
              std::string::npos)
        << host_from_environment.err;

    // A name of 299 bytes is the longest a request can carry, and is sent.
    const ClientRun longest =
        run_client({"-p", std::to_string(test::free_port()), "get", "-o", "-", std::string(299, 'n')}, out);
    EXPECT_EQ(longest.status, NETWORK) << longest.err;
    test::remove_tree(out);
}

TEST(ClientUsage, HelpDocumentsTheExitStatuses)
{
    const ClientRun run = run_client({"--help"}, "/");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* line : {"  2  usage error", "  3  local file error", "  4  network error",
                             "  5  the server answered with an error", "  6  protocol error"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
    }
}

// --help shows, on each command's usage line, every option that command
// takes: each is tried with it and taken (the run then fails only for want of
// a server). And every option the manual documents is in --help, and the
// other way round.
TEST(ClientUsage, HelpShowsEveryOptionOfEachCommand)
{
    const ClientRun help = run_client({"--help"}, "/");
    ASSERT_EQ(help.status, 0);
    const std::string out = make_temp_dir();
    // The words of each usage line after the command, and what stands for
    // its operands and option values when it is run.
    const std::map<std::string, std::string> values = {
        {"NAME...", "f"}, {"DIRECTORY", "d"}, {"N", "2"}, {"SECS", "1"}, {"FILE|DIRECTORY|-", "-"}};
    std::size_t lines = 0;
    std::istringstream usage(help.out.substr(0, help.out.find("\n\n")));
    std::string line;
    std::vector<std::string> args;
    const auto run_line = [&] {
        if (args.empty()) {
            return;
        }
        ++lines;
        std::vector<std::string> with_options = {"-p", std::to_string(test::free_port())};
        with_options.insert(with_options.end(), args.begin(), args.end());
        const ClientRun run = run_client(with_options, out);
        EXPECT_EQ(run.status, NETWORK) << line << "\n" << run.err;
        args.clear();
    };
    // The usage lines: "Usage: ..." and those indented after it.
    while (std::getline(usage, line) && (line.rfind("Usage: ", 0) == 0 || line.rfind(' ', 0) == 0)) {
        std::istringstream words(line);
        std::string word;
        // A line that goes on the one before has no "[OPTION]...".
        bool command_seen = line.find("[OPTION]...") == std::string::npos;
        if (!command_seen) {
            run_line();
        }
        while (words >> word) {
            if (!command_seen) {
                command_seen = word == "[OPTION]...";
                continue;
            }
            std::erase(word, '[');
            std::erase(word, ']');
            const std::size_t equals = word.find('=');
            if (equals != std::string::npos) {
                args.push_back(word.substr(0, equals + 1) + values.at(word.substr(equals + 1)));
            } else {
                args.push_back(values.count(word) != 0 ? values.at(word) : word);
            }
        }
    }
    run_line();
    EXPECT_EQ(lines, 4U) << help.out;
    for (const char* shown :
         {"list [-U] [-0]", "get NAME... [-n] [-j N] [--in-flight=N]",
          "get --all [-n] [-j N] [--in-flight=N]", "mirror DIRECTORY [-n] [-j N] [--in-flight=N]"}) {
        EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
    }

    // The long options of the manual and of --help are the same.
    const std::string manual = read_file(std::string(FILESERVER_SOURCE_DIR) + "/man/fileclient.1");
    // Every "--name" in `text`, the manual's escaped dashes ("\-") read as
    // dashes. Scanned by hand: GCC 12 warns inside <regex> under the
    // sanitizers.
    const auto long_options = [](std::string text) {
        for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) {
            text.erase(at, 1);
        }
        std::set<std::string> found;
        for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
            std::size_t end = at + 2;
            if (end >= text.size() || text[end] < 'a' || text[end] > 'z') {
                continue;
            }
            while (end < text.size() &&
                   (std::islower(static_cast<unsigned char>(text[end])) != 0 ||
                    std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '-')) {
                ++end;
            }
            found.insert(text.substr(at + 2, text.find_last_not_of('-', end - 1) + 1 - (at + 2)));
        }
        return found;
    };
    const std::set<std::string> in_help = long_options(help.out);
    EXPECT_EQ(in_help, long_options(manual));
    EXPECT_GE(in_help.size(), 20U);

    remove_tree(out);
}

} // namespace
