/*
 * Runs the server binary as a child process and plays its client over loopback TCP. start_server
 * prepares files and texts, forks, sets the child up step by step and execs; the Server it returns
 * keeps a live pid until wait_exit or stop_server reaps the child, after which the pid is -1 and
 * the log files can still be read. On the client side, a frame is a four-byte big-endian length, a
 * type byte and a payload, with the length counting the type byte: encode builds it, send_all
 * sends it and read_message takes it apart. Replies carry no request number, so a reply must be
 * read to its end before the next one on that connection makes sense.
 */
#include "support.h"

#include "log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test
{

LogCapture::LogCapture()
{
    // The sink holds a pointer to this object, so the object must stay where it is until the
    // destructor replaces the sink; the deleted copy operations see to that.
    set_log_sink([this](LogStream stream, std::string_view line) {
        if (stream == LogStream::ERR) {
            text << line;
        } else {
            // Where standard output is now, a capture of gtest's included.
            (void)!write(STDOUT_FILENO, line.data(), line.size());
        }
    });
}

LogCapture::~LogCapture()
{
    set_log_sink({});
}

namespace
{

// Reads until the end of the stream and not by file size, so it also works for /proc files, which
// report a size of zero. A file that cannot be opened gives an empty string, the same as an empty
// file.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_for(const std::string& path, std::string_view text, std::chrono::milliseconds timeout)
{
    // The whole file is read again on each round, so a text that the writer produced in two pieces
    // is still found once both are there.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (slurp(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look catches text that arrived during the final sleep, and gives a zero timeout its
    // single check.
    return slurp(path).find(text) != std::string::npos;
}

// In the child between fork and exec: `what` and the reason for errno on
// standard error, written without allocating, then the end.
[[noreturn]] void child_failure(const std::string& what, int status)
{
    // strerror is called while the array is built, before a write can change errno.
    const std::string_view parts[] = {what, std::strerror(errno), "\n"};
    for (const std::string_view part : parts) {
        if (write(STDERR_FILENO, part.data(), part.size()) < 0) {
            break;
        }
    }
    // _exit skips the exit handlers and the stdio buffers inherited from the test process, which
    // would otherwise run or be flushed a second time in the child.
    _exit(status);
}

// Records the wait status of a server that has been waited for and removes
// the copy of the binary it ran, if any.
void ended(Server& server, int status)
{
    server.status = status;
    // The kernel may give a reaped pid to another process. With -1 here, wait_exit and stop_server
    // return at once and never signal or wait for that number again.
    server.pid = -1;
    if (!server.binary_copy.empty()) {
        remove_tree(server.binary_copy);
        server.binary_copy.clear();
    }
}

} // namespace

void die_with_parent(pid_t parent)
{
    // Checked after the request: a parent that ends between fork and prctl
    // would otherwise leave the child running for good.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(125);
    }
}

std::string reachable_copy(const std::string& binary, const std::string& directory)
{
    namespace fs = std::filesystem;
    const fs::path copy = fs::path(directory) / fs::path(binary).filename();
    // Without an overwrite option copy_file throws if the target exists, so the directory must not
    // yet hold a file of that name.
    fs::copy_file(binary, copy);
    const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    // mkdtemp creates directories with mode 0700, so the mode is widened to 0755 here; otherwise
    // another user could not reach the copy inside.
    fs::permissions(directory, everyone);
    fs::permissions(copy, everyone);
    return copy.string();
}

