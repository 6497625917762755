#include "services.h"

#include "printable.h"
#include "protocol.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr std::string_view NO_FILES = "unable to enumerate files";

// The regular-file bit of the file-type field. Tested alone, it admits sockets
// (0xC000) as well as regular files.
constexpr unsigned REGULAR_FILE_BIT = 0x8000;

// The most bytes of a file read and sent at a time. A read and a send cost
// little more for 1 MiB than for 4 KiB, so a gibibyte costs 1024 of each rather
// than 262,144; measured on loopback, this moves a file faster than 64 KiB and
// than sendfile(2).
constexpr std::size_t CHUNK_SIZE = std::size_t{1} << 20U;

// A list payload is built in blocks of this size, each filled before the next
// is made, so that it grows without ever being copied: what a list costs is its
// own size and one block at most, where a single buffer growing by doubling
// would hold the old and the new copy at once.
constexpr std::size_t LIST_BLOCK = std::size_t{1} << 20U;

// How many directory entries are looked at between two checks that the
// connection is still there.
constexpr unsigned CONNECTION_CHECK_INTERVAL = 256;

// Whether `connection` has been closed under the list being built: SIGTERM's
// handler closes it. The directory being read may have been given the
// connection's number if the handler came just before it was opened.
bool connection_closed(int connection, DIR* directory)
{
    return fcntl(connection, F_GETFD) == -1 || dirfd(directory) == connection;
}

// Reads the working directory and calls `take` with each name a client may be
// offered, in directory order, until `take` returns false. False when the
// directory cannot be opened or read to its end (reported on standard error),
// when `take` refused a name, or when `connection` (unless INVALID_SOCKET) was
// closed meanwhile.
template <typename Take> bool for_each_listed_name(int connection, Take take)
{
    DIR* directory = opendir(".");
    if (directory == nullptr) {
        std::fprintf(stderr, "error: opendir()=%d\n", errno);
        return false;
    }
    bool whole = true;
    for (unsigned seen = 1;; ++seen) {
        if (connection != INVALID_SOCKET && seen % CONNECTION_CHECK_INTERVAL == 0 &&
            connection_closed(connection, directory)) {
            whole = false;
            break;
        }
        // readdir ends the directory and fails alike, with a null result; only
        // errno tells them apart. A list cut short by a failure must not pass
        // for the whole directory.
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                std::fprintf(stderr, "error: readdir()=%d\n", errno);
                whole = false;
            }
            break;
        }
        const std::string_view name = entry->d_name;
        struct stat status {
        };
        if (stat(entry->d_name, &status) != 0) {
            std::fprintf(stderr, "warning: stat()=%d\n", errno);
            continue;
        }
        if ((status.st_mode & REGULAR_FILE_BIT) == 0 || name.front() == '.' ||
            name.size() > MAX_LISTED_NAME) {
            continue;
        }
        if (!take(name)) {
            whole = false;
            break;
        }
    }
    closedir(directory);
    return whole;
}

