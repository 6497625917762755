#include "services.h"

#include "log.h"
#include "wire.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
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

// Reads at most LIST_STEP_ENTRIES entries of `directory` and calls `take`
// with each name a client may be offered, in directory order. MORE while the
// directory goes on, DONE at its end; FAILED when it cannot be read to its end
// (reported) or when `take` refused a name.
template <typename Take> ListStep read_listed_names(DIR* directory, Take take)
{
    const auto began = std::chrono::steady_clock::now();
    for (unsigned seen = 0; seen < LIST_STEP_ENTRIES; ++seen) {
        // A file system slow to look names up ends the step early.
        if (seen % 64 == 63 && std::chrono::steady_clock::now() - began > LIST_STEP_TIME) {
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
                return ListStep::FAILED;
            }
            return ListStep::DONE;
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
            return ListStep::FAILED;
        }
    }
    return ListStep::MORE;
}

// Appends a list entry: the name's length in one byte, then the name.
void put_list_entry(std::string& entries, std::string_view name)
{
    entries.push_back(static_cast<char>(name.size()));
    entries += name;
}

// The file `name` names, opened for reading and checked, with its status:
// null when the name is not servable, cannot be opened (`open_error` then
// holds the errno), or is not a regular file.
OwnedFd open_regular_file(const std::string& name, Naming naming, struct stat& status, int& open_error)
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
    } else {
        open_error = errno;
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

} // namespace

void DirCloser::operator()(DIR* directory) const
{
    closedir(directory);
}

std::vector<std::string> list_files()
{
    std::vector<std::string> names;
    const DirHandle directory(opendir("."));
    if (!directory) {
        log_err("error: opendir()=", errno);
        return names;
    }
    ListStep step = ListStep::MORE;
    while (step == ListStep::MORE) {
        step = read_listed_names(directory.get(), [&](std::string_view name) {
            names.emplace_back(name);
            return true;
        });
    }
    if (step == ListStep::FAILED) {
        names.clear();
    }
    return names;
}

ListStep count_list(ListBuild& list)
{
    if (!list.directory) {
        list.directory.reset(opendir("."));
        if (!list.directory) {
            log_err("error: opendir()=", errno);
            return ListStep::FAILED;
        }
    }
    const ListStep step = read_listed_names(list.directory.get(), [&](std::string_view name) {
        const std::size_t entry = 1 + name.size();
        if (list.size + entry > list.limit) {
            log_err("error: serve_list: the names exceed the length field");
            return false;
        }
        list.size += entry;
        if (list.size <= LIST_KEPT_BYTES) {
            // Grown by doubling, but never past what is kept (a string's own
            // growth would double it past that).
            if (list.kept.size() + entry > list.kept.capacity()) {
                std::string grown;
                grown.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                    std::max<std::uint64_t>(2 * list.kept.capacity(), list.size), LIST_KEPT_BYTES)));
                grown = list.kept;
                list.kept.swap(grown);
            }
            put_list_entry(list.kept, name);
        } else if (!list.kept.empty()) {
            // Too long to keep: read again as it is sent.
            std::string().swap(list.kept);
        }
        return true;
    });
    if (step == ListStep::FAILED) {
        std::string().swap(list.kept);
        list.size = 0;
    }
    return step;
}

bool list_is_kept(const ListBuild& list)
{
    return list.size <= LIST_KEPT_BYTES;
}

void reread_list(ListBuild& list)
{
    rewinddir(list.directory.get());
    list.left = list.size;
}

ListStep next_list_entries(ListBuild& list, std::string& entries)
{
    entries.clear();
    if (list.left == 0) {
        return ListStep::DONE;
    }
    const ListStep step = read_listed_names(list.directory.get(), [&](std::string_view name) {
        const std::size_t entry = 1 + name.size();
        // A name that does not fit came after the count: the reply holds no
        // more than its length field announced.
        if (entry <= list.left) {
            put_list_entry(entries, name);
            list.left -= entry;
        }
        return true;
    });
    if (step == ListStep::FAILED) {
        return step;
    }
    if (list.left == 0) {
        return ListStep::DONE;
    }
    if (step == ListStep::DONE) {
        log_err("error: serve_list: the directory lost ", list.left, " bytes of names while it was listed");
        return ListStep::FAILED;
    }
    return ListStep::MORE;
}

ServedFile open_served_file(const std::string& name, Naming naming)
{
    ServedFile file;
    struct stat status {
    };
    file.contents = open_regular_file(name, naming, status, file.open_error);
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

bool lacks_descriptors(int open_error)
{
    return open_error == EMFILE || open_error == ENFILE;
}

bool directory_page(std::string_view path, std::uint64_t cookie, std::string& page, std::size_t& entries,
                    int& open_error)
{
    page.clear();
    entries = 0;
    open_error = 0;
    if (!path.empty() && !is_valid_path(path)) {
        return false;
    }
    const std::string opened = path.empty() ? std::string(".") : std::string(path);
    const int fd = open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        open_error = errno;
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
