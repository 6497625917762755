#include "get.h"

#include "output.h"
#include "printable.h"
#include "progress.h"
#include "requests.h"
#include "wire.h"

#include <sys/stat.h>

namespace fileclient
{

namespace
{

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

std::string quoted(std::string_view name)
{
    std::string text = "\"";
    text.append(printable_name(name)).append("\"");
    return text;
}

// Fetches one target. Where its bytes go is settled before the request is
// sent, so a target that cannot be written costs the server nothing.
bool get_one(Session& session, const Target& target, const GetOptions& options)
{
    Output output;
    if (!open_output(target.path, options.no_clobber, output, session.failure)) {
        return false;
    }
    if (output.destination == Destination::SKIPPED) {
        return true;
    }
    Progress bar;
    bar.enabled = options.progress;
    std::uint64_t done = 0;
    Sink sink;
    sink.begin = [&](std::uint64_t size) { progress_begin(bar, printable_name(target.name), size); };
    sink.write = [&](std::string_view bytes) {
        if (!write_output(output, bytes)) {
            progress_end(bar, false); // the message goes on a line of its own
            return local_failure(session.failure, "writing " + output.path);
        }
        done += bytes.size();
        progress_update(bar, done);
        return true;
    };
    sink.end = [&](bool complete) { progress_end(bar, complete); };
    const bool fetched = request_file(session, target.name, sink);
    return close_output(output, fetched, session.failure);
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
                        quoted(name) + ": a file name has 1 to " + std::to_string(MAX_MESSAGE_LENGTH - 1) +
                            " bytes");
        }
        Target target{name, output};
        if (!to_stdout && (into_directory || output.empty())) {
            if (!is_plain_name(name)) {
                return fail(failure, Failure::USAGE,
                            quoted(name) + " is not a plain file name; choose where to save it with -o FILE");
            }
            target.path = output.empty() || output.back() == '/' ? output : output + "/";
            target.path += name;
        }
        targets.push_back(target);
    }
    return true;
}

bool get_files(Session& session, const std::vector<Target>& targets, const GetOptions& options)
{
    bool ok = true;
    for (const Target& target : targets) {
        if (!session.in_step || interrupted != 0) {
            return false;
        }
        ok = get_one(session, target, options) && ok;
    }
    return ok;
}

} // namespace fileclient
