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
    std::fprintf(stderr,
                 "usage: bench_client port | download|wait PORT NAME SIZE | list|churn PORT NAMES SECONDS "
                 "MAXIMUM | list-once PORT NAMES | names DIR COUNT LENGTH\n");
    return 2;
}
