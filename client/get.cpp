#include "client.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileclient
{

namespace
{

// The temporary file's name keeps at most this much of the target's name, so
// that ".NAME.XXXXXX" stays within the 255 bytes a file name may have.
constexpr std::size_t TEMP_NAME_KEPT = 200;

// A name that, saved under itself, stays in the directory it is saved in.
bool is_plain_name(std::string_view name)
{
    return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool is_directory(const std::string& path)
{
    struct stat status {
    };
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void split_path(const std::string& path, std::string& directory, std::string& base)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory = ".";
        base = path;
    } else {
        directory = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

std::string join(const std::string& directory, const std::string& name)
{
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Makes the downloaded bytes durable and gives the file the mode a newly
// created file would have (mkstemp creates it readable by its owner only).
bool settle(Session& session, int fd, const std::string& path)
{
    const mode_t mask = umask(0);
    umask(mask);
    if (fsync(fd) != 0 || fchmod(fd, 0666 & ~mask) != 0) {
        return fail(session.failure, Failure::LOCAL, "writing " + path + ": " + std::strerror(errno));
    }
    return true;
}

} // namespace

bool make_targets(const std::vector<std::string>& names, const std::string& output,
                  std::vector<Target>& targets, Failure& failure)
{
    const bool to_stdout = output == "-";
    const bool into_directory = !output.empty() && !to_stdout && is_directory(output);
    if (!output.empty() && !to_stdout && !into_directory && names.size() > 1) {
        return fail(failure, Failure::USAGE, "-o FILE takes one NAME; for several use -o DIRECTORY or -o -");
    }
    for (const std::string& name : names) {
        if (name.empty() || name.size() > MAX_MESSAGE_LENGTH - 1) {
            return fail(failure, Failure::USAGE,
                        "\"" + printable_name(name) + "\": a file name has 1 to " +
                            std::to_string(MAX_MESSAGE_LENGTH - 1) + " bytes");
        }
        Target target{name, output};
        if (!to_stdout && (into_directory || output.empty())) {
            if (!is_plain_name(name)) {
                return fail(failure, Failure::USAGE,
                            "\"" + printable_name(name) +
                                "\" is not a plain file name; choose where to save it with -o FILE");
            }
            target.path = output.empty() ? name : join(output, name);
            if (is_directory(target.path)) {
                return fail(failure, Failure::LOCAL, target.path + " is a directory");
            }
        }
        targets.push_back(target);
    }
    return true;
}

bool get_to_file(Session& session, const Target& target, bool progress)
{
    Progress bar;
    bar.enabled = progress;
    if (target.path == "-") {
        return request_file(session, target.name, STDOUT_FILENO, "standard output", bar);
    }
    // A hidden name beside the target: the rename is then within one file
    // system, and a served directory does not list the partial file.
    std::string directory;
    std::string base;
    split_path(target.path, directory, base);
    std::string temp = join(directory, "." + base.substr(0, TEMP_NAME_KEPT) + ".XXXXXX");
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(session.failure, Failure::LOCAL,
                    "cannot create a file in " + directory + ": " + std::strerror(errno));
    }
    bool kept = request_file(session, target.name, fd, target.path, bar) && settle(session, fd, target.path);
    if (close(fd) != 0 && kept) {
        kept = fail(session.failure, Failure::LOCAL, "writing " + target.path + ": " + std::strerror(errno));
    }
    if (kept && rename(temp.c_str(), target.path.c_str()) != 0) {
        kept = fail(session.failure, Failure::LOCAL,
                    "cannot rename " + temp + " to " + target.path + ": " + std::strerror(errno));
    }
    if (!kept) {
        unlink(temp.c_str());
    }
    return kept;
}

bool get_files(Session& session, const std::vector<Target>& targets, bool progress)
{
    bool ok = true;
    for (const Target& target : targets) {
        if (!session.in_step || interrupted != 0) {
            return false;
        }
        ok = get_to_file(session, target, progress) && ok;
    }
    return ok;
}

} // namespace fileclient
