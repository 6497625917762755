#include "mirror.h"

#include "output.h"
#include "printable.h"
#include "rebuild.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileclient
{

namespace
{

// The most a tree listing may hold, so that a server cannot make a mirror
// list for ever or grow without end: entries (files and directories), where
// a page that says more follow counts as at least PAGE_WEIGHT of them (an
// empty one too: a server sends one only once it looked at 65,536 entries it
// does not list), and bytes of paths. The manual states them.
constexpr std::uint64_t MAX_TREE_ENTRIES = std::uint64_t{1} << 24U;
constexpr std::uint64_t PAGE_WEIGHT = 1024;
constexpr std::size_t MAX_TREE_PATH_BYTES = std::size_t{1} << 30U;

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
    std::uint64_t weight = 0; // entries so far, and pages that say more follow (MAX_TREE_ENTRIES)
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

// Ends a listing that passed the bounds of a tree, as a protocol failure.
bool too_large(Session& session, std::string_view directory)
{
    return broken(session, Failure::PROTOCOL,
                  "the tree passes " + std::to_string(MAX_TREE_ENTRIES) + " entries (a page that says more " +
                      "follow counting as at least " + std::to_string(PAGE_WEIGHT) + ") or " +
                      std::to_string(MAX_TREE_PATH_BYTES >> 20U) +
                      " MiB of paths, more than a mirror takes, " + "in the listing of " +
                      (directory.empty() ? std::string("the served directory") : quoted(directory)));
}

// Checks the entries of one page of `directory` and adds them to `tree`,
// within the bounds of a tree listing.
bool take_page(Session& session, std::string_view directory, std::string_view page, Tree& tree, bool& more,
               std::uint64_t& cookie)
{
    if (!take_page_header(page, more, cookie)) {
        return bad_page(session, directory, "a bad page header");
    }
    std::uint64_t count = 0;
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
        if (!is_sound_version(entry.size, entry.mtime_seconds, entry.mtime_nanoseconds)) {
            return bad_page(session, directory,
                            "the entry " + quoted(entry.path) + " of " + std::to_string(entry.size) +
                                " bytes modified at " + std::to_string(entry.mtime_seconds) + "." +
                                std::to_string(entry.mtime_nanoseconds));
        }
        ++count;
        if (tree.weight + count > MAX_TREE_ENTRIES ||
            tree.paths.size() + entry.path.size() > MAX_TREE_PATH_BYTES) {
            return too_large(session, directory);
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
    tree.weight += more ? std::max(count, PAGE_WEIGHT) : count;
    return tree.weight <= MAX_TREE_ENTRIES || too_large(session, directory);
}

// Whether the entries one directory's pages added to `tree` (the files from
// `files_begin` to `files_end` and the directories from `directories_begin`
// to `directories_end`) name each path once. Costs a view of each while it
// runs.
bool listed_once(Session& session, std::string_view directory, const Tree& tree, std::size_t files_begin,
                 std::size_t files_end, std::size_t directories_begin, std::size_t directories_end)
{
    std::vector<std::string_view> paths;
    paths.reserve(files_end - files_begin + directories_end - directories_begin);
    for (std::size_t i = files_begin; i < files_end; ++i) {
        paths.push_back(path_of(tree, tree.files[i].offset, tree.files[i].length));
    }
    for (std::size_t i = directories_begin; i < directories_end; ++i) {
        paths.push_back(path_of(tree, tree.directories[i].first, tree.directories[i].second));
    }
    std::sort(paths.begin(), paths.end());
    const auto repeated = std::adjacent_find(paths.begin(), paths.end());
    return repeated == paths.end() ||
           bad_page(session, directory, "the entry " + quoted(*repeated) + " a second time");
}

// How many directory requests of a listing are outstanding at once. Each
// reply is read whole before the next, one page in memory as with one
// request at a time. Over TLS, where requests are written whole before
// anything is read, the requests outstanding also hold at most
// TLS_REQUEST_BYTES, so that they always fit the socket buffers on the way
// and the server is never waited for while it waits (a directory request
// carries a path of up to 4 KiB).
constexpr std::size_t PAGES_AT_ONCE = 64;

// What a directory request for `path` costs: its header, cookie and path.
std::size_t directory_request_bytes(std::string_view path)
{
    return HEADER_SIZE + DIRECTORY_REQUEST_FIXED + path.size();
}

// A directory of the tree by its number in a walk: 0 for the served
// directory, n for tree.directories[n - 1].
std::string directory_at(const Tree& tree, std::size_t number)
{
    if (number == 0) {
        return {};
    }
    const auto& [offset, length] = tree.directories[number - 1];
    return std::string(path_of(tree, offset, length));
}

// A page of a directory to ask for.
struct PageAsk {
    std::size_t directory = 0; // its number (directory_at)
    std::uint64_t cookie = 0;
};

// Where the entries of one page went in `tree`: pages of one level arrive
// in the order they were asked, and a directory's next page is asked only
// once its previous one is read, so the pages of different directories can
// come interleaved.
struct PageSpan {
    std::size_t directory = 0;
    std::size_t files_begin = 0;
    std::size_t files_end = 0;
    std::size_t directories_begin = 0;
    std::size_t directories_end = 0;
};

// Puts the entries one level added to `tree` (after `files_start` and
// `directories_start`) in the order of their directories, each directory's
// pages in the order they came, as if the directories had been listed one
// after the other; `spans` then tell where each page's entries are. Only
// when pages came interleaved does it cost anything: while it runs, a copy
// of the level's entries (their offsets and versions, not their paths).
void put_in_directory_order(Tree& tree, std::vector<PageSpan>& spans, std::size_t files_start,
                            std::size_t directories_start)
{
    const auto by_directory = [](const PageSpan& a, const PageSpan& b) { return a.directory < b.directory; };
    if (std::is_sorted(spans.begin(), spans.end(), by_directory)) {
        return;
    }
    std::stable_sort(spans.begin(), spans.end(), by_directory);
    std::vector<TreeFile> files;
    files.reserve(tree.files.size() - files_start);
    std::vector<std::pair<std::uint32_t, std::uint16_t>> directories;
    directories.reserve(tree.directories.size() - directories_start);
    for (PageSpan& span : spans) {
        const std::size_t files_at = files_start + files.size();
        const std::size_t directories_at = directories_start + directories.size();
        files.insert(files.end(), tree.files.begin() + static_cast<std::ptrdiff_t>(span.files_begin),
                     tree.files.begin() + static_cast<std::ptrdiff_t>(span.files_end));
        directories.insert(directories.end(),
                           tree.directories.begin() + static_cast<std::ptrdiff_t>(span.directories_begin),
                           tree.directories.begin() + static_cast<std::ptrdiff_t>(span.directories_end));
        span = PageSpan{span.directory, files_at, files_start + files.size(), directories_at,
                        directories_start + directories.size()};
    }
    std::copy(files.begin(), files.end(), tree.files.begin() + static_cast<std::ptrdiff_t>(files_start));
    std::copy(directories.begin(), directories.end(),
              tree.directories.begin() + static_cast<std::ptrdiff_t>(directories_start));
}

// One level of the tree as it is listed (list_level): directories numbered
// from `next` to before `end` are still to be asked for.
struct LevelWalk {
    Session& session;
    const Endpoint& endpoint;
    Tree& tree;
    Failure& failure;
    std::size_t next = 0;
    std::size_t end = 0;
    std::vector<PageSpan> spans{};
    std::deque<PageAsk> in_flight{}; // asked, in the order asked
    std::deque<PageAsk> continued{}; // next pages to ask, before new directories
    std::size_t request_bytes = 0;   // of the requests in flight
    // How a request that could not be sent left the connection: its reply is
    // then not waited for, and the failure is tried again as any other.
    bool unsent_transient = false;
    std::string page{}; // the page last read
};

// Takes `walk.page`, of the directory numbered `number`, into the tree;
// false when it ends the walk.
bool take_level_page(LevelWalk& walk, std::size_t number, std::string_view directory)
{
    PageSpan span{number, walk.tree.files.size(), 0, walk.tree.directories.size(), 0};
    bool more = false;
    std::uint64_t cookie = 0;
    if (!take_page(walk.session, directory, walk.page, walk.tree, more, cookie)) {
        return fail(walk.failure, walk.session.failure, "");
    }
    span.files_end = walk.tree.files.size();
    span.directories_end = walk.tree.directories.size();
    walk.spans.push_back(span);
    if (more) {
        walk.continued.push_back(PageAsk{number, cookie});
    }
    return true;
}

// Queues the request for the next page to ask: a directory's next page
// before a directory not asked yet.
Ask ask_next_page(LevelWalk& walk)
{
    if (walk.continued.empty() && walk.next == walk.end) {
        return Ask::LATER; // a page still to come may say more follow
    }
    const PageAsk asked = walk.continued.empty() ? PageAsk{walk.next, 0} : walk.continued.front();
    const std::string directory = directory_at(walk.tree, asked.directory);
    if (walk.session.tls != nullptr && !walk.in_flight.empty() &&
        walk.request_bytes + directory_request_bytes(directory) > TLS_REQUEST_BYTES) {
        return Ask::LATER;
    }
    if (walk.continued.empty()) {
        ++walk.next;
    } else {
        walk.continued.pop_front();
    }
    walk.in_flight.push_back(asked);
    walk.request_bytes += directory_request_bytes(directory);
    Session& session = walk.session;
    if (session.in_step &&
        !queue_request(session, Type::DIRECTORY, encode_directory_request(asked.cookie, directory))) {
        walk.unsent_transient = session.transient;
    }
    return Ask::ASKED;
}

// Reads the reply to the oldest request in flight, for `directory`, into
// `walk.page`, on `session` (one try of with_retries). On a new connection
// the requests in flight on the last one are asked again, in order, the
// oldest with the connection's first request.
bool receive_oldest_page(LevelWalk& walk, Session& session, const std::string& directory)
{
    if (fd_of(session.socket) >= 0 && !session.in_step) {
        session.transient = walk.unsent_transient;
        return false;
    }
    if (fd_of(session.socket) >= 0) {
        return receive_directory(session, directory, walk.page);
    }
    if (!connect_session(session, walk.endpoint)) {
        return false;
    }
    const bool got = request_directory(session, directory, walk.in_flight.front().cookie, walk.page);
    for (std::size_t i = 1; i < walk.in_flight.size() && session.in_step; ++i) {
        const PageAsk& asked = walk.in_flight[i];
        if (!queue_request(
                session, Type::DIRECTORY,
                encode_directory_request(asked.cookie, directory_at(walk.tree, asked.directory)))) {
            walk.unsent_transient = session.transient;
        }
    }
    return got;
}

// Reads and takes the reply to the oldest request in flight, trying again as
// --retry allows. A directory the server refuses is reported and leaves the
// tree incomplete; false when the walk ends.
bool answer_oldest_page(LevelWalk& walk)
{
    Session& session = walk.session;
    const PageAsk asked = walk.in_flight.front();
    const std::string directory = directory_at(walk.tree, asked.directory);
    const auto attempt = [&walk, &directory](Session& tried, bool&) {
        return receive_oldest_page(walk, tried, directory);
    };
    if (session.in_step) {
        session.failure = Failure::NONE;
    }
    const bool got = with_retries(session, walk.endpoint, "the listing of " + quoted(directory), attempt);
    walk.in_flight.pop_front();
    walk.request_bytes -= directory_request_bytes(directory);
    if (got) {
        return take_level_page(walk, asked.directory, directory);
    }
    fail(walk.failure, session.failure, "");
    // A refusal leaves the connection in step: the directory is left out, and
    // the listing goes on.
    walk.tree.complete = walk.tree.complete && !session.in_step;
    return session.in_step;
}

// Lists the directories numbered from `first` to before `end` (one level of
// the tree), their pages many at a time on one connection: every directory
// of the level is asked for before the replies are read (PAGES_AT_ONCE at a
// time), and a directory's next page as soon as its previous one is read.
// `first_page`, when not empty, is the served directory's first page. The
// entries end up as if the directories had been listed one after the other,
// and each directory's are checked to name each path once. A directory the
// server refuses is reported and leaves the tree incomplete; a failure of
// the connection that retries did not get past ends the walk.
bool list_level(Session& session, const Endpoint& endpoint, std::size_t first, std::size_t end,
                std::string first_page, Tree& tree, Failure& failure)
{
    LevelWalk walk{session, endpoint, tree, failure};
    walk.next = first;
    walk.end = end;
    const std::size_t files_start = tree.files.size();
    const std::size_t directories_start = tree.directories.size();
    if (!first_page.empty()) {
        // The served directory's first page came with the discovery.
        walk.page = std::move(first_page);
        if (!take_level_page(walk, 0, "")) {
            return false;
        }
        walk.next = std::max<std::size_t>(walk.next, 1);
    }
    if (!keep_in_flight(
            PAGES_AT_ONCE, [&walk] { return ask_next_page(walk); },
            [&walk] { return answer_oldest_page(walk); })) {
        return false;
    }
    std::vector<PageSpan>& spans = walk.spans;
    put_in_directory_order(tree, spans, files_start, directories_start);
    for (std::size_t i = 0; i < spans.size();) {
        std::size_t j = i;
        while (j < spans.size() && spans[j].directory == spans[i].directory) {
            ++j;
        }
        if (!listed_once(session, directory_at(tree, spans[i].directory), tree, spans[i].files_begin,
                         spans[j - 1].files_end, spans[i].directories_begin, spans[j - 1].directories_end)) {
            return fail(failure, session.failure, "");
        }
        i = j;
    }
    return true;
}

// Lists every directory of the tree breadth first, parents before their
// children, one level at a time (list_level).
bool list_tree(Session& session, const Endpoint& endpoint, std::string first_page, Tree& tree,
               Failure& failure)
{
    std::size_t first = 0;
    std::size_t end = 1;
    while (first < end) {
        if (!list_level(session, endpoint, first, end, std::exchange(first_page, std::string()), tree,
                        failure)) {
            return false;
        }
        first = end;
        end = tree.directories.size() + 1;
    }
    return true;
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

// The last directory of the tree looked at, kept open while the files of
// one directory (which the listing gives together) are looked at.
struct OpenDirectory {
    std::string path;
    OwnedFd fd;
};

// The parent of `path` in the tree ("" for the top) and its last component.
std::pair<std::string_view, std::string_view> split_path(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {std::string_view(), path};
    }
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Whether a local file already is what the server has: a regular file (not
// a link), reached below `root` without following a link, of the same size
// and modification time, to the precision the local file system keeps times
// with, or within the window --modify-window allows.
bool unchanged(int root, OpenDirectory& here, std::string_view path, const TreeFile& file,
               std::chrono::nanoseconds precision, std::chrono::seconds window)
{
    const auto [parent, name] = split_path(path);
    if (!here.fd || here.path != parent) {
        here.path = parent;
        here.fd = open_directory_below(root, parent);
    }
    struct stat status {
    };
    if (fd_of(here.fd) < 0 ||
        fstatat(fd_of(here.fd), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != file.size) {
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

// The regular file at `path` below `root`, opened to be read without
// following a link (-1 when there is none), through `here` as unchanged does.
OwnedFd open_local_file(int root, OpenDirectory& here, std::string_view path)
{
    const auto [parent, name] = split_path(path);
    if (!here.fd || here.path != parent) {
        here.path = parent;
        here.fd = open_directory_below(root, parent);
    }
    if (fd_of(here.fd) < 0) {
        return own_fd(-1);
    }
    return own_fd(
        openat(fd_of(here.fd), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

// Makes the local directory for `path` of the tree below `root` (shown as
// `shown`): a directory already there is taken as it is; a symbolic link or
// anything else is refused, and so is everything below it.
bool make_local_directory(int root, std::string_view path, const std::string& shown, Failure& failure)
{
    const auto [parent, name] = split_path(path);
    const OwnedFd directory = open_directory_below(root, parent);
    if (fd_of(directory) < 0) {
        return local_failure(failure, "cannot make the directory " + printable_name(shown));
    }
    const std::string entry(name);
    if (mkdirat(fd_of(directory), entry.c_str(), 0777) != 0 && errno != EEXIST) {
        return local_failure(failure, "cannot make the directory " + printable_name(shown));
    }
    struct stat status {
    };
    if (fstatat(fd_of(directory), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return local_failure(failure, "cannot make the directory " + printable_name(shown));
    }
    if (S_ISDIR(status.st_mode)) {
        return true;
    }
    return fail(failure, Failure::LOCAL,
                printable_name(shown) +
                    (S_ISLNK(status.st_mode) ? " is a symbolic link, which a mirror does not enter"
                                             : " is not a directory") +
                    "; what lies below it on the server is left out");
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

// Removes the regular files below `root`/`relative` (`shown_root` in
// messages) that are not in `keep` (sorted paths relative to `root`),
// descending into real directories only when `deep`. Each directory is
// opened afresh from `root`, one component at a time, without following a
// link, and its files are removed relative to that opening: a directory
// swapped for a link meanwhile is not entered. Symbolic links are neither
// followed nor removed; nothing hidden is touched or entered.
void remove_unkept(int root, const std::string& shown_root, const std::string& relative,
                   const std::vector<std::string_view>& keep, bool deep, Tally& tally, Failure& failure)
{
    const std::string here = relative.empty() ? shown_root : joined(shown_root, relative);
    OwnedFd opened = open_directory_below(root, relative);
    const int fd = fd_of(opened);
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
        local_failure(failure, "cannot read the directory " + printable_name(here));
        return;
    }
    *opened = -1; // closedir closes it now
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
            local_failure(failure, "cannot remove " + printable_name(joined(shown_root, path)));
        }
    }
    closedir(listing);
    for (const std::string& subdirectory : subdirectories) {
        remove_unkept(root, shown_root, subdirectory, keep, deep, tally, failure);
    }
}

// Whether the local copy of `target` is a regular file of the size the
// listing gives: only such a file can hold what the server's holds.
bool same_size_locally(int root, OpenDirectory& here, const Target& target)
{
    const OwnedFd local = open_local_file(root, here, target.name);
    struct stat status {
    };
    return fd_of(local) >= 0 && fstat(fd_of(local), &status) == 0 && S_ISREG(status.st_mode) &&
           target.listed && static_cast<std::uint64_t>(status.st_size) == target.listed->size;
}

// Drops from `named` the files whose local copies hold what the server's
// hold, counting them kept; the server is asked for the hashes of those of
// the right size alone. False for a failure, recorded in the session.
bool keep_same_contents(Session& session, int root, OpenDirectory& here, std::vector<Target>& named,
                        Tally& tally)
{
    std::vector<std::size_t> candidates;
    std::vector<std::string_view> paths;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (same_size_locally(root, here, named[i])) {
            candidates.push_back(i);
            paths.emplace_back(named[i].name);
        }
    }
    std::vector<bool> same;
    const auto open_local = [&](std::size_t index) { return open_local_file(root, here, paths[index]); };
    if (!same_contents(session, paths, open_local, same)) {
        return false;
    }
    std::vector<bool> drop(named.size(), false);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        drop[candidates[i]] = same[i];
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (!drop[i]) {
            if (kept != i) {
                named[kept] = std::move(named[i]);
            }
            ++kept;
        }
    }
    tally.kept += named.size() - kept;
    named.resize(kept);
    return true;
}

} // namespace

bool mirror_tree(Session& session, const Endpoint& endpoint, const GetOptions& options,
                 const MirrorOptions& mirror, std::string first_page, Tally& tally, Failure& failure)
{
    Tree tree;
    if (!list_tree(session, endpoint, std::move(first_page), tree, failure)) {
        return false;
    }
    bool ok = tree.complete;
    std::vector<std::string> refused;
    for (const auto& [offset, length] : tree.directories) {
        const std::string_view path = path_of(tree, offset, length);
        if (below(path, refused)) {
            continue;
        }
        if (!make_local_directory(mirror.root, path, joined(mirror.directory, path), failure)) {
            refused.emplace_back(path);
            ok = false;
        }
    }
    const std::chrono::nanoseconds precision = time_precision(mirror.directory);
    Targets targets;
    targets.root = mirror.root;
    OpenDirectory here;
    // By content: every file's hash is asked for, many at once, once the
    // tree is gone through.
    const bool by_content = mirror.checksum && offers(session, FEATURE_SIGNATURES);
    for (const TreeFile& file : tree.files) {
        const std::string_view path = path_of(tree, file.offset, file.length);
        if (below(path, refused)) {
            ++tally.failed;
            continue;
        }
        Target target{std::string(path), joined(mirror.directory, path), false, true,
                      FileVersion{file.size, file.mtime_seconds, file.mtime_nanoseconds, 0}};
        if (!by_content && unchanged(mirror.root, here, path, file, precision, mirror.modify_window)) {
            ++tally.kept;
            continue;
        }
        targets.named.push_back(std::move(target));
    }
    if (by_content && !keep_same_contents(session, mirror.root, here, targets.named, tally)) {
        return fail(failure, session.failure, "");
    }
    GetOptions get = options;
    get.set_mtime = true;
    if (!targets.named.empty() && !get_files(targets, endpoint, get, session, tally, failure)) {
        ok = false;
    }
    targets = {};
    here = {};
    // Only a tree listed whole says which files the server no longer has.
    if (mirror.remove && tree.complete && interrupted == 0) {
        std::vector<std::string_view> keep;
        keep.reserve(tree.files.size());
        for (const TreeFile& file : tree.files) {
            keep.push_back(path_of(tree, file.offset, file.length));
        }
        std::sort(keep.begin(), keep.end());
        remove_unkept(mirror.root, mirror.directory, "", keep, true, tally, failure);
    }
    return ok && failure == Failure::NONE;
}

void delete_unlisted(int root, const std::string& directory, const std::vector<std::string>& keep,
                     Tally& tally, Failure& failure)
{
    const std::vector<std::string_view> views(keep.begin(), keep.end());
    remove_unkept(root, directory.empty() ? "." : directory, "", views, false, tally, failure);
}

} // namespace fileclient
