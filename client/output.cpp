#include "output.h"

#include "printable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fileclient
{

namespace
{

// The temporary file's name keeps at most this much of the target's name, so
// that ".NAME.XXXXXX" stays within the 255 bytes a file name may have.
constexpr std::size_t TEMP_NAME_KEPT = 200;

// As many symbolic links as the system itself follows in one path.
constexpr int MAX_LINKS = 40;

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path as messages show it: it may hold a name from the server.
std::string shown(const std::string& path)
{
    return printable_name(path);
}

std::string join(const std::string& directory, const std::string& name)
{
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Follows the symbolic links at the end of `path` to the name of what they
// lead to, which need not exist yet. False, with errno set, for a loop.
bool follow_links(std::string& path)
{
    for (int links = 0; links < MAX_LINKS; ++links) {
        struct stat status {
        };
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return true;
        }
        std::array<char, PATH_MAX> target{};
        const ssize_t size = readlink(path.c_str(), target.data(), target.size());
        if (size < 0) {
            return false;
        }
        const std::string next(target.data(), static_cast<std::size_t>(size));
        path = next.front() == '/' ? next : join(directory_of(path), next);
    }
    errno = ELOOP;
    return false;
}

// A stream connection to the listening socket at `path`, or -1 with errno set.
int connect_local(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Writes into an existing file that is not a regular file, as a shell
// redirection would: replacing a device node or a FIFO with a regular file
// would break what it stands for. A FIFO waits here for its reader. Only for
// a target the user named.
bool open_in_place(const std::string& target, const struct stat& status, Output& output, Failure& failure)
{
    output.destination = Destination::IN_PLACE;
    output.fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (output.fd < 0 && errno == ENXIO && S_ISSOCK(status.st_mode)) {
        output.fd = connect_local(target);
    }
    return output.fd >= 0 || local_failure(failure, "cannot write " + shown(target));
}

// The name messages give the file: the target as given, and where its links
// lead when that is elsewhere.
std::string described(const std::string& target, const Output& output)
{
    return output.path == target ? shown(target)
                                 : shown(output.path) + " (where " + shown(target) + " leads)";
}

mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// An existing entry left alone (--no-clobber): said unless quiet.
bool left_alone(const std::string& target, const OutputRules& rules, Output& output)
{
    output.destination = Destination::SKIPPED;
    if (!rules.quiet) {
        say(described(target, output) + " exists; left as it is (--no-clobber)");
    }
    return true;
}

// Creates the temporary file `.NAME.XXXXXX` in `output.directory`, without
// following a link and without taking an entry that exists: a hidden name
// beside the target, so that the rename stays within one file system and a
// served directory does not list the partial file.
bool create_temp(Output& output, Failure& failure)
{
    static constexpr std::string_view LETTERS =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<std::uint64_t> counter{0};
    for (int tries = 0; tries < 100; ++tries) {
        std::uint64_t seed =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(getpid()) << 32U) ^ (counter++ * 0x9e3779b97f4a7c15ULL);
        std::string temp = ".";
        temp.append(std::string_view(output.name).substr(0, TEMP_NAME_KEPT)).append(".");
        for (int i = 0; i < 6; ++i) {
            temp.push_back(LETTERS[seed % LETTERS.size()]);
            seed /= LETTERS.size();
        }
        output.fd = openat(fd_of(output.directory), temp.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (output.fd >= 0) {
            output.temp = std::move(temp);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return local_failure(failure, "cannot create a file in " + shown(directory_of(output.path)));
}

// Decides how a missing file, or an existing regular one (`exists`, with
// `status`), is written into `output.directory` under `output.name`, and
// creates the temporary file there. `checked` is the name to check write
// permission on: the file itself, relative to the directory.
bool open_replacement(const std::string& target, bool exists, const struct stat& status,
                      const OutputRules& rules, Output& output, Failure& failure)
{
    output.destination = Destination::REPLACE;
    if (exists && rules.no_clobber) {
        return left_alone(target, rules, output);
    }
    // The permission a writer such as `>>` would need: replacing a file the
    // user may not write would get round its protection.
    if (exists && faccessat(fd_of(output.directory), output.name.c_str(), W_OK, AT_EACCESS) != 0) {
        return local_failure(failure, "cannot replace " + described(target, output));
    }
    output.mode = exists ? status.st_mode & 0777U : new_file_mode();
    output.exclusive = rules.no_clobber;
    output.quiet = rules.quiet;
    return create_temp(output, failure);
}

// Gives the temporary file its modification time and permission bits, before
// it is made durable; once, since each change is another for the fsync to
// write.
bool give_attributes(Output& output)
{
    if (output.attributes_given) {
        return true;
    }
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, output.mtime};
    if ((output.set_mtime && futimens(output.fd, times.data()) != 0) || fchmod(output.fd, output.mode) != 0) {
        return false;
    }
    output.attributes_given = true;
    return true;
}

// Puts the complete temporary file in place of the target. The rename
// replaces whatever entry is then at the name, a link included, and never
// writes through it.
bool settle(Output& output, Failure& failure)
{
    const std::string& path = output.path;
    if (!give_attributes(output) || fsync(output.fd) != 0) {
        return local_failure(failure, "writing " + shown(path));
    }
    const int fd = output.fd;
    output.fd = -1;
    if (close(fd) != 0) {
        return local_failure(failure, "writing " + shown(path));
    }
    const int directory = fd_of(output.directory);
    const unsigned flags = output.exclusive ? RENAME_NOREPLACE : 0U;
    if (renameat2(directory, output.temp.c_str(), directory, output.name.c_str(), flags) == 0) {
        return true;
    }
    // A file system without the no-replace rename: a hard link is as exclusive.
    if (errno == EINVAL && output.exclusive &&
        linkat(directory, output.temp.c_str(), directory, output.name.c_str(), 0) == 0) {
        unlinkat(directory, output.temp.c_str(), 0);
        return true;
    }
    if (errno == EEXIST && output.exclusive) {
        if (!output.quiet) {
            say(shown(path) + " appeared meanwhile; left as it is (--no-clobber)");
        }
        return false;
    }
    return local_failure(failure, "cannot rename " + shown(join(directory_of(path), output.temp)) + " to " +
                                      shown(path));
}

// What a kind of file that is not regular is called in messages.
std::string kind_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFDIR:
        return "a directory";
    default:
        return "a device";
    }
}

// Opens the target of a name from the server: `rules.inside` below
// `rules.root`, reached and written only through directory descriptors.
bool open_from_server(const std::string& target, const OutputRules& rules, Output& output, Failure& failure)
{
    const std::string_view inside = rules.inside;
    const std::size_t slash = inside.rfind('/');
    const std::string_view directory = slash == std::string_view::npos ? "" : inside.substr(0, slash);
    output.name = std::string(slash == std::string_view::npos ? inside : inside.substr(slash + 1));
    output.directory = open_directory_below(rules.root, directory);
    if (fd_of(output.directory) < 0) {
        if (errno == ENOTDIR) {
            return fail(failure, Failure::LOCAL,
                        "cannot write " + shown(target) +
                            ": a directory on its way is a symbolic link or not a directory, which a mirror "
                            "does not enter");
        }
        return local_failure(failure, "cannot write " + shown(target));
    }
    struct stat status {
    };
    const bool exists =
        fstatat(fd_of(output.directory), output.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        return local_failure(failure, "cannot write " + shown(target));
    }
    if (exists && S_ISDIR(status.st_mode)) {
        return fail(failure, Failure::LOCAL, shown(target) + " is a directory");
    }
    if (exists && !S_ISREG(status.st_mode)) {
        if (rules.no_clobber) {
            return left_alone(target, rules, output);
        }
        return fail(failure, Failure::LOCAL,
                    shown(target) + " is " + kind_of(status.st_mode) +
                        ", which a mirror does not write through; remove it to fetch the file");
    }
    return open_replacement(target, exists, status, rules, output, failure);
}

// Opens the target the user named: its symbolic links are followed, and the
// directory of what they lead to is where the file is renamed into place.
bool open_named(const std::string& target, const OutputRules& rules, Output& output, Failure& failure)
{
    struct stat status {
    };
    // A symbolic link is looked at as itself first: -n keeps it, dangling or not.
    if (rules.no_clobber && lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return left_alone(target, rules, output);
    }
    const bool exists = stat(target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) {
        return local_failure(failure, "cannot write " + shown(target));
    }
    if (exists && S_ISDIR(status.st_mode)) {
        return fail(failure, Failure::LOCAL, shown(target) + " is a directory");
    }
    if (exists && !S_ISREG(status.st_mode)) {
        return open_in_place(target, status, output, failure);
    }
    if (!follow_links(output.path)) {
        return local_failure(failure, "cannot write " + shown(target));
    }
    const std::string directory = directory_of(output.path);
    output.directory = own_fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_of(output.directory) < 0) {
        return local_failure(failure, "cannot create a file in " + shown(directory));
    }
    output.name = base_of(output.path);
    return open_replacement(target, exists, status, rules, output, failure);
}

} // namespace

