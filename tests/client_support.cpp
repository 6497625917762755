/*
 * Runs the client binary as a child process under conditions a test chooses, and plays the servers
 * it talks to from threads of the test itself. run_client forks, waits under a time limit and
 * collects the exit status, output and I/O counts; the pipe, terminal and FIFO helpers give the
 * child other places to write to. The servers listen on loopback and range from fixed replies to
 * an in-memory model of the extended protocol that can cut, alter, hold back or change what it
 * serves. A server is started before the client runs and stopped after it has ended. The answering
 * and extended servers work on the caller's object by reference, so it must stay in place until
 * the stop call has joined their threads, and their lock guards what the connections change.
 */
#include "client_support.h"

#include "signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test
{

namespace
{

// The child's side of run_client: its streams, limits and user, then exec.
[[noreturn]] void exec_client(pid_t parent, const std::vector<std::string>& args, const std::string& cwd,
                              const RunOptions& options, const std::string& out_path,
                              const std::string& err_path)
{
    // The files are opened before the change of user and the address space limit, so neither can
    // keep the child from its output files.
    const int in = open("/dev/null", O_RDONLY);
    const int out = options.stdout_fd >= 0 ? options.stdout_fd
                                           : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = options.stderr_fd >= 0 ? options.stderr_fd
                                           : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // dup2 leaves the copies without the close-on-exec flag, so a descriptor opened with
    // O_CLOEXEC, such as the write end from run_into_pipe, still reaches the client as its
    // standard output.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
        // _exit rather than exit, because the forked copy must not run the test program's exit
        // handlers or flush its buffers a second time. The status tells the failed step: 127 for
        // streams, directory or exec, 125 for a limit, 126 for the change of user.
        _exit(127);
    }
    if (options.ignore_sigpipe) {
        // An ignored signal stays ignored across exec, so the client then gets EPIPE from a write
        // instead of being killed.
        signal(SIGPIPE, SIG_IGN);
    }
    // Removed before options.env is applied: values inherited from the test's environment must not
    // reach the client, while a test can still set either name itself.
    unsetenv("HOST");
    unsetenv("PORT");
    for (const auto& [name, value] : options.env) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    // A limit of 0 means that none is set. Soft and hard limit get the same value.
    for (const auto& [resource, limit] :
         {std::pair{RLIMIT_FSIZE, options.file_size_limit}, std::pair{RLIMIT_AS, options.address_limit}}) {
        const rlimit value{limit, limit};
        if (limit != 0 && setrlimit(resource, &value) != 0) {
            _exit(125);
        }
    }
    uid_t uid = 0;
    gid_t gid = 0;
    // The groups go first and the user last, since after setuid the process may no longer change
    // its groups. When the tests do not run as root, the option changes nothing.
    if (options.unprivileged && geteuid() == 0 &&
        (!nobody_ids(uid, gid) || setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        _exit(126);
    }
    die_with_parent(parent);
    const std::string binary = options.binary.empty() ? FILECLIENT_BINARY : options.binary;
    // execv wants pointers to non-const characters but does not write through them. The pointers
    // lead into `binary` and `args`, so both must live until exec, and the list must end with a
    // null pointer.
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}

} // namespace

// Reads one framed message: a four-byte big-endian length that counts the type byte, the type,
// then the payload. A length of 5 thus means 4 bytes of payload. Returns nothing when the stream
// ends early or the length is 0 or above 65536; `type` is already overwritten in the latter cases.
std::optional<std::string> read_message(int fd, std::uint8_t& type)
{
    const auto header = read_exact(fd, 5);
    if (!header) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(header->data());
    const std::uint32_t length = (std::uint32_t{bytes[0]} << 24U) | (std::uint32_t{bytes[1]} << 16U) |
                                 (std::uint32_t{bytes[2]} << 8U) | std::uint32_t{bytes[3]};
    type = bytes[4];
    if (length == 0 || length > 65536) {
        return std::nullopt;
    }
    return read_exact(fd, length - 1);
}

// Plays a server without the extensions: messages of type 2 to 4 are read and dropped without a
// reply, and the next message is awaited. Also returns when the stream ends, with no payload.
std::optional<std::string> read_plain_request(int fd, std::uint8_t& type)
{
    for (;;) {
        auto payload = read_message(fd, type);
        if (!payload || type < 2 || type > 4) {
            return payload;
        }
    }
}

namespace
{

// Serves one connection until the client closes it or a send fails, and owns `fd`. Each connection
// has its own thread, which is why `asked` is only appended to under the lock.
void serve_answers(AnsweringServer& server, int fd, const std::vector<std::string>& names)
{
    std::uint8_t type = 0;
    while (const auto name = read_plain_request(fd, type)) {
        std::string reply;
        if (type == 1) {
            reply = encode(1, list_payload(names));
        } else if (name->empty()) {
            // As every server: the empty name is no file's.
            reply = encode(255, "file is inaccessible");
        } else {
            const std::lock_guard<std::mutex> hold(server.lock);
            server.asked.push_back(*name);
            reply = encode(0, "contents of " + *name);
        }
        if (!send_all(fd, reply)) {
            break;
        }
    }
    close(fd);
}

} // namespace

namespace
{

// The processor time `pid` has used, in clock ticks (user and system, from
// /proc/PID/stat); 0 when it cannot be read.
long long cpu_ticks(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which ends with the last ')'.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long ticks = 0;
    // utime and stime are the 14th and 15th fields, the 12th and 13th after
    // the name.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) {
            ticks += std::stoll(field);
        }
    }
    return ticks;
}

} // namespace

