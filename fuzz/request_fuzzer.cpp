// Feeds arbitrary client bytes to the server's request handling. The bytes go
// into one end of a socket pair, the connection code runs on the other end until it
// closes the connection, and everything it sent back is checked against what a
// correct server answers to those bytes: the same replies, in order, each framed
// with a length field that equals the bytes that follow, never a byte of the
// file outside the served directory, and no descriptor left open. Each input
// is served twice: as the base protocol (where HELLO, DIRECTORY, RANGE and
// SIGNATURE are unexpected messages) and with the extensions on (EXTENSIONS=1), each
// checked against its own model.
//
// The served directory is a fixture made once at start-up: a regular file, a
// file of several kilobytes, an empty file, a hidden file, a subdirectory, a
// hidden directory holding a copy of the secret, a FIFO and a dangling
// symbolic link; the secret file sits in its parent directory.
#include "log.h"
#include "loop.h"
#include "wire.h"

#include "extensions.h"

#include <xxhash.h>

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
constexpr std::string_view PAST_END = "range is past the end of the file";
constexpr std::string_view INVALID_RANGE = "range is invalid";
constexpr std::string_view NO_DIRECTORY = "directory is inaccessible";

// A directory page whose entries the model cannot know (a cookie other than
// 0): any page of entries of that directory, or the directory's refusal.
constexpr std::string_view ANY_PAGE = "\x01any page";

struct Fixture {
    std::string root;                         // holds secret.txt and served/
    std::map<std::string, std::string> files; // the names a request may get, with their bytes
    std::vector<std::string> listed;          // the names a list reply holds, sorted
    // With the extensions: the paths a file or range request may get beyond
    // `files`, and the entries of each directory a directory request may get
    // ("" for the served directory), as directory pages with sorted entries.
    std::map<std::string, std::string> nested;
    std::map<std::string, std::string> pages;
    std::ostringstream log; // the protocol log, discarded after each input
    int report_fd = 2;      // where a finding is described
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
    // A hidden directory: never listed, named alone or below, and nothing
    // inside it served.
    if (mkdir((served + "/.git").c_str(), 0755) != 0) {
        fail("cannot build the fixture");
    }
    put_file(served + "/.git/config", SECRET);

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

// Big-endian integers, written for the model apart from the server's encoders.
void put_be(std::string& out, std::uint64_t value, unsigned bytes)
{
    for (unsigned i = bytes; i > 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * (i - 1))) & 0xffU));
    }
}

std::uint64_t get_be(std::string_view in, unsigned bytes)
{
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        value = (value << 8U) | static_cast<unsigned char>(in[i]);
    }
    return value;
}

// The 28 bytes of a file's version: size, mtime seconds and nanoseconds, inode.
std::string version_bytes(const std::string& path)
{
    struct stat status {
    };
    if (stat(path.c_str(), &status) != 0) {
        fail("cannot stat " + path);
    }
    std::string out;
    put_be(out, static_cast<std::uint64_t>(status.st_size), 8);
    put_be(out, static_cast<std::uint64_t>(status.st_mtim.tv_sec), 8);
    put_be(out, static_cast<std::uint64_t>(status.st_mtim.tv_nsec), 4);
    put_be(out, status.st_ino, 8);
    return out;
}

// A last directory page holding `entries` (already encoded), sorted.
std::string page_payload(std::vector<std::string> entries)
{
    std::sort(entries.begin(), entries.end());
    std::string page(9, '\0');
    for (const std::string& entry : entries) {
        page += entry;
    }
    return page;
}

std::string entry_bytes(char kind, const std::string& path)
{
    struct stat status {
    };
    if (stat(path.c_str(), &status) != 0) {
        fail("cannot stat " + path);
    }
    std::string out(1, kind);
    put_be(out, kind == 'f' ? static_cast<std::uint64_t>(status.st_size) : 0, 8);
    put_be(out, static_cast<std::uint64_t>(status.st_mtim.tv_sec), 8);
    put_be(out, static_cast<std::uint64_t>(status.st_mtim.tv_nsec), 4);
    put_be(out, path.size(), 2);
    out += path;
    return out;
}

// What the extensions add to the fixture's model: the nested file, and the
// pages of the served directory and of its subdirectory.
void model_extensions()
{
    fixture.nested = {{"sub/inner.txt", "inside a subdirectory\n"}};
    std::vector<std::string> top;
    for (const std::string& name : fixture.listed) {
        top.push_back(entry_bytes('f', name));
    }
    top.push_back(entry_bytes('d', "sub"));
    fixture.pages = {{"", page_payload(top)}, {"sub", page_payload({entry_bytes('f', "sub/inner.txt")})}};
}

