#include "mirror.h"

#include "printable.h"
#include "rebuild.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileclient
{

namespace
{

// A file of the server's tree: its path lies in Tree::paths.
struct TreeFile {
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;
};

// The server's tree as listed: every path once, files and directories, in
// one string; a file costs its path and a few bytes more.
struct Tree {
    std::string paths;
    std::vector<TreeFile> files;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> directories; // in the order found: parents first
    bool complete = true;                                             // every directory was listed
};

std::string_view path_of(const Tree& tree, std::uint32_t offset, std::uint16_t length)
{
    return std::string_view(tree.paths).substr(offset, length);
}

std::string joined(const std::string& directory, std::string_view path)
{
    std::string out = directory;
    if (out.back() != '/') {
        out.push_back('/');
    }
    out.append(path);
    return out;
}

bool bad_page(Session& session, std::string_view directory, const std::string& problem)
{
    return broken(session, Failure::PROTOCOL,
                  "malformed reply: " + problem + " in the listing of " +
                      (directory.empty() ? std::string("the served directory") : quoted(directory)));
}

// Checks the entries of one page of `directory` and adds them to `tree`.
bool take_page(Session& session, std::string_view directory, std::string_view page, Tree& tree, bool& more,
               std::uint64_t& cookie)
{
    if (!take_page_header(page, more, cookie)) {
        return bad_page(session, directory, "a bad page header");
    }
    while (!page.empty()) {
        Entry entry;
        if (!take_entry(page, entry)) {
            return bad_page(session, directory, "a bad entry");
        }
        // The entry's path is the directory's, '/', one name: nothing else
        // may steer where the mirror writes.
        const std::size_t prefix = directory.empty() ? 0 : directory.size() + 1;
        const std::string_view name = entry.path.substr(std::min(prefix, entry.path.size()));
        if (!is_valid_path(entry.path) || entry.path.size() <= prefix ||
            (prefix > 0 &&
             (entry.path.substr(0, directory.size()) != directory || entry.path[directory.size()] != '/')) ||
            name.find('/') != std::string_view::npos || name.front() == '.') {
            return bad_page(session, directory, "the entry " + quoted(entry.path));
        }
        const auto offset = static_cast<std::uint32_t>(tree.paths.size());
        const auto length = static_cast<std::uint16_t>(entry.path.size());
        tree.paths.append(entry.path);
        if (entry.kind == ENTRY_DIRECTORY) {
            tree.directories.emplace_back(offset, length);
        } else {
            tree.files.push_back(
                TreeFile{offset, length, entry.size, entry.mtime_seconds, entry.mtime_nanoseconds});
        }
    }
    return true;
}

// Whether the entries one directory's pages added to `tree` (those after
// the counts given) name each path once. Costs a view of each while it runs.
bool listed_once(Session& session, std::string_view directory, const Tree& tree, std::size_t files_before,
                 std::size_t directories_before)
{
    std::vector<std::string_view> paths;
    paths.reserve(tree.files.size() - files_before + tree.directories.size() - directories_before);
    for (std::size_t i = files_before; i < tree.files.size(); ++i) {
        paths.push_back(path_of(tree, tree.files[i].offset, tree.files[i].length));
    }
    for (std::size_t i = directories_before; i < tree.directories.size(); ++i) {
        paths.push_back(path_of(tree, tree.directories[i].first, tree.directories[i].second));
    }
    std::sort(paths.begin(), paths.end());
    const auto repeated = std::adjacent_find(paths.begin(), paths.end());
    return repeated == paths.end() ||
           bad_page(session, directory, "the entry " + quoted(*repeated) + " a second time");
}

// Lists every directory of the tree, parents before their children. A
// directory the server refuses is reported and leaves the tree incomplete; a
// failure of the connection that retries did not get past ends the walk.
bool list_tree(Session& session, const Endpoint& endpoint, Tree& tree, Failure& failure)
{
    std::string page;
    for (std::size_t next = 0;; ++next) {
        std::string directory;
        if (next > 0) {
            if (next > tree.directories.size()) {
                return true;
            }
            const auto& [offset, length] = tree.directories[next - 1];
            directory = path_of(tree, offset, length);
        }
        const std::size_t files_before = tree.files.size();
        const std::size_t directories_before = tree.directories.size();
        bool more = true;
        std::uint64_t cookie = 0;
        while (more) {
            const auto attempt = [&](Session& tried, bool&) {
                return connect_session(tried, endpoint) && request_directory(tried, directory, cookie, page);
            };
            session.failure = Failure::NONE;
            if (!with_retries(session, endpoint, "the listing of " + quoted(directory), attempt)) {
                fail(failure, session.failure, "");
                if (!session.in_step) {
                    return false;
                }
                tree.complete = false;
                break;
            }
            if (!take_page(session, directory, page, tree, more, cookie)) {
                return fail(failure, session.failure, "");
            }
        }
        if (!listed_once(session, directory, tree, files_before, directories_before)) {
            return fail(failure, session.failure, "");
        }
    }
}

// How precisely the file system under `directory` keeps a file's
// modification time: a time with nanoseconds is given to a file made for it
// and read back, and what it lost names the unit kept (1 ns on most file
// systems, 100 ns, 1 s on ext2 with small inodes, 2 s on FAT). Exact (1 ns)
// when the probe cannot be made: a file fetched needlessly is the worst case.
std::chrono::nanoseconds time_precision(const std::string& directory)
{
    using std::chrono::nanoseconds;
    constexpr timespec PROBE{1000000001, 123456789};
    std::string path = joined(directory, ".fileclient-time-XXXXXX");
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        return nanoseconds(1);
    }
    const timespec times[2] = {{0, UTIME_OMIT}, PROBE};
    struct stat status {
    };
    const bool read_back = futimens(fd, times) == 0 && fstat(fd, &status) == 0;
    unlink(path.c_str());
    close(fd);
    if (!read_back) {
        return nanoseconds(1);
    }
    // File systems keep a time truncated to their unit.
    const std::int64_t lost =
        (PROBE.tv_sec - status.st_mtim.tv_sec) * 1000000000LL + (PROBE.tv_nsec - status.st_mtim.tv_nsec);
    for (std::int64_t unit = 1; unit <= 1000000000LL; unit *= 10) {
        if (lost < unit) {
            return nanoseconds(unit);
        }
    }
    return nanoseconds(2000000000LL);
}

// Whether a local file already is what the server has: a regular file (not
// a link) of the same size and modification time, to the precision the local
// file system keeps times with, or within the window --modify-window allows.
bool unchanged(const std::string& path, const TreeFile& file, std::chrono::nanoseconds precision,
               std::chrono::seconds window)
{
    struct stat status {
    };
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != file.size) {
        return false;
    }
    // Times further apart than any window or precision (at most 2 s) are
    // compared in seconds alone, so that no server's seconds overflow.
    const std::int64_t widest = window.count() + 2;
    std::int64_t seconds_apart = 0;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(status.st_mtim.tv_sec), file.mtime_seconds,
                               &seconds_apart) ||
        seconds_apart > widest || seconds_apart < -widest) {
        return false;
    }
    const std::chrono::nanoseconds apart = std::chrono::abs(
        std::chrono::seconds(seconds_apart) +
        std::chrono::nanoseconds(status.st_mtim.tv_nsec - std::int64_t{file.mtime_nanoseconds}));
    return apart < precision || apart <= window;
}

