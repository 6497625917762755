#include "services.h"

#include "log.h"
#include "process.h"
#include "wire.h"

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

// The regular-file bit of the file-type field. Tested alone, it admits sockets
// (0xC000) as well as regular files.
constexpr unsigned REGULAR_FILE_BIT = 0x8000;

// A list payload is built in blocks of this size, each filled before the next
// is made, so that it grows without ever being copied: what a list costs is its
// own size and one block at most, where a single buffer growing by doubling
// would hold the old and the new copy at once.
constexpr std::size_t LIST_BLOCK = std::size_t{1} << 20U;

// How many directory entries are looked at between two checks that the
// connection is still there.
constexpr unsigned CONNECTION_CHECK_INTERVAL = 256;

// Whether the list being built is for nobody: SIGTERM has come, or
// `connection` has been closed under it. The directory being read may have
// been given the connection's number if it was closed just before that.
bool connection_closed(int connection, DIR* directory)
{
    return terminate_requested() || fcntl(connection, F_GETFD) == -1 || dirfd(directory) == connection;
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
        log_err("error: opendir()=", errno);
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
                log_err("error: readdir()=", errno);
                whole = false;
            }
            break;
        }
        const std::string_view name = entry->d_name;
        struct stat status {
        };
        if (stat(entry->d_name, &status) != 0) {
            log_err("warning: stat()=", errno);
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

// Whether a directory request may list `path`: a valid path with no component
// that begins with '.'. A hidden directory is never listed, named alone
// (".git") or at any depth ("a/.git", ".git/x"), although a single hidden
// name is still served as a file by name.
bool is_listable_path(std::string_view path)
{
    return is_valid_path(path) && path.front() != '.' && path.find("/.") == std::string_view::npos;
}

// The file `name` names, opened for reading and checked, with its status:
// null when the name is not servable, cannot be opened, or is not a regular
// file.
OwnedFd open_regular_file(const std::string& name, Naming naming, struct stat& status)
{
    if (naming == Naming::PATH ? !is_valid_path(name) : !is_servable_name(name)) {
        return nullptr;
    }
    // Opening never blocks (a FIFO without a writer would otherwise hold the
    // only thread) and never makes a terminal the controlling one; what is
    // checked is the object opened, whatever the name points at meanwhile.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        return own_fd(fd);
    }
    if (fd >= 0) {
        close(fd);
    }
    return nullptr;
}

// The entry `name` of the open directory `directory` as a listed entry: false
// when it is not listed (hidden, neither a regular file nor a real directory,
// vanished).
bool listed_entry(int directory, const char* name, Entry& entry)
{
    if (name[0] == '.') {
        return false;
    }
    struct stat status {
    };
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    // A link is listed only as the regular file it leads to: a link to a
    // directory is left out, so the tree a client descends is finite.
    const bool link = S_ISLNK(status.st_mode);
    if (link && fstatat(directory, name, &status, 0) != 0) {
        return false;
    }
    if (S_ISREG(status.st_mode)) {
        entry.kind = ENTRY_FILE;
        entry.size = static_cast<std::uint64_t>(status.st_size);
    } else if (S_ISDIR(status.st_mode) && !link) {
        entry.kind = ENTRY_DIRECTORY;
        entry.size = 0;
    } else {
        return false;
    }
    entry.mtime_seconds = status.st_mtim.tv_sec;
    entry.mtime_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    return true;
}

struct DirCloser {
    void operator()(DIR* directory) const
    {
        closedir(directory);
    }
};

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
            log_err("error: serve_list: the names exceed the length field");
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

bool list_given_up(int connection)
{
    return terminate_requested() || fcntl(connection, F_GETFD) == -1;
}

ServedFile open_served_file(const std::string& name, Naming naming)
{
    ServedFile file;
    struct stat status {
    };
    file.contents = open_regular_file(name, naming, status);
    // Where the end is sought, not what the status says: a pseudo-file whose
    // end cannot be sought has no size a header could announce.
    const off_t end = file.contents ? lseek(*file.contents, 0, SEEK_END) : -1;
    if (end < 0) {
        file.contents.reset();
        file.refusal = INACCESSIBLE;
        return file;
    }
    file.version.size = static_cast<std::uint64_t>(end);
    file.version.mtime_seconds = status.st_mtim.tv_sec;
    file.version.mtime_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    file.version.serial = status.st_ino;
    return file;
}

bool fits_file_reply(std::uint64_t size)
{
    return size < std::numeric_limits<std::uint32_t>::max();
}

bool directory_page(std::string_view path, std::uint64_t cookie, std::string& page, std::size_t& entries)
{
    page.clear();
    entries = 0;
    if (!path.empty() && !is_listable_path(path)) {
        return false;
    }
    const std::string opened = path.empty() ? std::string(".") : std::string(path);
    const int fd = open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const std::unique_ptr<DIR, DirCloser> directory(fdopendir(fd));
    if (!directory) {
        close(fd);
        return false;
    }
    if (cookie != 0) {
        seekdir(directory.get(), static_cast<long>(cookie));
    }
    // The page header is written over its place once the page is complete.
    page.assign(DIRECTORY_PAGE_HEADER_SIZE, '\0');
    std::string entry_path;
    std::uint64_t next = 0;
    bool more = false;
    for (unsigned seen = 0;; ++seen) {
        if (seen == DIRECTORY_SCAN_LIMIT || page.size() - DIRECTORY_PAGE_HEADER_SIZE > DIRECTORY_PAGE_BYTES) {
            more = next != 0;
            break;
        }
        errno = 0;
        const dirent* found = readdir(directory.get());
        if (found == nullptr) {
            if (errno != 0) {
                log_err("error: readdir()=", errno);
                page.clear();
                entries = 0;
                return false;
            }
            break;
        }
        next = static_cast<std::uint64_t>(found->d_off);
        Entry entry;
        if (!listed_entry(fd, found->d_name, entry)) {
            continue;
        }
        entry_path.assign(path);
        if (!path.empty()) {
            entry_path += '/';
        }
        entry_path += found->d_name;
        if (entry_path.size() > MAX_PATH_LENGTH) {
            continue;
        }
        entry.path = entry_path;
        put_entry(page, entry);
        ++entries;
    }
    std::string header;
    put_page_header(header, more, next);
    page.replace(0, header.size(), header);
    return true;
}

bool is_servable_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}