// Takes a directory page apart into its header and entries; false when it is
// malformed. The entries are re-encoded as they came.
bool split_page(std::string_view payload, std::string& header, std::vector<std::string>& entries)
{
    constexpr std::size_t fixed = 1 + 8 + 8 + 4 + 2;
    if (payload.size() < 9 || static_cast<unsigned char>(payload[0]) > 1) {
        return false;
    }
    header = payload.substr(0, 9);
    for (std::size_t at = 9; at < payload.size();) {
        if (payload.size() - at < fixed) {
            return false;
        }
        const std::size_t length = get_be(payload.substr(at + fixed - 2), 2);
        const char kind = payload[at];
        if ((kind != 'f' && kind != 'd') || payload.size() - at - fixed < length) {
            return false;
        }
        entries.emplace_back(payload.substr(at, fixed + length));
        at += fixed + length;
    }
    return true;
}

// The weak checksum of the model, by its definition: a = Σ x, b = Σ (n - i)·x,
// each modulo 2^16, a + 2^16·b.
std::uint32_t model_weak(std::string_view block)
{
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
        const auto x = static_cast<unsigned char>(block[i]);
        a += x;
        b += static_cast<std::uint32_t>(block.size() - i) * x;
    }
    return (a & 0xffffU) | ((b & 0xffffU) << 16U);
}

// The model of a SIGNATURE reply: every fixture file is smaller than 1 MiB,
// so its blocks are 2048 bytes.
WireReply signature_reply(std::string_view payload, const std::string* contents)
{
    constexpr std::uint64_t block = 2048;
    const std::uint64_t first = get_be(payload, 8);
    const std::uint64_t most = get_be(payload.substr(8), 4);
    const std::uint64_t count = (contents->size() + block - 1) / block;
    if (first > count) {
        return {static_cast<std::uint8_t>(Type::ERROR), "block is past the end of the file"};
    }
    std::string reply = version_bytes(std::string(payload.substr(12)));
    put_be(reply, block, 4);
    put_be(reply, count, 8);
    put_be(reply, first, 8);
    if (first == 0) {
        const XXH128_hash_t whole = XXH3_128bits(contents->data(), contents->size());
        put_be(reply, whole.high64, 8);
        put_be(reply, whole.low64, 8);
    } else {
        reply.append(16, '\0');
    }
    for (std::uint64_t i = first; i < first + std::min(most, count - first); ++i) {
        const std::string_view bytes = std::string_view(*contents).substr(i * block, block);
        put_be(reply, model_weak(bytes), 4);
        put_be(reply, XXH3_64bits(bytes.data(), bytes.size()), 8);
    }
    return {static_cast<std::uint8_t>(Type::SIGNATURE), reply};
}

// The model of a correct server's answer to one extended request.
WireReply extended_reply(std::uint8_t type, std::string_view payload)
{
    const auto error = [](std::string_view text) {
        return WireReply{static_cast<std::uint8_t>(Type::ERROR), std::string(text)};
    };
    const auto find_file = [](std::string_view path) -> const std::string* {
        for (const auto* files : {&fixture.files, &fixture.nested}) {
            const auto found = files->find(std::string(path));
            if (found != files->end()) {
                return &found->second;
            }
        }
        return nullptr;
    };
    if (type == static_cast<std::uint8_t>(Type::HELLO)) {
        std::string greeting(1, '\1');
        put_be(greeting, 15, 4);
        put_be(greeting, 1 + 8 + 8 + 4095, 4);
        return {type, greeting};
    }
    if (type == static_cast<std::uint8_t>(Type::RANGE)) {
        if (payload.size() < 16) {
            return error(INVALID_RANGE);
        }
        const std::uint64_t offset = get_be(payload, 8);
        const std::uint64_t length = get_be(payload.substr(8), 8);
        const std::string_view path = payload.substr(16);
        if (length > UINT64_MAX - offset) {
            return error(INVALID_RANGE);
        }
        const std::string* contents = find_file(path);
        if (contents == nullptr) {
            return error(INACCESSIBLE);
        }
        if (offset > contents->size()) {
            return error(PAST_END);
        }
        std::string reply = version_bytes(std::string(path));
        put_be(reply, offset, 8);
        reply += contents->substr(offset, std::min<std::uint64_t>(length, contents->size() - offset));
        return {type, reply};
    }
    if (type == static_cast<std::uint8_t>(Type::SIGNATURE)) {
        if (payload.size() < 12) {
            return error("signature request is invalid");
        }
        const std::string* contents = find_file(payload.substr(12));
        return contents == nullptr ? error(INACCESSIBLE) : signature_reply(payload, contents);
    }
    // DIRECTORY
    if (payload.size() < 8) {
        return error(NO_DIRECTORY);
    }
    const auto page = fixture.pages.find(std::string(payload.substr(8)));
    if (page == fixture.pages.end()) {
        return error(NO_DIRECTORY);
    }
    return {type, get_be(payload, 8) == 0 ? page->second : std::string(ANY_PAGE)};
}

