// The benchmark's client: drives one scenario against a server on 127.0.0.1,
// checks the framing and byte count of every reply, and prints one figure on
// standard output. Any mismatch, failure or time-out ends it with status 1 and
// a line on standard error naming what was wrong.
//
//   bench_client port                              a free loopback port
//   bench_client download PORT NAME SIZE           one file request on a new
//                                                  connection; MB/s (10^6 bytes)
//   bench_client list PORT NAMES SECONDS MAXIMUM   list requests one after
//                                                  another on one connection;
//                                                  requests/s
//   bench_client churn PORT NAMES SECONDS MAXIMUM  connect, one list request,
//                                                  close; connections/s
//   bench_client wait PORT NAME SIZE               one download as above;
//                                                  milliseconds it took
//   bench_client list-once PORT NAMES              one list request on a new
//                                                  connection; seconds
//   bench_client names DIR COUNT LENGTH            creates COUNT empty files of
//                                                  names LENGTH bytes long in DIR
//   bench_client crowd PORT fs|http NAME SIZE CLIENTS RATE_KIB WINDOW_KIB
//                                                  CLIENTS connections at once,
//                                                  each fetching NAME and reading
//                                                  it at RATE_KIB KiB/s through a
//                                                  receive window of about
//                                                  WINDOW_KIB; "SECONDS SERVED
//                                                  FAILED" once all have ended
//   bench_client probe PORT fs|http NAMES INTERVAL_MS SECONDS
//                                                  a list of NAMES entries (http:
//                                                  the directory index) on a new
//                                                  connection every INTERVAL_MS
//                                                  for SECONDS; "WORST_MS PROBES
//                                                  GAVE_UP" (a probe gives up
//                                                  after 10 s)
//
// NAMES is the number of names every list reply must hold. The list scenarios
// run until SECONDS have passed or MAXIMUM requests were answered. The client is
// an ordinary one: it sets no socket option beyond its time-outs.
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// A server that stops answering fails the run instead of hanging it.
constexpr int TIMEOUT_SECONDS = 10;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bench_client: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int connect_to(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket() failed: " + std::string(std::strerror(errno)));
    }
    const timeval limit{TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        fail("connect() failed: " + std::string(std::strerror(errno)));
    }
    return fd;
}

void send_all(int fd, const void* data, std::size_t count)
{
    const auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL);
        if (sent <= 0) {
            fail("send() failed: " + std::string(std::strerror(errno)));
        }
        bytes += sent;
        count -= static_cast<std::size_t>(sent);
    }
}