// Forks, waits for the client and gathers its results. A client killed by a signal is reported as
// a shell would, as 128 plus the signal number, so one stopped by the time limit gives 128 + 9 =
// 137 along with a test failure.
ClientRun run_client(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options)
{
    const std::string logs = make_temp_dir();
    const std::string out_path = logs + "/stdout";
    const std::string err_path = logs + "/stderr";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Does not return: the child either becomes the client or exits, so the code below runs in
        // the parent alone.
        exec_client(parent, args, cwd, options, out_path, err_path);
    }
    ClientRun run;
    int status = 0;
    constexpr auto LIMIT = std::chrono::seconds(20);
    auto deadline = std::chrono::steady_clock::now() + LIMIT;
    long long moved = -1;
    // Waited for without reaping it first, so that its I/O counts can be read.
    siginfo_t ended{};
    // WNOHANG makes the call return 0 with si_pid still 0 while the client runs. WNOWAIT leaves an
    // ended client as a zombie, which keeps its /proc directory until waitpid below.
    while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           ended.si_pid == 0) {
        if (options.limit_stalls_only) {
            const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
            // Progress is any change in the sum of bytes read, bytes written and processor ticks.
            // Each change moves the deadline 20 s on, so a slow but working client may run for as
            // long as it needs.
            const long long now = io_count(io, "rchar") + io_count(io, "wchar") + cpu_ticks(pid);
            if (now != moved) {
                moved = now;
                deadline = std::chrono::steady_clock::now() + LIMIT;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "fileclient did not end within 20 s"
                          << (options.limit_stalls_only ? " of its last progress" : "");
            kill(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must come before waitpid: once the process is reaped, its /proc entry is gone.
    run.io = read_file("/proc/" + std::to_string(pid) + "/io");
    // Blocks until the client is gone, also after the SIGKILL above, and so no child is left
    // behind.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    remove_tree(logs);
    return run;
}

// Takes the first place where the name is followed by a colon and a space, and reads the number up
// to the end of its line. For "rchar: 120" it skips 5 + 2 characters and returns 120; a missing
// field gives -1.
long long io_count(const std::string& io, const std::string& field)
{
    const std::size_t at = io.find(field + ": ");
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + field.size() + 2));
}

// `screen` is the side a test reads, `terminal` the side a client writes to as its terminal.
// close_terminal closes both.
Terminal open_terminal()
{
    Terminal pair;
    if (openpty(&pair.screen, &pair.terminal, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
    return pair;
}

std::string close_terminal(Terminal& pair)
{
    // Closed before reading: once no process has the terminal side open, read on the other side
    // fails after the last output, which ends the loop. Should some process still hold it, 100 ms
    // without output end the loop instead.
    close(pair.terminal);
    std::string screen;
    std::array<char, 4096> buffer{};
    pollfd entry{pair.screen, POLLIN, 0};
    while (poll(&entry, 1, 100) > 0) {
        const ssize_t got = read(pair.screen, buffer.data(), buffer.size());
        if (got <= 0) {
            break;
        }
        screen.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(pair.screen);
    return screen;
}

// Names only, without descending into subdirectories. Sorted because directory_iterator promises
// no order, so that tests can compare with a fixed list.
std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes from a linear congruential generator with a fixed start, the same on every call, so a
// shorter result is a prefix of a longer one. The state wraps at 32 bits and bits 16 to 23 are
// taken: the first state is 0xd3dc167e, the first byte 0xdc.
std::string binary_contents(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<char>(state >> 16U);
    }
    return bytes;
}

// Collects what comes from a pipe or FIFO until its writers have closed it, for at most 10 s. The
// descriptor must be non-blocking, or read could wait past the deadline. If no byte ever comes,
// the end cannot be told from a writer still to come, and the whole 10 s pass. A negative `fd`
// returns at once; the caller closes a valid one.
std::string read_until_closed(int fd)
{
    std::string bytes;
    std::array<char, 4096> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        poll(&entry, 1, 100);
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        // A FIFO reads as ended until its writer has come, too.
        if ((got == 0 && !bytes.empty()) || (got < 0 && errno != EAGAIN)) {
            break;
        }
        if (got > 0) {
            bytes.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    return bytes;
}

// Runs the client with a pipe as its standard output and leaves what came through in `from_pipe`.
// With `reader_gone` the read end is closed before the client starts, so its writes meet a broken
// pipe.
ClientRun run_into_pipe(const std::vector<std::string>& args, const std::string& cwd, std::string& from_pipe,
                        RunOptions options, bool reader_gone)
{
    std::array<int, 2> ends{};
    // Close-on-exec keeps the client from inheriting the pipe's own descriptors. A read end open
    // in the client would keep its writes from failing when the reader is gone.
    if (pipe2(ends.data(), O_CLOEXEC) != 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
        ADD_FAILURE() << "cannot make a pipe";
        return {};
    }
    if (reader_gone) {
        close(ends[0]);
        ends[0] = -1;
    }
    // The reader must run beside the client: a pipe holds a limited amount, and a client with more
    // to write would otherwise block until the time limit.
    std::thread reader([&] { from_pipe = read_until_closed(ends[0]); });
    options.stdout_fd = ends[1];
    ClientRun run = run_client(args, cwd, options);
    // Closed before the join, because the reader sees the end of the pipe only when this process's
    // write end is gone as well.
    close(ends[1]);
    reader.join();
    if (ends[0] >= 0) {
        close(ends[0]);
    }
    return run;
}

// The port is left at 0 in the address, so the kernel picks a free one, which getsockname then
// reads back. Tests running side by side thus do not clash. Connections are queued from listen on,
// even before a thread accepts them.
int listen_on_loopback(std::uint16_t& port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        listen(listener, 8) != 0) {
        ADD_FAILURE() << "cannot listen";
        return listener;
    }
    port = ntohs(address.sin_port);
    return listener;
}

// Waits up to 10 s for a connection and returns -1 if none comes. Otherwise the caller owns the
// returned descriptor, even when no request could be read; `name` is then left as it was.
int accept_request(int listener, std::string* name)
{
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 10000) != 1) {
        return -1;
    }
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Bounds each later read on the connection at 5 s, so a silent client cannot hang the server's
    // thread, and with it the test's join.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::uint8_t type = 0;
    auto payload = read_plain_request(fd, type);
    // A request for the empty name, which a mirror sends with its first to
    // find out what the server is, is refused as every server refuses it, and
    // the script answers the next.
    while (payload && type == 0 && payload->empty() && send_all(fd, encode(255, "file is inaccessible"))) {
        payload = read_plain_request(fd, type);
    }
    if (payload && name != nullptr) {
        *name = *payload;
    }
    return fd;
}

// Takes one connection per step, in order, and answers one request on it. The thread ends early
// when no connection comes for 10 s. It holds copies of the listener and the script and no
// reference to `server`, which is returned by value.
ScriptedServer start_scripted(std::vector<Scripted> script)
{
    ScriptedServer server;
    server.listener = listen_on_loopback(server.port);
    server.thread = std::thread([listener = server.listener, script = std::move(script)] {
        for (const Scripted& step : script) {
            const int fd = accept_request(listener);
            if (fd < 0) {
                return;
            }
            send_all(fd, step.reply);
            // Splits the reply in time: the client has the first part and must wait for the rest.
            // The results of the sends are ignored, since a client may rightly have gone by then.
            std::this_thread::sleep_for(step.pause);
            send_all(fd, step.then);
            if (step.reset) {
                close_with_reset(fd);
            } else {
                close(fd);
            }
        }
    });
    return server;
}

ScriptedServer start_scripted(std::string reply)
{
    return start_scripted(std::vector<Scripted>{{std::move(reply)}});
}

// Waits for the script to finish, then returns how many connections came beyond it. Those were
// completed by the kernel and sit in the listener's queue; the poll with no wait counts what is
// there already. A test expects 0 when the client must not retry.
std::size_t stop_scripted(ScriptedServer& server)
{
    if (server.thread.joinable()) {
        server.thread.join();
    }
    std::size_t extra = 0;
    pollfd entry{server.listener, POLLIN, 0};
    while (poll(&entry, 1, 0) == 1) {
        const int fd = accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        ++extra;
        close(fd);
    }
    close(server.listener);
    return extra;
}

// Answers several requests sent on one connection with replies prepared in advance, all sent when
// the first request has been read.
ScriptedServer start_sending_all(std::string replies)
{
    ScriptedServer server;
    server.listener = listen_on_loopback(server.port);
    server.thread = std::thread([listener = server.listener, replies = std::move(replies)] {
        const int fd = accept_request(listener);
        if (fd >= 0) {
            send_all(fd, replies);
            std::array<char, 256> rest{};
            // Reads the remaining requests until the client closes or is silent for 5 s. Closing
            // with unread data would reset the connection and could cost the client replies it has
            // not read yet.
            while (read(fd, rest.data(), rest.size()) > 0) {
            }
            close(fd);
        }
    });
    return server;
}

// Finds out whether a client opens a second connection before its first is answered. Replies are
// held back until two requests are in or 1.5 s have passed, so a client working one by one gives 1
// and a parallel one 2. `together` may be read once the returned thread is joined; the caller
// keeps the listener.
std::thread start_gathering(int listener, std::size_t& together)
{
    return std::thread([listener, &together] {
        std::vector<std::pair<int, std::string>> held;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (held.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{listener, POLLIN, 0};
            if (poll(&entry, 1, 50) == 1) {
                std::string name;
                const int fd = accept_request(listener, &name);
                held.emplace_back(fd, name);
            }
        }
        together = held.size();
        for (const auto& [fd, name] : held) {
            send_all(fd, encode(0, "contents of " + name));
        }
        // The connections are now served one after the other, each until its client closes it, so
        // requests on the second wait in its socket meanwhile.
        for (const auto& [fd, first] : held) {
            std::uint8_t type = 0;
            while (const auto name = read_plain_request(fd, type)) {
                if (!send_all(fd, encode(0, "contents of " + *name))) {
                    break;
                }
            }
            close(fd);
        }
    });
}

// The thread keeps its own copy of `names`, and the connection threads refer to that copy. This
// holds because they are joined before the thread's function returns.
void start_answering(AnsweringServer& server, const std::vector<std::string>& names)
{
    server.listener = listen_on_loopback(server.port);
    server.thread = std::thread([&server, names] {
        std::vector<std::thread> connections;
        // Until the test shuts the listener down.
        for (;;) {
            const int fd = accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            connections.emplace_back([&server, fd, &names] { serve_answers(server, fd, names); });
        }
        for (std::thread& connection : connections) {
            connection.join();
        }
    });
}

namespace
{

// The bytes [offset, offset + count) of `file`.
std::string file_bytes(const FakeFile& file, std::uint64_t offset, std::size_t count)
{
    // A size of 0 marks a file with real contents. Otherwise the file is only described: zeros
    // with single bytes set at the marks, which lets a test serve a huge file without storing it.
    // A mark at 5000 lands at index 904 of a piece from offset 4096.
    if (file.size == 0) {
        return file.contents.substr(offset, count);
    }
    std::string bytes(count, '\0');
    for (const auto& [at, byte] : file.marks) {
        if (at >= offset && at < offset + count) {
            bytes[at - offset] = byte;
        }
    }
    return bytes;
}

// Sends `count` bytes of `file` from `offset`, piece by piece; false when the
// connection failed or the cut the server was told to make came.
bool send_file_bytes(ExtendedServer& server, int fd, const FakeFile& file, std::uint64_t offset,
                     std::uint64_t count, bool& cut_here)
{
    constexpr std::uint64_t PIECE = std::uint64_t{1} << 20U;
    for (std::uint64_t done = 0; done < count;) {
        std::uint64_t piece = std::min(PIECE, count - done);
        bool cut = false;
        {
            const std::lock_guard<std::mutex> hold(server.lock);
            // `sent` counts over all connections. With cut_after at 1500000 the first piece takes
            // it to 1048576, and the second is shortened to the 451424 bytes still allowed.
            if (server.cut_after != 0 && !cut_here && server.sent + piece >= server.cut_after) {
                piece = server.cut_after - server.sent;
                cut = true;
                cut_here = true;
            }
            server.sent += piece;
        }
        // Zeros without a mark are sent from one buffer: a large file then
        // costs the server only its sends.
        static const std::string zeros(PIECE, '\0');
        const bool marked = std::any_of(file.marks.begin(), file.marks.end(), [&](const auto& mark) {
            return mark.first >= offset + done && mark.first < offset + done + piece;
        });
        const bool sent =
            file.size != 0 && !marked
                ? send_all(fd, std::string_view(zeros).substr(0, static_cast<std::size_t>(piece)))
                : send_all(fd, file_bytes(file, offset + done, static_cast<std::size_t>(piece)));
        if (!sent) {
            return false;
        }
        if (cut) {
            const std::lock_guard<std::mutex> hold(server.lock);
            server.cut_after = 0;
            for (auto& [path, served] : server.files) {
                // `file` is a copy without its path, so the served file is found by its time and
                // serial number. The new time also keeps a second connection cut at the same
                // moment from changing the file again.
                if (server.change_at_cut && served.mtime == file.mtime && served.serial == file.serial) {
                    served.mtime += 1;
                    served.contents.front() = static_cast<char>(served.contents.front() ^ 0x55);
                }
            }
            return false;
        }
        done += piece;
    }
    return true;
}

// Writes the lowest `bytes` bytes of the value, highest first: 258 in 4 bytes gives 00 00 01 02.
// Higher bytes are dropped.
std::string big_endian(std::uint64_t value, std::size_t bytes)
{
    std::string out;
    for (std::size_t i = bytes; i > 0; --i) {
        out.push_back(static_cast<char>((value >> ((i - 1) * 8)) & 0xffU));
    }
    return out;
}

std::uint64_t read_big_endian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (const char byte : bytes) {
        value = (value << 8U) | static_cast<unsigned char>(byte);
    }
    return value;
}

// The start of a message whose payload is sent separately, for bodies too large to build in
// memory. `length` must count the type byte, so callers pass the payload's size plus 1.
std::string header(std::uint64_t length, std::uint8_t type)
{
    return big_endian(length, 4) + static_cast<char>(type);
}

// The entries of the directory `path` ("" for the top) that `server` serves:
// its files' paths and the directories they lie in, one level below it, and
// the entries planted in it; encoded as the server encodes them.
std::string directory_page(ExtendedServer& server, const std::string& path, std::uint64_t cookie, bool& found)
{
    std::map<std::string, std::pair<bool, const FakeFile*>> children; // path: directory?, file
    // The trailing slash keeps "ab/x" from counting as a file in "a".
    const std::string prefix = path.empty() ? "" : path + "/";
    // The top is found even when nothing is served. Any other directory exists only through a file
    // below it.
    found = path.empty();
    for (const auto& [name, file] : server.files) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        found = true;
        // For the path "a", the file "a/x" has no further slash and is listed itself, while
        // "a/b/y" yields the directory "a/b". Many files below one directory collapse into one map
        // key.
        const std::size_t slash = name.find('/', prefix.size());
        if (slash == std::string::npos) {
            // The pointers lead into server.files, so the caller must hold the lock for the whole
            // call.
            children[name] = {false, &file};
        } else {
            children[name.substr(0, slash)] = {true, nullptr};
        }
    }
    std::vector<std::string> entries;
    for (const auto& [child, what] : children) {
        const FakeFile* file = what.second;
        Entry entry;
        entry.kind = what.first ? ENTRY_DIRECTORY : ENTRY_FILE;
        entry.size = file != nullptr ? file->length() : 0;
        entry.mtime_seconds = file != nullptr ? file->mtime : 0;
        entry.mtime_nanoseconds = file != nullptr ? file->mtime_nanoseconds : 0;
        entry.path = child;
        entries.emplace_back();
        put_entry(entries.back(), entry);
    }
    if (path == server.planted_in) {
        for (const std::string& planted : server.planted) {
            Entry entry;
            entry.size = 1;
            entry.mtime_seconds = 1;
            entry.path = planted;
            entries.emplace_back();
            put_entry(entries.back(), entry);
        }
    }
    // The cookie is the index of the page's first entry, and `end` is handed out as the next
    // cookie. Five entries at two a page are asked for with 0, 2 and 4; the last page ends at 5
    // and reports no more. The map's sorted order keeps the indexes steady between pages while the
    // files stay the same.
    const std::size_t end = std::min<std::size_t>(entries.size(), cookie + server.page_entries);
    const bool more = end < entries.size();
    std::string page;
    put_page_header(page, more, end);
    for (std::size_t i = cookie; i < end; ++i) {
        page += entries[i];
    }
    return page;
}

