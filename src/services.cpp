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

// Size of the one buffer a file is streamed through.
constexpr std::size_t CHUNK_SIZE = 4096;

bool send_list(int socket, const std::vector<std::string>& names)
{
    // Sized once, so that a long list is not copied again and again as it grows.
    std::size_t size = 0;
    for (const std::string& name : names) {
        size += 1 + name.size();
    }
    std::string payload;
    payload.reserve(size);
    for (const std::string& name : names) {
        payload.push_back(static_cast<char>(name.size()));
        payload += name;
    }
    const LengthField length = encode_length(static_cast<std::uint32_t>(payload.size() + 1));
    if (!send_some(socket, length.data(), length.size())) {
        std::clog << "error: serve_list: unable to send length\n";
        return false;
    }
    const Type type = Type::LIST;
    if (!send_some(socket, &type, 1)) {
        std::clog << "error: serve_list: unable to send type\n";
        return false;
    }
    if (!send_some(socket, payload.data(), payload.size())) {
        std::clog << "error: serve_list: unable to send body\n";
        return false;
    }
    end_reply(socket);
    return true;
}

// Streams exactly `size` bytes of `file` after the header. False when the
// stream cannot be kept in step with the header: a read error, a send failure,
// or a file that ended before `size` bytes (it shrank while being sent). A file
// that has grown is cut at `size`, which is what the header announced.
bool send_contents(int socket, std::istream& file, std::uint64_t size)
{
    std::array<char, CHUNK_SIZE> chunk{};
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

} // namespace

std::vector<std::string> list_files()
{
    std::vector<std::string> names;
    DIR* directory = opendir(".");
    if (directory == nullptr) {
        std::fprintf(stderr, "error: opendir()=%d\n", errno);
        return names;
    }
    for (;;) {
        // readdir ends the directory and fails alike, with a null result; only
        // errno tells them apart. A list cut short by a failure must not pass
        // for the whole directory.
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                std::fprintf(stderr, "error: readdir()=%d\n", errno);
                names.clear();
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
        names.emplace_back(name);
    }
    closedir(directory);
    return names;
}

bool serve_list(int socket)
{
    std::clog << "serve_list\n";
    const std::vector<std::string> names = list_files();
    if (names.empty()) {
        return send_error(socket, NO_FILES);
    }
    return send_list(socket, names);
}

ServedFile open_served_file(const std::string& name)
{
    ServedFile file;
    file.refusal = INACCESSIBLE;
    if (!is_servable_name(name)) {
        return file;
    }
    // Opening never blocks (a FIFO without a writer would otherwise hold the
    // only thread) and never makes a terminal the controlling one; what is
    // checked is the object opened, whatever the name points at meanwhile.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return file;
    }
    struct stat status {
    };
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return file;
    }
    // The stream owns the descriptor from here on. A buffer of one byte is none:
    // reads of a whole chunk go straight into the transfer buffer.
    file.contents = std::make_unique<FileBuffer>(fd, std::ios::in | std::ios::binary, 1);
    if (!file.contents->is_open()) {
        close(fd);
        file.contents.reset();
        return file;
    }
    // The size is where the end is; a pseudo-file whose end cannot be sought
    // has no size the header could announce.
    const auto end = file.contents->pubseekoff(0, std::ios::end, std::ios::in);
    if (end < 0 || file.contents->pubseekoff(0, std::ios::beg, std::ios::in) != 0) {
        file.contents.reset();
        return file;
    }
    file.size = static_cast<std::uint64_t>(static_cast<std::streamoff>(end));
    if (file.size >= std::numeric_limits<std::uint32_t>::max()) {
        file.refusal = TOO_LARGE;
        file.contents.reset();
    }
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