void receive_all(int fd, void* data, std::size_t count, const char* what)
{
    auto* bytes = static_cast<char*>(data);
    while (count > 0) {
        const ssize_t got = recv(fd, bytes, count, 0);
        if (got < 0) {
            fail(std::string(what) + ": recv() failed: " + std::strerror(errno));
        }
        if (got == 0) {
            fail(std::string(what) + ": the server closed the connection " + std::to_string(count) +
                 " bytes short");
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
}

// Reads a reply header and checks its type; returns the payload size.
std::uint32_t receive_header(int fd, Type expected)
{
    LengthField field{};
    Type type{};
    receive_all(fd, field.data(), field.size(), "reply length field");
    receive_all(fd, &type, 1, "reply type");
    const std::uint32_t length = decode_length(field);
    if (type != expected || length == 0) {
        fail("reply of type " + std::to_string(static_cast<unsigned>(type)) + " and length " +
             std::to_string(length) + ", expected type " + std::to_string(static_cast<unsigned>(expected)));
    }
    return length - 1;
}

void request(int fd, Type type, const std::string& payload)
{
    const LengthField field = encode_length(static_cast<std::uint32_t>(payload.size() + 1));
    std::string message(field.begin(), field.end());
    message.push_back(static_cast<char>(type));
    message += payload;
    send_all(fd, message.data(), message.size());
}

// One list request and its reply, whose entries must fill the payload exactly
// and number `names`. `payload` is reused from request to request.
void list_once(int fd, std::size_t names, std::string& payload)
{
    request(fd, Type::LIST, "");
    payload.resize(receive_header(fd, Type::LIST));
    receive_all(fd, payload.data(), payload.size(), "list payload");
    std::size_t count = 0;
    for (std::size_t at = 0; at < payload.size(); ++count) {
        const auto size = static_cast<unsigned char>(payload[at]);
        if (size == 0 || at + 1 + size > payload.size()) {
            fail("malformed list entry at offset " + std::to_string(at));
        }
        at += 1 + size;
    }
    if (count != names) {
        fail("list of " + std::to_string(count) + " names, expected " + std::to_string(names));
    }
}

double download(std::uint16_t port, const std::string& name, std::uint64_t size)
{
    static std::vector<char> buffer(256 * 1024);
    const Clock::time_point start = Clock::now();
    const int fd = connect_to(port);
    request(fd, Type::FILE, name);
    const std::uint32_t announced = receive_header(fd, Type::FILE);
    if (announced != size) {
        fail("file reply announces " + std::to_string(announced) + " bytes, expected " +
             std::to_string(size));
    }
    std::uint64_t left = size;
    while (left > 0) {
        const ssize_t got = recv(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
        if (got <= 0) {
            fail("file payload ended " + std::to_string(left) + " bytes short");
        }
        left -= static_cast<std::uint64_t>(got);
    }
    const double elapsed = seconds_since(start);
    // Nothing may follow the announced bytes.
    char extra = 0;
    if (recv(fd, &extra, 1, MSG_DONTWAIT) > 0) {
        fail("bytes after the announced file size");
    }
    close(fd);
    return static_cast<double>(size) / 1e6 / elapsed;
}

double list_kept(std::uint16_t port, std::size_t names, double seconds, long maximum)
{
    std::string payload;
    const int fd = connect_to(port);
    const Clock::time_point start = Clock::now();
    long done = 0;
    while (done < maximum && seconds_since(start) < seconds) {
        list_once(fd, names, payload);
        ++done;
    }
    const double elapsed = seconds_since(start);
    close(fd);
    return static_cast<double>(done) / elapsed;
}

double churn(std::uint16_t port, std::size_t names, double seconds, long maximum)
{
    std::string payload;
    const Clock::time_point start = Clock::now();
    long done = 0;
    while (done < maximum && seconds_since(start) < seconds) {
        const int fd = connect_to(port);
        list_once(fd, names, payload);
        close(fd);
        ++done;
    }
    return static_cast<double>(done) / seconds_since(start);
}

double list_once_timed(std::uint16_t port, std::size_t names)
{
    std::string payload;
    const Clock::time_point start = Clock::now();
    const int fd = connect_to(port);
    list_once(fd, names, payload);
    close(fd);
    return seconds_since(start);
}

void make_names(const std::string& dir, long count, std::size_t length)
{
    for (long i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        name.resize(std::max(length, name.size()), 'n');
        const std::string path = dir + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            fail("cannot create " + path + ": " + std::strerror(errno));
        }
        close(fd);
    }
}

// The benchmark's programs stand alone, built without the tests' support or
// GoogleTest, so this small helper is written here again on purpose.
std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        fail("no free loopback port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// One client of a crowd: its connection, what it has read, and how much it may
// read now at its rate.
struct CrowdClient {
    int fd = -1;
    bool sent = false;
    bool done = false;
    bool failed = false;
    std::uint64_t received = 0; // bytes of the reply, header included
    std::uint64_t expected = 0; // fs: header + size; http: known once the header is in
    std::string header;         // http: the response header so far
    double allowance = 0;       // bytes it may read now
};

int connect_nonblocking(std::uint16_t port, int window)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail("socket() failed: " + std::string(std::strerror(errno)));
    }
    // The system doubles what is asked for; the window follows the buffer.
    const int half = window / 2;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &half, sizeof(half));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
        fail("connect() failed: " + std::string(std::strerror(errno)));
    }
    return fd;
}

std::string crowd_request(bool http, const std::string& name)
{
    if (http) {
        std::string get = "GET /";
        get += name;
        get += " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        return get;
    }
    const LengthField field = encode_length(static_cast<std::uint32_t>(name.size() + 1));
    std::string message(field.begin(), field.end());
    message.push_back(static_cast<char>(Type::FILE));
    return message + name;
}

