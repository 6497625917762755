// Feeds arbitrary client bytes to the server's request handling. The bytes go
// into one end of a socket pair, the connection code runs on the other end until it
// closes the connection, and everything it sent back is checked against what a
// correct server answers to those bytes: the same replies, in order, each framed
// with a length field that equals the bytes that follow, never a byte of the
// file outside the served directory, and no descriptor left open.
//
// The served directory is a fixture made once at start-up: a regular file, a
// file of several kilobytes, an empty file, a hidden file, a subdirectory, a
// FIFO and a dangling symbolic link; the secret file sits in its parent
// directory.
#include "log.h"
#include "loop.h"
#include "wire.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The contents of the file outside the served directory; no reply may carry them.
constexpr std::string_view SECRET = "outside-secret-9d41c6e2b8f07a35";
constexpr std::string_view INACCESSIBLE = "file is inaccessible";

struct Fixture {
    std::string root;                         // holds secret.txt and served/
    std::map<std::string, std::string> files; // the names a request may get, with their bytes
    std::vector<std::string> listed;          // the names a list reply holds, sorted
    std::ostringstream log;                   // the protocol log, discarded after each input
    int report_fd = 2;                        // where a finding is described
};

// Never destroyed: the log sink writes into its log until the very end of the
// process, after the destructors of static objects have run.
Fixture& fixture = *new Fixture; // NOLINT(cert-err58-cpp): fails only without memory, at start

struct WireReply {
    std::uint8_t type = 0;
    std::string payload;
};

[[noreturn]] void fail(const std::string& what)
{
    dprintf(fixture.report_fd, "request_fuzzer: %s\n", what.c_str());
    std::abort();
}

void put_file(const std::string& path, std::string_view contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) {
        fail("cannot write " + path);
    }
}

void remove_fixture()
{
    std::error_code ignored;
    std::filesystem::remove_all(fixture.root, ignored);
}

void make_fixture()
{
    std::string pattern = "/tmp/fileserver-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp failed");
    }
    fixture.root = pattern;
    std::atexit(remove_fixture);
    const std::string served = fixture.root + "/served";
    put_file(fixture.root + "/secret.txt", SECRET);
    if (mkdir(served.c_str(), 0755) != 0 || mkdir((served + "/sub").c_str(), 0755) != 0 ||
        mkfifo((served + "/fifo").c_str(), 0644) != 0 ||
        symlink("no-such-target", (served + "/dangling").c_str()) != 0) {
        fail("cannot build the fixture");
    }
    put_file(served + "/sub/inner.txt", "inside a subdirectory\n");

    std::string large(5000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>('a' + i % 26);
    }
    fixture.files = {
        {"notes.txt", "hello, world\n"}, {"data.bin", large}, {"empty", ""}, {".hidden", "not listed\n"}};
    for (const auto& [name, contents] : fixture.files) {
        std::string path = served;
        path.append("/").append(name);
        put_file(path, contents);
        if (name.front() != '.') {
            fixture.listed.push_back(name);
        }
    }
    std::sort(fixture.listed.begin(), fixture.listed.end());
    if (chdir(served.c_str()) != 0) {
        fail("cannot enter the fixture");
    }
}

// The list payload of the fuzzer's model of a correct reply. The model is
// written apart from the server's code and from the tests' support on purpose:
// an oracle that shared their code would share their faults.
std::string list_payload(const std::vector<std::string>& names)
{
    std::string payload;
    for (const std::string& name : names) {
        payload.push_back(static_cast<char>(name.size()));
        payload += name;
    }
    return payload;
}