// Makes the local directory for `path` of the tree: a directory already there
// is taken as it is; a symbolic link or anything else is refused, and so is
// everything below it.
bool make_local_directory(const std::string& path, Failure& failure)
{
    struct stat status {
    };
    if (lstat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return true;
        }
        return fail(failure, Failure::LOCAL,
                    printable_name(path) +
                        (S_ISLNK(status.st_mode) ? " is a symbolic link, which a mirror does not enter"
                                                 : " is not a directory") +
                        "; what lies below it on the server is left out");
    }
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        return local_failure(failure, "cannot make the directory " + printable_name(path));
    }
    return true;
}

bool below(std::string_view path, const std::vector<std::string>& refused)
{
    return std::any_of(refused.begin(), refused.end(), [path](const std::string& directory) {
        return path.size() > directory.size() && path.substr(0, directory.size()) == directory &&
               path[directory.size()] == '/';
    });
}

// Whether a name found locally is one the mirror could have written.
bool writable_name(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.size() <= MAX_LISTED_NAME;
}

// Removes the regular files below `root`/`relative` that are not in `keep`
// (sorted paths relative to `root`), descending into real directories only
// when `deep`. Symbolic links are neither followed nor removed; nothing
// hidden is touched or entered.
void remove_unkept(const std::string& root, const std::string& relative,
                   const std::vector<std::string_view>& keep, bool deep, Tally& tally, Failure& failure)
{
    const std::string here = relative.empty() ? root : joined(root, relative);
    const int fd = open(here.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        local_failure(failure, "cannot read the directory " + printable_name(here));
        return;
    }
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        local_failure(failure, "cannot read the directory " + printable_name(here));
        return;
    }
    std::vector<std::string> subdirectories;
    while (const dirent* item = readdir(listing)) {
        const std::string_view name = item->d_name;
        if (!writable_name(name)) {
            continue;
        }
        const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
        struct stat status {
        };
        if (fstatat(fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !is_valid_path(path)) {
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            if (deep) {
                subdirectories.push_back(path);
            }
            continue;
        }
        if (!S_ISREG(status.st_mode) ||
            std::binary_search(keep.begin(), keep.end(), std::string_view(path))) {
            continue;
        }
        if (unlinkat(fd, item->d_name, 0) == 0) {
            ++tally.removed;
        } else {
            local_failure(failure, "cannot remove " + printable_name(joined(root, path)));
        }
    }
    closedir(listing);
    for (const std::string& subdirectory : subdirectories) {
        remove_unkept(root, subdirectory, keep, deep, tally, failure);
    }
}

} // namespace