// The page of `file`'s signature from block `first`, at most `most` blocks,
// as the server computes it; with `lie`, its whole-file hash is another.
std::string signature_page(const FakeFile& file, std::uint64_t first, std::uint32_t most, bool lie)
{
    const std::string bytes = file_bytes(file, 0, static_cast<std::size_t>(file.length()));
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    SignatureHead head;
    head.version = FileVersion{file.length(), file.mtime, file.mtime_nanoseconds, file.serial};
    head.block_size = signature_block_size(file.length());
    head.block_count = signature_block_count(file.length(), head.block_size);
    head.first = first;
    // The hash of the whole file goes with the first page alone. A lie flips its lowest bit,
    // leaving the block sums true, so that only a check of the whole file can notice.
    if (first == 0) {
        head.whole = content_hash(XXH3_128bits(data, bytes.size()));
        head.whole.low ^= lie ? 1U : 0U;
    }
    std::string page;
    put_signature_head(page, head);
    // A start past the last block gives a page with a head and no blocks, and
    // signature_page_blocks is never asked about such a start.
    const std::uint64_t count =
        first > head.block_count ? 0 : signature_page_blocks(first, most, head.block_count);
    for (std::uint64_t i = first; i < first + count; ++i) {
        const std::size_t start = i * head.block_size;
        // The last block may be short: with blocks of 8192 bytes, a file of 4194404 bytes has
        // block 512 start at 4194304 with 100 bytes.
        const std::size_t length = std::min<std::size_t>(head.block_size, bytes.size() - start);
        put_block_sum(page, BlockSum{weak_checksum(data + start, length), strong_hash(data + start, length)});
    }
    return page;
}