// The replies a correct server sends for `input`, read as the server reads it:
// a header, then for a file request or an unexpected message length - 1 more
// bytes; a list request has no payload to read. It stops where the server
// closes the connection: a length of 0 or above the limit, or the input ending
// inside a message. List replies hold the names sorted, as directory order is
// not fixed.
std::vector<WireReply> expected_replies(std::string_view input)
{
    std::vector<WireReply> replies;
    std::size_t at = 0;
    while (input.size() - at >= HEADER_SIZE) {
        LengthField field{};
        std::memcpy(field.data(), input.data() + at, field.size());
        const std::uint32_t length = decode_length(field);
        if (length == 0 || length > MAX_MESSAGE_LENGTH) {
            break;
        }
        const auto type = static_cast<std::uint8_t>(input[at + LENGTH_FIELD_SIZE]);
        at += HEADER_SIZE;
        if (type == static_cast<std::uint8_t>(Type::LIST)) {
            replies.push_back({type, list_payload(fixture.listed)});
            continue;
        }
        if (input.size() - at < length - 1) {
            break;
        }
        const std::string_view payload = input.substr(at, length - 1);
        at += length - 1;
        if (type == static_cast<std::uint8_t>(Type::FILE)) {
            const std::string name(payload.substr(0, payload.find('\0')));
            const auto file = fixture.files.find(name);
            if (file == fixture.files.end()) {
                replies.push_back({static_cast<std::uint8_t>(Type::ERROR), std::string(INACCESSIBLE)});
            } else {
                replies.push_back({type, file->second});
            }
        }
    }
    return replies;
}