bool mirror_tree(Session& session, const Endpoint& endpoint, const GetOptions& options,
                 const MirrorOptions& mirror, Tally& tally, Failure& failure)
{
    Tree tree;
    if (!list_tree(session, endpoint, tree, failure)) {
        return false;
    }
    bool ok = tree.complete;
    std::vector<std::string> refused;
    for (const auto& [offset, length] : tree.directories) {
        const std::string_view path = path_of(tree, offset, length);
        if (below(path, refused)) {
            continue;
        }
        if (!make_local_directory(joined(mirror.directory, path), failure)) {
            refused.emplace_back(path);
            ok = false;
        }
    }
    const std::chrono::nanoseconds precision = time_precision(mirror.directory);
    Targets targets;
    for (const TreeFile& file : tree.files) {
        const std::string_view path = path_of(tree, file.offset, file.length);
        if (below(path, refused)) {
            ++tally.failed;
            continue;
        }
        Target target{std::string(path), joined(mirror.directory, path), false, true};
        bool same = false;
        if (mirror.checksum && offers(session, FEATURE_SIGNATURES)) {
            if (!same_content(session, target.name, target.path, same)) {
                return fail(failure, session.failure, "");
            }
        } else {
            same = unchanged(target.path, file, precision, mirror.modify_window);
        }
        if (same) {
            ++tally.kept;
            continue;
        }
        targets.named.push_back(std::move(target));
    }
    GetOptions get = options;
    get.set_mtime = true;
    if (!targets.named.empty() && !get_files(targets, endpoint, get, session, tally, failure)) {
        ok = false;
    }
    targets = {};
    // Only a tree listed whole says which files the server no longer has.
    if (mirror.remove && tree.complete && interrupted == 0) {
        std::vector<std::string_view> keep;
        keep.reserve(tree.files.size());
        for (const TreeFile& file : tree.files) {
            keep.push_back(path_of(tree, file.offset, file.length));
        }
        std::sort(keep.begin(), keep.end());
        remove_unkept(mirror.directory, "", keep, true, tally, failure);
    }
    return ok && failure == Failure::NONE;
}

void delete_unlisted(const std::string& directory, const std::vector<std::string>& keep, Tally& tally,
                     Failure& failure)
{
    const std::vector<std::string_view> views(keep.begin(), keep.end());
    remove_unkept(directory, "", views, false, tally, failure);
}

} // namespace fileclient