// Takes what the client may read now, and marks it done or failed once it has ended.
void crowd_read(CrowdClient& client, bool http, std::uint64_t size, std::vector<char>& buffer)
{
    const auto want =
        static_cast<std::size_t>(std::min<double>(client.allowance, static_cast<double>(buffer.size())));
    if (want == 0) {
        return;
    }
    const ssize_t got = recv(client.fd, buffer.data(), want, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (got <= 0) {
        client.failed = client.expected == 0 || client.received != client.expected;
        client.done = !client.failed;
        return;
    }
    client.allowance -= static_cast<double>(got);
    client.received += static_cast<std::uint64_t>(got);
    if (http && client.expected == 0) {
        client.header.append(buffer.data(), static_cast<std::size_t>(got));
        const std::size_t end = client.header.find("\r\n\r\n");
        if (end != std::string::npos) {
            if (client.header.rfind("HTTP/1.1 200", 0) != 0 && client.header.rfind("HTTP/1.0 200", 0) != 0) {
                client.failed = true;
                return;
            }
            client.expected = end + 4 + size;
        }
    }
    if (client.expected != 0 && client.received >= client.expected) {
        client.failed = client.received != client.expected;
        client.done = !client.failed;
    }
}

// What a crowd does: its protocol, the file each client fetches, how many
// clients, their rate in bytes a second and their receive window in bytes.
struct Crowd {
    std::uint16_t port = 0;
    bool http = false;
    std::string name;
    std::uint64_t size = 0;
    std::size_t count = 0;
    double rate = 0;
    int window = 0;
};

// The clients that may move now, for poll: not yet sent their request, or
// allowed to read at least 1 KiB. `which` maps each entry to its client.
void crowd_poll_set(std::vector<CrowdClient>& clients, double elapsed, const Crowd& crowd,
                    std::vector<pollfd>& ready, std::vector<std::size_t>& which)
{
    const double limit = std::max(crowd.rate * 0.1, 65536.0);
    ready.clear();
    which.clear();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        CrowdClient& client = clients[i];
        if (client.done || client.failed) {
            continue;
        }
        client.allowance = std::min(client.allowance + crowd.rate * elapsed, limit);
        if (!client.sent) {
            ready.push_back({client.fd, POLLOUT, 0});
        } else if (client.allowance >= 1024) {
            ready.push_back({client.fd, POLLIN, 0});
        } else {
            continue;
        }
        which.push_back(i);
    }
}

// Moves a client found ready on: its request, or what it may read. True once
// it has ended.
bool crowd_step(CrowdClient& client, const Crowd& crowd, const std::string& request,
                std::vector<char>& buffer)
{
    if (!client.sent) {
        // Small enough to go whole into an empty send buffer.
        client.sent = send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size());
        client.failed = !client.sent;
    } else {
        crowd_read(client, crowd.http, crowd.size, buffer);
    }
    return client.done || client.failed;
}

void run_crowd(const Crowd& crowd)
{
    const Clock::time_point start = Clock::now();
    std::vector<CrowdClient> clients(crowd.count);
    for (CrowdClient& client : clients) {
        client.fd = connect_nonblocking(crowd.port, crowd.window);
        client.expected = crowd.http ? 0 : HEADER_SIZE + crowd.size;
    }
    const std::string request = crowd_request(crowd.http, crowd.name);
    std::vector<char> buffer(std::size_t{64} * 1024);
    std::vector<pollfd> ready;
    std::vector<std::size_t> which;
    Clock::time_point last = Clock::now();
    std::size_t open = crowd.count;
    while (open > 0) {
        if (seconds_since(start) > 3600) {
            fail("the crowd took more than an hour");
        }
        const Clock::time_point now = Clock::now();
        crowd_poll_set(clients, std::chrono::duration<double>(now - last).count(), crowd, ready, which);
        last = now;
        poll(ready.empty() ? nullptr : ready.data(), ready.size(), 5);
        for (std::size_t k = 0; k < ready.size(); ++k) {
            CrowdClient& client = clients[which[k]];
            if (ready[k].revents != 0 && crowd_step(client, crowd, request, buffer)) {
                close(client.fd);
                --open;
            }
        }
    }
    const auto served = static_cast<std::size_t>(
        std::count_if(clients.begin(), clients.end(), [](const CrowdClient& client) { return client.done; }));
    std::printf("%.1f %zu %zu\n", seconds_since(start), served, crowd.count - served);
}