// Splits what the server sent into messages; a message cut short is a framing
// fault. List payloads are parsed and their names sorted.
std::vector<WireReply> parse_replies(std::string_view stream)
{
    std::vector<WireReply> replies;
    std::size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < HEADER_SIZE) {
            fail("a reply header is cut short");
        }
        LengthField field{};
        std::memcpy(field.data(), stream.data() + at, field.size());
        const std::uint32_t length = decode_length(field);
        if (length == 0) {
            fail("a reply has the length 0");
        }
        WireReply reply{static_cast<std::uint8_t>(stream[at + LENGTH_FIELD_SIZE]), {}};
        at += HEADER_SIZE;
        if (stream.size() - at < length - 1) {
            fail("a reply carries fewer bytes than its length field announces");
        }
        reply.payload = stream.substr(at, length - 1);
        at += length - 1;
        if (reply.type == static_cast<std::uint8_t>(Type::LIST)) {
            std::vector<std::string> names;
            for (std::size_t entry = 0; entry < reply.payload.size();) {
                const auto size = static_cast<unsigned char>(reply.payload[entry]);
                if (size == 0 || reply.payload.size() - entry - 1 < size) {
                    fail("a list reply holds a malformed name entry");
                }
                names.push_back(reply.payload.substr(entry + 1, size));
                entry += 1 + size;
            }
            std::sort(names.begin(), names.end());
            reply.payload = list_payload(names);
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

// The client's side of one exchange.
struct ClientSide {
    int fd = -1;
    std::string_view input;
    std::size_t sent = 0;
    bool writing = true;
    std::string received;
};

// Sends as much of the rest of the input as the socket takes. Once all of it is
// sent the sending side is shut, so that the server sees the end of the stream
// rather than waiting for more; a server that has closed the connection ends
// the sending too.
void send_more(ClientSide& client)
{
    if (client.sent < client.input.size()) {
        const ssize_t count = send(client.fd, client.input.data() + client.sent,
                                   client.input.size() - client.sent, MSG_NOSIGNAL);
        if (count < 0 && errno != EAGAIN && errno != EINTR) {
            client.writing = false;
            return;
        }
        client.sent += static_cast<std::size_t>(std::max<ssize_t>(count, 0));
    }
    if (client.sent == client.input.size()) {
        shutdown(client.fd, SHUT_WR);
        client.writing = false;
    }
}

// Appends what has arrived to `received`; false once the server has closed
// its end.
bool receive_more(ClientSide& client)
{
    constexpr std::size_t CHUNK = 65536;
    const std::size_t before = client.received.size();
    client.received.resize(before + CHUNK);
    const ssize_t count = recv(client.fd, client.received.data() + before, CHUNK, 0);
    client.received.resize(before + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    return count > 0 || (count < 0 && (errno == EAGAIN || errno == EINTR));
}

// Plays the client: writes the input and reads everything the server sends
// until the server closes its end. Writing and reading are interleaved, so
// neither side blocks on a full socket buffer.
void play_client(ClientSide& client)
{
    fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL) | O_NONBLOCK);
    send_more(client);
    for (;;) {
        pollfd ready{client.fd, static_cast<short>(POLLIN | (client.writing ? POLLOUT : 0)), 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll failed");
        }
        if (client.writing && (ready.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            send_more(client);
        }
        if ((ready.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !receive_more(client)) {
            return;
        }
    }
}

// The lowest descriptor number free at the moment.
int lowest_free_descriptor()
{
    const int probe = fcntl(0, F_DUPFD, 0);
    close(probe);
    return probe;
}

// One client thread lives for the whole run and plays the client for each input
// in turn; a thread per input would cost more than the input itself.
struct ClientJob {
    std::mutex mutex;
    std::condition_variable changed;
    bool pending = false; // set with a new client; cleared when it has received all
    ClientSide client;
};

// Never destroyed: the thread still waits on it while the process exits, and
// destroying a condition variable that a thread waits on blocks.
ClientJob& job = *new ClientJob; // NOLINT(cert-err58-cpp): fails only without memory, at start

void client_thread()
{
    std::unique_lock lock(job.mutex);
    for (;;) {
        job.changed.wait(lock, [] { return job.pending; });
        lock.unlock();
        play_client(job.client);
        lock.lock();
        job.pending = false;
        job.changed.notify_all();
    }
}

void start_client(int fd, std::string_view input)
{
    const std::lock_guard lock(job.mutex);
    job.client.fd = fd;
    job.client.input = input;
    job.client.sent = 0;
    job.client.writing = true;
    job.client.received.clear(); // keeps its capacity from input to input
    job.pending = true;
    job.changed.notify_all();
}

void wait_client()
{
    std::unique_lock lock(job.mutex);
    job.changed.wait(lock, [] { return !job.pending; });
}

// The server's receive and send are not restarted after a signal handler has
// run; SIGTERM relies on that. libFuzzer's time-out check is a SIGALRM handler,
// which must not interrupt them: the server's thread blocks it, and the client
// thread, blocked in poll, takes it instead.
void block_alarm(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    // A description of a finding goes where standard error is now, even when the
    // fuzzer later closes standard error to silence the server's own output.
    fixture.report_fd = dup(2);
    std::signal(SIGPIPE, SIG_IGN);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        fail("cannot silence standard output");
    }
    set_log_sink([](LogStream stream, std::string_view line) {
        if (stream == LogStream::ERR) {
            fixture.log << line;
        }
    });
    make_fixture();
    std::thread(client_thread).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        fail("socketpair failed");
    }
    const int free_before = lowest_free_descriptor();
    start_client(ends[1], input);
    block_alarm(true);
    Connection connection;
    start_connection(connection, ends[0], "", now_ms());
    serve_alone(connection, Limits{});
    block_alarm(false);
    const int free_after = lowest_free_descriptor();
    close(ends[0]);
    wait_client();
    close(ends[1]);
    fixture.log.str({});
    const std::string& received = job.client.received;

    if (free_after != free_before) {
        fail("a request left a descriptor open");
    }
    if (received.find(SECRET) != std::string::npos) {
        fail("a reply carries the bytes of the file outside the served directory");
    }
    const std::vector<WireReply> actual = parse_replies(received);
    const std::vector<WireReply> expected = expected_replies(input);
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (actual[i].type != expected[i].type || actual[i].payload != expected[i].payload) {
            fail("reply " + std::to_string(i) + " is type " + std::to_string(actual[i].type) + " with " +
                 std::to_string(actual[i].payload.size()) + " bytes; expected type " +
                 std::to_string(expected[i].type) + " with " + std::to_string(expected[i].payload.size()) +
                 " bytes");
        }
    }
    if (actual.size() != expected.size()) {
        fail(std::to_string(actual.size()) + " replies where " + std::to_string(expected.size()) +
             " were due");
    }
    return 0;
}
