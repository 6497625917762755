#include "services.h"

#include "protocol.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>

#include <dirent.h>
#include <sys/stat.h>

namespace
{

constexpr std::string_view NO_FILES = "unable to enumerate files";
constexpr std::string_view INACCESSIBLE = "file is inaccessible";
// A file whose size + 1 does not fit the 32-bit length field.
constexpr std::string_view TOO_LARGE = "file is too large";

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
bool send_contents(int socket, std::ifstream& file, std::uint64_t size)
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
    while (const dirent* entry = readdir(directory)) {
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

    // Only regular files are served: a directory has no bytes to send, a device
    // or pseudo-file has no size the header could announce, and opening a FIFO
    // would block the only thread until a writer appears. They are answered like
    // a missing file. The check follows symbolic links, as the open does.
    struct stat status {
    };
    if (!is_servable_name(name) || stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return send_error(socket, INACCESSIBLE);
    }
    std::ifstream file;
    // The transfer buffer below is the only buffer: without one of its own the
    // stream reads straight into it.
    file.rdbuf()->pubsetbuf(nullptr, 0);
    file.open(name, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        return send_error(socket, INACCESSIBLE);
    }
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    if (end < 0 || !file) {
        return send_error(socket, INACCESSIBLE);
    }
    const auto size = static_cast<std::uint64_t>(end);
    if (size >= std::numeric_limits<std::uint32_t>::max()) {
        return send_error(socket, TOO_LARGE);
    }
    if (!send_header(socket, static_cast<std::uint32_t>(size + 1), Type::FILE)) {
        return false;
    }
    std::clog << "info: serve_file: file size is " << size << "\n";
    if (!send_contents(socket, file, size)) {
        return false;
    }
    end_reply(socket);
    return true;
}