OwnedFd open_directory_below(int root, std::string_view path)
{
    OwnedFd here = own_fd(openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (!path.empty() && fd_of(here) >= 0) {
        const std::size_t slash = path.find('/');
        const std::string component(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // O_NOFOLLOW refuses a link as the last component; O_DIRECTORY
        // refuses anything else, a FIFO included, before it is opened.
        here =
            own_fd(openat(fd_of(here), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd_of(here) < 0 && errno == ELOOP) {
            errno = ENOTDIR;
        }
    }
    return here;
}

bool open_output(const std::string& target, bool to_stdout, const OutputRules& rules, Output& output,
                 Failure& failure)
{
    output = Output{};
    if (to_stdout) {
        output.path = "standard output";
        output.fd = STDOUT_FILENO;
        return true;
    }
    output.path = target;
    return rules.root >= 0 ? open_from_server(target, rules, output, failure)
                           : open_named(target, rules, output, failure);
}

namespace
{

// Writes all of `bytes`: at `offset` and on (pwrite) when one is given, else
// where the output stands. One loop for both, so that an interruption and a
// short write are dealt with alike.
bool write_all(const Output& output, std::string_view bytes, const std::uint64_t* offset)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write that a signal cuts short returns what it wrote, not EINTR.
        if (interrupted != 0) {
            errno = EINTR;
            return false;
        }
        const char* from = bytes.data() + done;
        const std::size_t count = bytes.size() - done;
        const ssize_t written = offset == nullptr
                                    ? write(output.fd, from, count)
                                    : pwrite(output.fd, from, count, static_cast<off_t>(*offset + done));
        if (written < 0) {
            if (errno == EINTR && interrupted == 0) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

bool write_output(const Output& output, std::string_view bytes)
{
    return write_all(output, bytes, nullptr);
}

bool write_output_at(const Output& output, std::string_view bytes, std::uint64_t offset)
{
    return write_all(output, bytes, &offset);
}

bool restart_output(const Output& output)
{
    return output.destination == Destination::REPLACE && ftruncate(output.fd, 0) == 0 &&
           lseek(output.fd, 0, SEEK_SET) == 0;
}

bool close_output(Output& output, bool complete, Failure& failure)
{
    switch (output.destination) {
    case Destination::STANDARD_OUTPUT:
        return complete;
    case Destination::SKIPPED:
        return false;
    case Destination::IN_PLACE: {
        const int fd = output.fd;
        output.fd = -1;
        if (close(fd) != 0 && complete) {
            return local_failure(failure, "writing " + shown(output.path));
        }
        return complete;
    }
    case Destination::REPLACE:
        break;
    }
    bool kept = complete && settle(output, failure);
    if (output.fd >= 0) {
        close(output.fd);
        output.fd = -1;
    }
    if (!kept) {
        unlinkat(fd_of(output.directory), output.temp.c_str(), 0);
    }
    output.directory.reset();
    return kept;
}

void sync_together(const std::vector<Output*>& outputs)
{
    std::vector<dev_t> synced;
    for (Output* output : outputs) {
        struct stat status {
        };
        if (output->destination != Destination::REPLACE || output->fd < 0 || !give_attributes(*output) ||
            fstat(output->fd, &status) != 0 ||
            std::find(synced.begin(), synced.end(), status.st_dev) != synced.end()) {
            continue;
        }
        syncfs(output->fd);
        synced.push_back(status.st_dev);
    }
}

} // namespace fileclient