// Hands a reply's bytes to the test's tampering, if it has one.
void tamper(ExtendedServer& server, std::uint8_t type, std::string& bytes)
{
    // The test's function runs with the lock held, so it may change the server's state but must
    // not take the lock itself.
    const std::lock_guard<std::mutex> hold(server.lock);
    if (server.tamper) {
        server.tamper(type, bytes);
    }
}

// How many directories deep `path` lies: 0 for the served directory.
std::size_t depth_of(const std::string& path)
{
    // "a" is 1 deep and "a/b" 2, one more than the slashes.
    return path.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The directories `depth` deep in the tree that `files` make.
std::set<std::string> directories_at(const std::map<std::string, FakeFile>& files, std::size_t depth)
{
    std::set<std::string> found;
    for (const auto& [path, file] : files) {
        std::size_t end = 0;
        // Each step moves to the next slash in the path. At depth 2, "a/b/c" stops at the second
        // slash and gives "a/b"; "a/x" runs out of slashes and adds nothing, as it has no
        // directory that deep.
        for (std::size_t level = 0; level < depth && end != std::string::npos; ++level) {
            end = path.find('/', level == 0 ? 0 : end + 1);
        }
        if (depth == 0) {
            found.insert("");
        } else if (end != std::string::npos) {
            found.insert(path.substr(0, end));
        }
    }
    return found;
}

// A request as it came: its type and payload.
using Request = std::pair<std::uint8_t, std::string>;

// The directory whose first page `request` asks for, if it does.
std::optional<std::string> first_page_of(const Request& request)
{
    const auto& [type, payload] = request;
    // A directory request holds an 8-byte cookie and then the path; a cookie of 0 asks for the
    // first page.
    if (type != 3 || payload.size() < 8 || read_big_endian(payload.substr(0, 8)) != 0) {
        return std::nullopt;
    }
    return payload.substr(8);
}

// For ExtendedServer::hold_levels: reads requests into `waiting` until the
// first page of every directory as deep as `directory` has been asked
// (`asked` holds those asked before), or 10 s have passed (a stall, after
// which the connection holds nothing: `holding` becomes false).
void hold_for_level(ExtendedServer& server, int fd, const std::string& directory,
                    std::set<std::string>& asked, std::deque<Request>& waiting, bool& holding)
{
    std::set<std::string> level;
    {
        const std::lock_guard<std::mutex> hold(server.lock);
        level = directories_at(server.files, depth_of(directory));
        // Nothing below a directory the server refuses is asked for.
        std::erase_if(level, [&server](const std::string& path) {
            // Matches paths strictly below a refused directory: refusing "a" drops "a/b" but keeps
            // "a" itself, which is still asked for, and "ab".
            return std::any_of(
                server.refused.begin(), server.refused.end(), [&path](const std::string& refused) {
                    return path.size() > refused.size() && path.compare(0, refused.size(), refused) == 0 &&
                           path[refused.size()] == '/';
                });
        });
    }
    // Requests in the queue include the one about to be answered, and `asked` keeps the
    // directories from earlier calls. A directory therefore counts even after its request was
    // answered and removed.
    const auto missing = [&] {
        for (const Request& request : waiting) {
            if (const auto path = first_page_of(request)) {
                asked.insert(*path);
            }
        }
        return std::any_of(level.begin(), level.end(),
                           [&](const std::string& path) { return asked.count(path) == 0; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (missing()) {
        // The 10 s cover the whole wait, so each poll gets only what is left of them. A client
        // that waits for an answer before it asks for the next directory ends up here as a stall.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        std::uint8_t type = 0;
        std::optional<std::string> payload;
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0 ||
            !(payload = read_message(fd, type))) {
            const std::lock_guard<std::mutex> hold(server.lock);
            ++server.stalls;
            holding = false;
            return;
        }
        // Requests of other kinds are queued too, so that serve_extended later answers them in the
        // order they came.
        waiting.emplace_back(type, std::move(*payload));
    }
}

// Answers one request; false when the connection failed or was cut.
bool answer_request(ExtendedServer& server, int fd, std::uint8_t type, const std::string& payload,
                    bool& cut_here)
{
    std::string what;
    FakeFile file;
    bool found = false;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string name = payload;
    // Numbers come before the name: a range has an 8-byte offset and an 8-byte length, a directory
    // an 8-byte cookie, a signature an 8-byte first block and a 4-byte block count. Payloads are
    // taken to be well formed.
    if (type == 4) {
        offset = read_big_endian(payload.substr(0, 8));
        length = read_big_endian(payload.substr(8, 8));
        name = payload.substr(16);
    }
    if (type == 3) {
        offset = read_big_endian(payload.substr(0, 8));
        name = payload.substr(8);
    }
    if (type == 5) {
        offset = read_big_endian(payload.substr(0, 8));
        length = read_big_endian(payload.substr(8, 4));
        name = payload.substr(12);
    }
    {
        // The file is copied under the lock and sent from the copy without it. Other connections
        // can go on meanwhile, and a change to the served file does not mix two versions in one
        // reply.
        const std::lock_guard<std::mutex> hold(server.lock);
        what = type == 2   ? "HELLO"
               : type == 4 ? "RANGE " + name + " " + std::to_string(offset) + " " + std::to_string(length)
               : type == 1 ? "LIST"
               : type == 3 ? "DIRECTORY " + name + " " + std::to_string(offset)
               : type == 5 ? "SIGNATURE " + name + " " + std::to_string(offset) + " " + std::to_string(length)
                           : "FILE " + name;
        server.asked.push_back(what);
        if (const auto it = server.files.find(name); it != server.files.end()) {
            file = it->second;
            found = true;
        }
    }
    bool ok = true;
    if (type == 2) {
        Greeting greeting;
        greeting.features = FEATURE_PATHS | FEATURE_DIRECTORY | FEATURE_RANGES |
                            (server.signatures ? FEATURE_SIGNATURES : 0U);
        ok = send_all(fd, encode(2, encode_greeting(greeting)));
    } else if (type == 5 && !server.signatures) {
        return true; // an unexpected message: no reply
    } else if (type == 1) {
        std::vector<std::string> names;
        {
            // The plain list knows no directories, so only files at the top are named.
            const std::lock_guard<std::mutex> hold(server.lock);
            for (const auto& [path, served] : server.files) {
                if (path.find('/') == std::string::npos) {
                    names.push_back(path);
                }
            }
        }
        // As the server: a directory without files is an error.
        ok = send_all(fd, names.empty() ? encode(255, "unable to enumerate files")
                                        : encode(1, list_payload(names)));
    } else if (type == 3) {
        bool listed = false;
        std::string page;
        {
            const std::lock_guard<std::mutex> hold(server.lock);
            page = directory_page(server, name, offset, listed);
        }
        tamper(server, 3, page);
        bool refused = false;
        bool cut = false;
        {
            const std::lock_guard<std::mutex> hold(server.lock);
            refused = server.refused.count(name) != 0;
            // The countdown stands last in the condition, so only pages really listed lower it.
            // Starting from 2, the first such page leaves 1 and the second brings the cut.
            cut = listed && !refused && server.cut_after_pages != 0 && --server.cut_after_pages == 0;
        }
        ok = send_all(fd, listed && !refused ? encode(3, page) : encode(255, "directory is inaccessible"));
        if (ok && cut) {
            // The end of the stream after this page, and the requests after
            // it read and dropped, so that nothing resets the connection
            // before the client has read what was sent.
            shutdown(fd, SHUT_WR);
            std::uint8_t ignored = 0;
            while (read_message(fd, ignored)) {
            }
            // Reported as a failure so that serve_extended closes the connection and drops the
            // requests it still holds.
            ok = false;
        }
    } else if (!found) {
        ok = send_all(fd, encode(255, "file is inaccessible"));
    } else if (type == 5) {
        bool lie = false;
        {
            const std::lock_guard<std::mutex> hold(server.lock);
            // The number of false hashes still to give for this file; each signature request uses
            // one up. A name not set by the test starts at 0.
            std::size_t& lies = server.hash_lies[name];
            lie = lies > 0;
            lies -= lie ? 1 : 0;
        }
        ok = send_all(fd, encode(5, signature_page(file, offset, static_cast<std::uint32_t>(length), lie)));
    } else if (type == 0) {
        // The length field has 32 bits and counts the type byte, so the largest file that fits has
        // 0xfffffffe bytes.
        if (file.length() >= 0xffffffffU) {
            ok = send_all(fd, encode(255, "file is too large"));
        } else {
            ok = send_all(fd, header(file.length() + 1, 0)) &&
                 send_file_bytes(server, fd, file, 0, file.length(), cut_here);
        }
    } else if (offset > file.length()) {
        ok = send_all(fd, encode(255, "range is past the end of the file"));
    } else {
        // The reply may be shorter than asked: at offset 120 of a 150-byte file, a request for 100
        // bytes gets 30, or fewer if range_piece is smaller. An offset exactly at the end gives an
        // empty range, not an error.
        const std::uint64_t count = std::min({length, file.length() - offset, server.range_piece});
        std::string version;
        put_version(version, FileVersion{file.length(), file.mtime, file.mtime_nanoseconds, file.serial});
        put_big_endian(version, offset);
        // Altered before the header is built, so the message length stays right even when the test
        // changes the size of these fields.
        tamper(server, 4, version);
        ok = send_all(fd, header(1 + version.size() + count, 4) + version) &&
             send_file_bytes(server, fd, file, offset, count, cut_here);
        // The changes below come after the range was sent, so this reply is still wholly the old
        // version and only later requests meet the new one. Both happen once and skip empty
        // ranges.
        const std::lock_guard<std::mutex> hold(server.lock);
        if (server.change_after_first_range && count > 0) {
            server.change_after_first_range = false;
            // Only the time moves here; the contents stay the same. The rewrite below changes
            // every byte of the contents as well.
            server.files[name].mtime += 1;
        }
        if (server.rewrite_after_ranges != 0 && count > 0 && --server.rewrite_after_ranges == 0) {
            FakeFile& rewritten = server.files[name];
            rewritten.mtime += 1;
            for (char& byte : rewritten.contents) {
                byte = static_cast<char>(byte ^ 0x55);
            }
        }
    }
    return ok;
}

// Serves one connection, by default answering each request as it comes. With `gather` or
// `hold_levels` requests queue up first, which shows whether the client sends them without waiting
// for replies. Closes `fd` at the end.
void serve_extended(ExtendedServer& server, int fd)
{
    std::uint8_t type = 0;
    bool cut_here = false;
    // Requests read but not answered yet, in order.
    std::deque<std::pair<std::uint8_t, std::string>> held;
    std::size_t seen = 0;
    bool gathered = server.gather == 0;
    bool holding = server.hold_levels;
    std::set<std::string> first_pages_asked;
    while (const auto payload = server.extended ? read_message(fd, type) : read_plain_request(fd, type)) {
        held.emplace_back(type, *payload);
        constexpr std::size_t ANSWERED_AT_ONCE = 3; // HELLO, the version and the first file
        // With gather at 4, requests 1 to 3 are answered at once, 4 to 6 are held, and the 7th
        // makes four waiting, so all four are answered. This happens once per connection. There is
        // no time limit: a client that sends fewer waits until it gives up.
        if (++seen > ANSWERED_AT_ONCE && !gathered) {
            if (held.size() < server.gather) {
                continue;
            }
            gathered = true;
        }
        bool ok = true;
        // A request leaves the queue only after its answer, so hold_for_level still finds it
        // there. What that call appends is answered by this same loop.
        for (; ok && !held.empty(); held.pop_front()) {
            if (const auto directory = first_page_of(held.front()); directory && holding) {
                first_pages_asked.insert(*directory);
                hold_for_level(server, fd, *directory, first_pages_asked, held, holding);
            }
            ok = answer_request(server, fd, held.front().first, held.front().second, cut_here);
        }
        if (!ok) {
            break;
        }
    }
    close(fd);
}
} // namespace

// Fills in the port and serves each connection from a thread of its own until stop_extended.
// Settings that are read without the lock must be made before this call.
void start_extended(ExtendedServer& server)
{
    server.listener = listen_on_loopback(server.port);
    // Set before any connection comes, so that its window is offered at that size.
    if (server.receive_buffer > 0) {
        setsockopt(server.listener, SOL_SOCKET, SO_RCVBUF, &server.receive_buffer,
                   sizeof server.receive_buffer);
    }
    server.thread = std::thread([&server] {
        std::vector<std::thread> connections;
        for (;;) {
            const int fd = accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            connections.emplace_back([&server, fd] { serve_extended(server, fd); });
        }
        for (std::thread& connection : connections) {
            connection.join();
        }
    });
}

void stop_extended(ExtendedServer& server)
{
    // Makes the blocked accept4 fail, which ends the accepting loop. The listener is closed only
    // after the join, so its number cannot be reused while the thread still uses it. The join also
    // waits for every connection, so the clients must have ended or closed theirs.
    shutdown(server.listener, SHUT_RDWR);
    server.thread.join();
    close(server.listener);
}

void stop_answering(AnsweringServer& server)
{
    shutdown(server.listener, SHUT_RDWR);
    server.thread.join();
    close(server.listener);
}

// Makes a FIFO and reads it from a thread into `got`, which may be used after the join. On failure
// the returned thread is empty and must not be joined.
std::thread read_fifo(const std::string& path, std::string& got)
{
    if (mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
        return {};
    }
    // Opened before returning, so a client started afterwards finds a reader in place. Without
    // O_NONBLOCK this open would wait for a writer, and the test could never get to starting one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return std::thread([fd, &got] {
        got = read_until_closed(fd);
        close(fd);
    });
}

} // namespace test