// The directory index over HTTP on the connected `fd`; true when it came.
bool probe_http(int fd)
{
    const std::string get = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    bool ok = send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
    std::string reply;
    char chunk[4096];
    for (ssize_t got = 0; ok && (got = recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    return ok && reply.rfind("HTTP/1.1 200", 0) == 0;
}

// Receives exactly `count` bytes; false when the connection ends or fails first.
bool receive_exactly(int fd, void* data, std::size_t count)
{
    auto* bytes = static_cast<char*>(data);
    for (std::size_t have = 0; have < count;) {
        const ssize_t got = recv(fd, bytes + have, count - have, 0);
        if (got <= 0) {
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// A list on the connected `fd`; true when a list of `names` entries came.
bool probe_list(int fd, std::size_t names)
{
    const std::string list = std::string("\0\0\0\1\1", 5);
    LengthField field{};
    if (send(fd, list.data(), list.size(), MSG_NOSIGNAL) != 5 ||
        !receive_exactly(fd, field.data(), field.size())) {
        return false;
    }
    std::string payload(decode_length(field), '\0');
    if (payload.empty() || !receive_exactly(fd, payload.data(), payload.size()) ||
        payload[0] != static_cast<char>(Type::LIST)) {
        return false;
    }
    std::size_t count = 0;
    for (std::size_t at = 1; at < payload.size(); ++count) {
        at += 1 + static_cast<unsigned char>(payload[at]);
    }
    return count == names;
}

// One probe: a list (fs) or the directory index (http) on a new connection;
// the milliseconds it took, or a negative number when it gave up.
double probe_once(std::uint16_t port, bool http, std::size_t names)
{
    const Clock::time_point start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                    (http ? probe_http(fd) : probe_list(fd, names));
    close(fd);
    return ok ? seconds_since(start) * 1000 : -1;
}

void probe(std::uint16_t port, bool http, std::size_t names, long interval_ms, double seconds)
{
    const Clock::time_point start = Clock::now();
    double worst = 0;
    long probes = 0;
    long gave_up = 0;
    while (seconds_since(start) < seconds) {
        const Clock::time_point began = Clock::now();
        const double took = probe_once(port, http, names);
        ++probes;
        if (took < 0) {
            ++gave_up;
            worst = std::max(worst, seconds_since(began) * 1000);
        } else {
            worst = std::max(worst, took);
        }
        const auto next = began + std::chrono::milliseconds(interval_ms);
        while (Clock::now() < next) {
            poll(nullptr, 0, 5);
        }
    }
    std::printf("%.1f %ld %ld\n", worst, probes, gave_up);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "port") {
        std::printf("%u\n", free_port());
        return 0;
    }
    if (args.size() == 3 && args[0] == "list-once") {
        std::printf("%.3f\n",
                    list_once_timed(static_cast<std::uint16_t>(std::stoul(args[1])), std::stoul(args[2])));
        return 0;
    }
    if (args.size() == 4 && args[0] == "names") {
        make_names(args[1], std::stol(args[2]), std::stoul(args[3]));
        return 0;
    }
    if (args.size() == 4 && args[0] == "download") {
        std::printf("%.1f\n",
                    download(static_cast<std::uint16_t>(std::stoul(args[1])), args[2], std::stoull(args[3])));
        return 0;
    }
    if (args.size() == 4 && args[0] == "wait") {
        // The rate download() measures, turned back into the time it took.
        const std::uint64_t size = std::stoull(args[3]);
        const double rate = download(static_cast<std::uint16_t>(std::stoul(args[1])), args[2], size);
        std::printf("%.3f\n", static_cast<double>(size) / 1e6 / rate * 1000);
        return 0;
    }
    if (args.size() == 5 && (args[0] == "list" || args[0] == "churn")) {
        const auto port = static_cast<std::uint16_t>(std::stoul(args[1]));
        const std::size_t names = std::stoul(args[2]);
        const double seconds = std::stod(args[3]);
        const long maximum = std::stol(args[4]);
        const double rate = args[0] == "list" ? list_kept(port, names, seconds, maximum)
                                              : churn(port, names, seconds, maximum);
        std::printf("%.1f\n", rate);
        return 0;
    }
    if (args.size() == 8 && args[0] == "crowd" && (args[2] == "fs" || args[2] == "http")) {
        Crowd crowd;
        crowd.port = static_cast<std::uint16_t>(std::stoul(args[1]));
        crowd.http = args[2] == "http";
        crowd.name = args[3];
        crowd.size = std::stoull(args[4]);
        crowd.count = std::stoul(args[5]);
        crowd.rate = std::stod(args[6]) * 1024;
        crowd.window = std::stoi(args[7]) * 1024;
        run_crowd(crowd);
        return 0;
    }
    if (args.size() == 6 && args[0] == "probe" && (args[2] == "fs" || args[2] == "http")) {
        probe(static_cast<std::uint16_t>(std::stoul(args[1])), args[2] == "http", std::stoul(args[3]),
              std::stol(args[4]), std::stod(args[5]));
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: bench_client port | download|wait PORT NAME SIZE | list|churn PORT NAMES SECONDS "
        "MAXIMUM | list-once PORT NAMES | names DIR COUNT LENGTH | crowd PORT fs|http NAME SIZE CLIENTS "
        "RATE_KIB WINDOW_KIB | probe PORT fs|http NAMES INTERVAL_MS SECONDS\n");
    return 2;
}