// The replies a correct server sends for `input`, read as the server reads it:
// a header, then for a file request or an unexpected message length - 1 more
// bytes; a list request has no payload to read. It stops where the server
// closes the connection: a length of 0 or above the limit, or the input ending
// inside a message. List replies hold the names sorted, as directory order is
// not fixed.
std::vector<WireReply> expected_replies(std::string_view input, bool extensions)
{
    std::vector<WireReply> replies;
    std::size_t at = 0;
    while (input.size() - at >= HEADER_SIZE) {
        LengthField field{};
        std::memcpy(field.data(), input.data() + at, field.size());
        const std::uint32_t length = decode_length(field);
        const auto type = static_cast<std::uint8_t>(input[at + LENGTH_FIELD_SIZE]);
        const bool extended = extensions && type >= 2 && type <= 5;
        if (length == 0 || length > (extended ? 1 + 8 + 8 + 4095 : MAX_MESSAGE_LENGTH)) {
            break;
        }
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
            auto file = fixture.files.find(name);
            if (file == fixture.files.end() && extensions) {
                file = fixture.nested.find(name);
            }
            if (file == fixture.files.end() || file == fixture.nested.end()) {
                replies.push_back({static_cast<std::uint8_t>(Type::ERROR), std::string(INACCESSIBLE)});
            } else {
                replies.push_back({type, file->second});
            }
        } else if (extended) {
            replies.push_back(extended_reply(type, payload));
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
        if (reply.type == static_cast<std::uint8_t>(Type::DIRECTORY)) {
            std::string header;
            std::vector<std::string> entries;
            if (!split_page(reply.payload, header, entries)) {
                fail("a directory page is malformed");
            }
            std::sort(entries.begin(), entries.end());
            reply.payload = header;
            for (const std::string& entry : entries) {
                reply.payload += entry;
            }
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
    model_extensions();
    std::thread(client_thread).detach();
    return 0;
}

namespace
{

// Whether `actual` is a reply the model `expected` allows.
bool matches(const WireReply& actual, const WireReply& expected)
{
    if (expected.payload != ANY_PAGE) {
        return actual.type == expected.type && actual.payload == expected.payload;
    }
    if (actual.type == static_cast<std::uint8_t>(Type::ERROR)) {
        return actual.payload == NO_DIRECTORY;
    }
    // Any entries of the directory, each once.
    std::string header;
    std::vector<std::string> entries;
    if (actual.type != static_cast<std::uint8_t>(Type::DIRECTORY) ||
        !split_page(actual.payload, header, entries)) {
        return false;
    }
    return std::adjacent_find(entries.begin(), entries.end()) == entries.end() &&
           std::all_of(entries.begin(), entries.end(), [](const std::string& entry) {
               return std::any_of(fixture.pages.begin(), fixture.pages.end(), [&](const auto& page) {
                   return page.second.find(entry) != std::string::npos;
               });
           });
}

void serve_one(std::string_view input, bool extensions)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        fail("socketpair failed");
    }
    const int free_before = lowest_free_descriptor();
    start_client(ends[1], input);
    block_alarm(true);
    Connection connection;
    start_connection(connection, ends[0], "", now_ms());
    Serving serving;
    serving.extensions = extensions;
    serve_alone(connection, serving);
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
    const std::vector<WireReply> expected = expected_replies(input, extensions);
    const std::string mode = extensions ? " (extensions on)" : "";
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (!matches(actual[i], expected[i])) {
            fail("reply " + std::to_string(i) + mode + " is type " + std::to_string(actual[i].type) +
                 " with " + std::to_string(actual[i].payload.size()) + " bytes; expected type " +
                 std::to_string(expected[i].type) + " with " + std::to_string(expected[i].payload.size()) +
                 " bytes");
        }
    }
    if (actual.size() != expected.size()) {
        fail(std::to_string(actual.size()) + " replies where " + std::to_string(expected.size()) +
             " were due" + mode);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    serve_one(input, false);
    serve_one(input, true);
    return 0;
}