SocketPair::SocketPair()
{
    int fds[2];
    // On failure both descriptors keep their -1, and the destructor then closes nothing.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return;
    }
    server = fds[0];
    peer = fds[1];
    timeval limit{5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

// A test that closes `server` itself must set it to -1, or the same number is closed a second time
// here. close_peer does this for the other end, so it may be called more than once.
SocketPair::~SocketPair()
{
    if (server >= 0) {
        close(server);
    }
    close_peer();
}

void SocketPair::close_peer()
{
    if (peer >= 0) {
        close(peer);
        peer = -1;
    }
}

std::string make_temp_dir()
{
    std::string pattern = "/tmp/fileserver-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the string itself becomes the path that
    // is returned.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

void remove_tree(const std::string& path)
{
    // With an error code remove_all does not throw for a failed removal, so cleaning up cannot
    // hide a test's own result. A path that does not exist is no error.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, std::string_view contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

bool make_sparse(const std::string& path, std::uint64_t size)
{
    // There is no O_TRUNC, so an existing file keeps its first `size` bytes. Only the part that
    // ftruncate adds is a hole and reads as zeros.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool done = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return done;
}

std::string random_bytes(std::size_t count, unsigned seed)
{
    // The standard fixes the output of mt19937 for a given seed. Taking its low eight bits
    // directly keeps the bytes the same on every library, which a distribution class would not
    // promise.
    std::mt19937 generator(seed);
    std::string out(count, '\0');
    for (char& c : out) {
        c = static_cast<char>(generator() & 0xffU);
    }
    return out;
}

const unsigned char* bytes_of(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string read_file(const std::string& path)
{
    return slurp(path);
}

// The length is written as given and is not checked against the payload, so a test can also build
// a frame whose length is wrong. Each shift moves one byte to the bottom and the cast keeps only
// that byte: 258 becomes 00 00 01 02.
std::string encode(std::uint32_t length, std::uint8_t type, std::string_view payload)
{
    std::string bytes;
    bytes.push_back(static_cast<char>(length >> 24U));
    bytes.push_back(static_cast<char>(length >> 16U));
    bytes.push_back(static_cast<char>(length >> 8U));
    bytes.push_back(static_cast<char>(length));
    bytes.push_back(static_cast<char>(type));
    bytes.append(payload);
    return bytes;
}

std::string encode(std::uint8_t type, std::string_view payload)
{
    // A payload of five bytes gets length 6, so the frame is 00 00 00 06, the type byte and the
    // five bytes, ten in all.
    return encode(static_cast<std::uint32_t>(payload.size() + 1), type, payload);
}

bool nobody_ids(uid_t& uid, gid_t& gid)
{
    // The entry lies in storage that a later lookup may overwrite, so the two ids are copied out
    // at once. If there is no such user, the arguments stay unchanged.
    const passwd* entry = getpwnam("nobody");
    if (entry == nullptr) {
        return false;
    }
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    return true;
}

std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes bind pick a free one; getsockname then tells which. The
    // socket never connects, so closing it leaves nothing in TIME_WAIT on that port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool has_tcp_socket(std::uint16_t port, std::string_view state)
{
    // /proc/net/tcp lists sockets as "sl local_address rem_address st ...",
    // addresses and states in hex (0A is LISTEN, 06 TIME_WAIT). Reading it
    // does not disturb the server the way a probing connection would.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[16];
    // Port 8080 gives ":1F90", which matches the last five characters of "0100007F:1F90". The
    // colon and the four padded digits keep a shorter number from matching the tail of a longer
    // one.
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string found;
        fields >> slot >> local >> remote >> found;
        // The table's heading line fails the state comparison. The size test keeps the subtraction
        // from wrapping when a line has no usable address.
        if (found == state && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
            return true;
        }
    }
    return false;
}

bool is_listening(std::uint16_t port)
{
    // Only the port is compared, so a listener on any local IPv4 address counts.
    return has_tcp_socket(port, "0A");
}

Server start_server(const ServerOptions& options)
{
    Server server;
    server.logs = make_temp_dir();
    std::vector<std::pair<std::string, std::string>> env = options.env;
    if (options.set_endpoint) {
        server.port = free_port();
        // These entries come after those of options.env and the child applies the list in order,
        // so they win over a HOST or PORT given there.
        env.emplace_back("HOST", "127.0.0.1");
        env.emplace_back("PORT", std::to_string(server.port));
    }
    std::string input_path = "/dev/null";
    if (options.input) {
        input_path = server.logs + "/stdin.txt";
        write_file(input_path, *options.input);
    }
    std::string binary = options.binary.empty() ? FILESERVER_BINARY : options.binary;
    const std::string out_path = server.logs + "/stdout.txt";
    const std::string err_path = server.logs + "/stderr.txt";

    uid_t uid = 0;
    gid_t gid = 0;
    // Only root can switch users. A test run by an ordinary user starts the server as that user
    // and needs no copy.
    const bool drop = options.unprivileged && geteuid() == 0;
    if (drop) {
        if (!nobody_ids(uid, gid)) {
            throw std::runtime_error("no user nobody");
        }
        server.binary_copy = make_temp_dir();
        binary = reachable_copy(binary, server.binary_copy);
    }
    // Why the child could not become the server goes to the server's standard
    // error, where a failing test shows it; the texts are made before fork.
    const std::string cannot_enter = "test harness: cannot enter " + options.directory + ": ";
    const std::string cannot_drop = "test harness: cannot switch to the user nobody: ";
    const std::string cannot_run = "test harness: cannot run " + binary + ": ";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // The files are opened while the child still has the rights of the test process. The 0600
        // logs in a 0700 directory stay writable through these descriptors after the switch to
        // nobody.
        const int in = open(input_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = options.error_descriptor >= 0
                            ? dup(options.error_descriptor)
                            : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        close(in);
        close(out);
        close(err);
        // execl resolves a relative path from here on against the served directory. This step
        // follows the redirection so that its failure text lands in the server's standard error.
        if (chdir(options.directory.c_str()) != 0) {
            child_failure(cannot_enter, 127);
        }
        // Closing comes after the redirection, which would open these descriptors again. If 2 is
        // among them, later failure texts are lost and only the exit status tells.
        for (const int fd : options.closed) {
            close(fd);
        }
        // An ignored SIGPIPE would be inherited across exec and hide a server
        // that no longer ignores it itself.
        signal(SIGPIPE, SIG_DFL);
        // Values inherited from the test's own environment are removed, so the server sees these
        // two only if `env` carries them.
        unsetenv("HOST");
        unsetenv("PORT");
        if (options.passed_socket) {
            // dup2 onto itself would keep a close-on-exec flag.
            const int passed = *options.passed_socket;
            if (passed < 0) {
                close(3);
            } else if ((passed == 3 ? fcntl(3, F_SETFD, 0) : dup2(passed, 3)) < 0) {
                _exit(127);
            }
            // getpid runs in the child, and exec keeps the pid, so the server finds its own number
            // here. Both variables are set before the loop over `env`, which may replace them.
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
            setenv("LISTEN_FDS", "1", 1);
        }
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // Limits are set before the user changes, because raising a hard limit needs root's
        // rights.
        for (const auto& [resource, soft, hard] : options.rlimits) {
            const rlimit limit{soft, hard};
            if (setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) {
                _exit(127);
            }
        }
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The chain stops at the first failure, so errno still belongs to that call.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
            child_failure(cannot_drop, 126);
        }
        die_with_parent(parent);
        // execl returns only when it fails, so the next line is reached only then.
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        child_failure(cannot_run, 127);
    }
    server.pid = pid;
    // Without set_endpoint the server is returned right after the fork, perhaps before exec has
    // happened. The caller then has to wait for a sign of its own, for example with
    // wait_for_stdout.
    if (options.set_endpoint) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!is_listening(server.port)) {
            int status = 0;
            // waitpid gives 0 while the child runs and its pid once it has ended. That second
            // answer also reaps it, so ended must record the status now, as it cannot be fetched
            // again.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended(server, status);
                ADD_FAILURE() << "the server ended before it listened: " << exit_report(server);
                break;
            }
            // After this failure the process is still running and its pid stays set, so the caller
            // must still stop it.
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the server did not listen on port " << server.port << " within 10 s; "
                              << exit_report(server);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return server;
}

std::string exit_report(const Server& server)
{
    std::string report;
    // The pid is looked at first because `status` means something only after the process has been
    // reaped. A raw status of 256 reads as exit status 1 and a raw 9 as signal 9; the initial -1
    // fits neither form and ends in the last branch.
    if (server.pid > 0) {
        report = "still running";
    } else if (WIFEXITED(server.status)) {
        report = "exit status " + std::to_string(WEXITSTATUS(server.status));
    } else if (WIFSIGNALED(server.status)) {
        report = "ended by signal " + std::to_string(WTERMSIG(server.status));
    } else {
        report = "never started";
    }
    return report + ", standard error: \"" + server_stderr(server) + "\"";
}

bool wait_exit(Server& server, std::chrono::milliseconds timeout)
{
    if (server.pid < 0) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The check comes before the deadline test, so even a zero timeout polls once. On a time-out
    // the server is left running with its pid set.
    do {
        int status = 0;
        if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
            ended(server, status);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool stop_server(Server& server)
{
    // A server that was already reaped counts as stopped, even if it crashed; `status` tells how
    // it ended.
    if (server.pid < 0) {
        return true;
    }
    kill(server.pid, SIGTERM);
    if (wait_exit(server)) {
        return true;
    }
    kill(server.pid, SIGKILL);
    int status = 0;
    // This wait has no limit, as SIGKILL can be neither caught nor ignored. It also reaps the
    // child, so no zombie is left.
    waitpid(server.pid, &status, 0);
    ended(server, status);
    return false;
}

std::string server_stdout(const Server& server)
{
    return slurp(server.logs + "/stdout.txt");
}

std::string server_stderr(const Server& server)
{
    return slurp(server.logs + "/stderr.txt");
}

bool wait_for_stdout(const Server& server, std::string_view text, std::chrono::milliseconds timeout)
{
    return wait_for(server.logs + "/stdout.txt", text, timeout);
}

bool wait_for_stderr(const Server& server, std::string_view text, std::chrono::milliseconds timeout)
{
    return wait_for(server.logs + "/stderr.txt", text, timeout);
}

int connect_to(std::uint16_t port)
{
    // Close-on-exec keeps a server started later from inheriting this connection. Such a copy
    // would hold it open after the test has closed its own end.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // Set before connect, since on Linux the send time-out also limits how long connect may block.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return instead of a SIGPIPE that would end the test
        // process.
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

std::optional<std::string> read_exact(int fd, std::size_t count)
{
    // A count of zero returns an empty string without touching the socket, which is what a message
    // without payload needs. Bytes received before a failure are dropped, so the stream cannot be
    // resumed afterwards.
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = recv(fd, bytes.data() + done, count - done, 0);
        if (got <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

namespace
{

std::uint32_t decode_length(std::string_view header)
{
    // The header must hold at least four bytes. Reading them as unsigned keeps a byte of 0x80 or
    // more from spreading its sign over the higher bits.
    const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
    return (std::uint32_t{bytes[0]} << 24U) | (std::uint32_t{bytes[1]} << 16U) |
           (std::uint32_t{bytes[2]} << 8U) | std::uint32_t{bytes[3]};
}

} // namespace

std::optional<Message> read_message(int fd)
{
    const auto header = read_exact(fd, 5);
    if (!header) {
        return std::nullopt;
    }
    const std::uint32_t length = decode_length(*header);
    // The length counts the type byte, so zero is malformed, and length - 1 would wrap to the
    // largest 32-bit value.
    if (length == 0) {
        return std::nullopt;
    }
    // The whole payload is held in memory; for a very large file, read_file_header followed by
    // drain avoids that. Length 6 leaves five payload bytes to read.
    auto payload = read_exact(fd, length - 1);
    if (!payload) {
        return std::nullopt;
    }
    return Message{static_cast<std::uint8_t>((*header)[4]), std::move(*payload)};
}

std::optional<std::uint64_t> read_file_header(int fd)
{
    const auto header = read_exact(fd, 5);
    if (!header || (*header)[4] != 0 || decode_length(*header) == 0) {
        return std::nullopt;
    }
    // Length 1 means an empty file. The contents are still in the stream and must be read, for
    // example with drain, before another reply.
    return std::uint64_t{decode_length(*header)} - 1;
}

std::string file_request(std::string_view name)
{
    return encode(0, name);
}

std::string list_request()
{
    return encode(1, "");
}

bool expect_reply(int fd, std::uint8_t type, std::string_view payload)
{
    const std::optional<Message> reply = read_message(fd);
    if (!reply) {
        ADD_FAILURE() << "no reply: the connection ended or timed out";
        return false;
    }
    std::string actual = reply->payload;
    std::string expected(payload);
    // Two lists with the same names in another order are made equal by sorting both and encoding
    // them again: 01 62 01 61 becomes 01 61 01 62. If either does not parse, the raw bytes are
    // compared, so a malformed reply is not passed over.
    if (type == 1 && reply->type == 1) {
        auto names = parse_list(actual);
        auto wanted = parse_list(expected);
        if (names && wanted) {
            std::sort(names->begin(), names->end());
            std::sort(wanted->begin(), wanted->end());
            actual = list_payload(*names);
            expected = list_payload(*wanted);
        }
    }
    EXPECT_EQ(reply->type, type);
    EXPECT_EQ(actual, expected);
    return reply->type == type && actual == expected;
}

bool expect_refused(int fd, std::string_view name, std::string_view error)
{
    EXPECT_TRUE(send_all(fd, file_request(name))) << "send failed";
    return expect_reply(fd, 255, error);
}

std::optional<Message> fetch(int fd, std::string_view name)
{
    if (!send_all(fd, file_request(name))) {
        return std::nullopt;
    }
    return read_message(fd);
}

std::optional<std::uint64_t> request_header(int fd, std::string_view name)
{
    if (!send_all(fd, file_request(name))) {
        return std::nullopt;
    }
    return read_file_header(fd);
}

bool expect_list(int fd, const std::vector<std::string>& names)
{
    EXPECT_TRUE(send_all(fd, list_request())) << "send failed";
    const std::optional<Message> reply = read_message(fd);
    if (!reply) {
        ADD_FAILURE() << "no reply: the connection ended or timed out";
        return false;
    }
    EXPECT_EQ(reply->type, 1);
    // Nothing is sorted here, so the expected order has to be known, as in_directory_order gives
    // it. A malformed payload parses to nullopt, which differs even from an empty list of names.
    EXPECT_EQ(parse_list(reply->payload), names);
    return reply->type == 1 && parse_list(reply->payload) == names;
}

bool expect_in_step(int fd)
{
    EXPECT_TRUE(send_all(fd, list_request())) << "send failed";
    // Bytes left over from an earlier reply would be taken for this header, giving a wrong type or
    // a length that never arrives.
    const std::optional<Message> reply = read_message(fd);
    EXPECT_TRUE(reply && reply->type == 1) << "no list reply: the connection is out of step";
    return reply && reply->type == 1;
}

std::uint64_t drain(int fd, std::uint64_t count, bool zeros)
{
    std::array<char, 65536> chunk{};
    std::uint64_t done = 0;
    while (done < count) {
        // The request is capped at what is still missing, so bytes of a following reply stay in
        // the stream. For a count of 70000, the first call asks for 65536 and, if that is filled,
        // the second for 4464.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - done));
        const ssize_t got = recv(fd, chunk.data(), wanted, 0);
        if (got <= 0) {
            break;
        }
        // A chunk with a nonzero byte is not counted although it has been received, so the result
        // is below `count` and the caller sees the mismatch.
        if (zeros && std::any_of(chunk.begin(), chunk.begin() + got, [](char c) { return c != '\0'; })) {
            break;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

bool peer_closed(int fd)
{
    char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    // errno is read only after a failed recv, because a successful one does not set it.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

void close_with_reset(int fd)
{
    // Lingering switched on with a time of zero makes close discard unsent data and send a reset.
    const linger abort_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    close(fd);
}

bool wait_until_sleeping(const Server& server)
{
    // The third field of /proc/PID/stat is the state: S while the process waits
    // in a system call such as accept or recv.
    const std::string path = "/proc/" + std::to_string(server.pid) + "/stat";
    for (int i = 0; i < 500; ++i) {
        const std::string stat = slurp(path);
        // The second field is the program's name in parentheses and may itself contain spaces or a
        // parenthesis. In "12 (a) b) S 1" the last one marks its end, and the state follows two
        // characters later.
        const std::size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<std::string> in_directory_order(const std::string& dir, const std::vector<std::string>& names)
{
    std::vector<std::string> order;
    // A directory that cannot be opened gives an empty result, as does one holding none of the
    // names.
    DIR* directory = opendir(dir.c_str());
    if (directory == nullptr) {
        return order;
    }
    while (const dirent* entry = readdir(directory)) {
        if (std::find(names.begin(), names.end(), entry->d_name) != names.end()) {
            // The name is copied because the next readdir may overwrite the entry.
            order.emplace_back(entry->d_name);
        }
    }
    closedir(directory);
    return order;
}

std::string list_payload(const std::vector<std::string>& names)
{
    std::string payload;
    for (const std::string& name : names) {
        // The size goes into one byte, so a name must have 1 to 255 bytes. The names "a" and "bc"
        // become 01 61 02 62 63.
        payload.push_back(static_cast<char>(name.size()));
        payload += name;
    }
    return payload;
}

std::optional<std::vector<std::string>> parse_list(std::string_view payload)
{
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < payload.size()) {
        const auto size = static_cast<unsigned char>(payload[at]);
        // A zero size is malformed, and so is a name that runs past the end: in 03 61 62 the name
        // would need four bytes but only three are there. An empty payload never gets here and is
        // a valid empty list.
        if (size == 0 || at + 1 + size > payload.size()) {
            return std::nullopt;
        }
        names.emplace_back(payload.substr(at + 1, size));
        at += 1 + size;
    }
    return names;
}

std::size_t count_of(std::string_view haystack, std::string_view needle)
{
    std::size_t count = 0;
    // The search goes on behind each match, so overlapping ones are not counted: "aa" occurs twice
    // in "aaaa". The needle must not be empty, because the position would then never advance.
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

} // namespace test