// Sends exactly `size` bytes of `file` after the header, read through one
// buffer. False when the stream cannot be kept in step with the header: a read
// error, a send failure, or a file that ended before `size` bytes (it shrank
// while being sent). A file that has grown is cut at `size`, which is what the
// header announced.
bool send_contents(int socket, std::istream& file, std::uint64_t size)
{
    // On the stack, where the same pages serve every reply; left uninitialised,
    // so that a small file touches only the pages its bytes fill.
    std::array<char, CHUNK_SIZE> chunk;
    std::uint64_t left = size;
    while (left > 0) {
        const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
        errno = 0;
        file.read(chunk.data(), wanted);
        const std::streamsize got = file.gcount();
        if (file.bad()) {
            std::clog << "error: serve_file: I/O failure " << errno << "\n";
            return false;
        }
        if (got == 0) {
            std::clog << "error: serve_file: file ended " << left << " bytes early\n";
            return false;
        }
        if (!send_some(socket, chunk.data(), static_cast<std::size_t>(got))) {
            return false;
        }
        left -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// The file `name` names, opened for reading and checked: null when the name is
// not servable, cannot be opened, or is not a regular file.
std::unique_ptr<FileBuffer> open_regular_file(const std::string& name)
{
    if (!is_servable_name(name)) {
        return nullptr;
    }
    // Opening never blocks (a FIFO without a writer would otherwise hold the
    // only thread) and never makes a terminal the controlling one; what is
    // checked is the object opened, whatever the name points at meanwhile.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat status {
    };
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // The stream owns the descriptor from here on. A buffer of one byte is
        // none: reads of a whole chunk go straight into the transfer buffer.
        auto file = std::make_unique<FileBuffer>(fd, std::ios::in | std::ios::binary, 1);
        if (file->is_open()) {
            return file;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return nullptr;
}

// Where the end of `file` is, with the read position back at the start; empty
// for a pseudo-file whose end cannot be sought, which has no size a header
// could announce.
std::optional<std::uint64_t> size_of(FileBuffer& file)
{
    const auto end = file.pubseekoff(0, std::ios::end, std::ios::in);
    if (end < 0 || file.pubseekoff(0, std::ios::beg, std::ios::in) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(static_cast<std::streamoff>(end));
}

} // namespace

std::vector<std::string> list_files()
{
    std::vector<std::string> names;
    if (!for_each_listed_name(INVALID_SOCKET, [&](std::string_view name) {
            names.emplace_back(name);
            return true;
        })) {
        names.clear();
    }
    return names;
}

bool build_list(int connection, std::vector<std::string>& payload, std::uint64_t limit)
{
    payload.clear();
    std::uint64_t size = 0;
    const bool whole = for_each_listed_name(connection, [&](std::string_view name) {
        const std::size_t entry = 1 + name.size();
        if (size + entry > limit) {
            std::clog << "error: serve_list: the names exceed the length field\n";
            return false;
        }
        if (payload.empty() || payload.back().size() + entry > LIST_BLOCK) {
            payload.emplace_back().reserve(LIST_BLOCK);
        }
        payload.back().push_back(static_cast<char>(name.size()));
        payload.back() += name;
        size += entry;
        return true;
    });
    if (!whole) {
        payload.clear();
    }
    return whole;
}

bool serve_list(int socket)
{
    std::clog << "serve_list\n";
    std::vector<std::string> payload;
    // Cut short because SIGTERM closed the connection: there is nobody to answer.
    if (!build_list(socket, payload, MAX_LIST_PAYLOAD) && fcntl(socket, F_GETFD) == -1) {
        return false;
    }
    if (payload.empty()) {
        return send_error(socket, NO_FILES);
    }
    const std::vector<std::string_view> pieces(payload.begin(), payload.end());
    std::uint64_t reached = 0;
    if (send_reply(socket, Type::LIST, pieces, reached)) {
        return true;
    }
    const char* part = reached < LENGTH_FIELD_SIZE ? "length" : reached < HEADER_SIZE ? "type" : "body";
    std::clog << "error: serve_list: unable to send " << part << "\n";
    return false;
}

ServedFile open_served_file(const std::string& name)
{
    ServedFile file;
    file.contents = open_regular_file(name);
    const std::optional<std::uint64_t> size = file.contents ? size_of(*file.contents) : std::nullopt;
    if (!size) {
        file.refusal = INACCESSIBLE;
    } else if (*size >= std::numeric_limits<std::uint32_t>::max()) {
        file.refusal = TOO_LARGE;
    }
    if (!file.refusal.empty()) {
        file.contents.reset();
        return file;
    }
    file.size = *size;
    return file;
}

bool is_servable_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool serve_file(int socket, std::uint32_t name_size)
{
    std::clog << "serve_file(<" << name_size << " bytes>)\n";
    // One byte more than the longest name, so the name is always followed by a
    // zero byte; the caller guarantees name_size < MAX_MESSAGE_LENGTH.
    std::array<char, MAX_MESSAGE_LENGTH> buffer{};
    if (name_size >= buffer.size() || !receive_some(socket, buffer.data(), name_size)) {
        return false;
    }
    // The name ends at its first zero byte.
    const std::string name(buffer.data());
    std::clog << "\t -> serve_file(" << printable_name(name) << ")\n";

    const ServedFile file = open_served_file(name);
    if (!file.contents) {
        return send_error(socket, file.refusal);
    }
    if (!send_header(socket, static_cast<std::uint32_t>(file.size + 1), Type::FILE)) {
        return false;
    }
    std::clog << "info: serve_file: file size is " << file.size << "\n";
    std::istream stream(file.contents.get());
    if (!send_contents(socket, stream, file.size)) {
        return false;
    }
    end_reply(socket);
    return true;
}
