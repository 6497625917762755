// The get and mirror commands: which names go where, and fetching them over
// one connection or several at once, each file tried again after a transient
// failure when retries are allowed. It owns the output side (files, standard
// output and the progress line) and hands the requests part a sink for each
// file.
#pragma once

#include "connect.h"
#include "requests.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fileclient
{

// Where `get` puts one file: standard output, or the file `path`; what the
// target is, is looked at only when its turn comes.
struct Target {
    std::string name; // the name asked of the server
    std::string path;
    bool to_stdout = false;
    // Named by the server: `name` is also the file's path below Targets::root,
    // reached without following symbolic links (see OutputRules::root).
    bool from_list = false;
    // For a file of a tree listing: the size and modification time it was
    // listed with (`serial` unused). No more than that size is written, and
    // a version that differs fails the file as changed since it was listed.
    std::optional<FileVersion> listed;
};

// The files of a get or a mirror, in the order given: the names of the
// command line, or every name of a list. A list's targets are made one at a
// time as their turn comes, so that a long list costs its own bytes and a
// few more a name, not a path for each.
struct Targets {
    std::vector<Target> named;
    const NameList* listed = nullptr; // when set, every name of it, saved in `directory`
    std::string directory;            // "" for the current one
    // The directory the targets named by the server are saved in (`directory`,
    // or the mirror's), opened by the caller, who keeps it open for the run.
    int root = -1;
    // Every file goes into the one output -o names (standard output, a FIFO, a
    // device): one after the other, in order, over one connection.
    bool one_output = false;
};

std::size_t target_count(const Targets& targets);
Target target_at(const Targets& targets, std::size_t index);

// The targets for the names of a get command. `output` is the -o argument
// (empty when there is none): "-" for standard output, an existing directory
// to save into, an existing device, FIFO or socket to write every file into,
// or, for a single name, the file to write. Without it each file is saved in
// the current directory under its own name. Usage errors (a name a request
// cannot carry, a name with '/' to save under its own name, a regular file for
// several names) are reported before anything is sent.
bool make_targets(const std::vector<std::string>& names, const std::string& output, Targets& targets,
                  Failure& failure);

// The targets for every name of `list`, saved under its own name in
// `directory`. The list's names are checked already: no '/', no zero byte,
// none beginning with a dot. `list` must outlive the targets.
void mirror_targets(const NameList& list, const std::string& directory, Targets& targets);

struct GetOptions {
    bool progress = false;   // draw the progress line
    bool no_clobber = false; // leave existing files alone
    bool quiet = false;      // no note for each file left alone
    bool set_mtime = false;  // give each file the server's modification time, where it says it
    unsigned parallel = 1;   // connections at once
    unsigned in_flight = 1;  // file requests outstanding on one connection (1: one at a time)
    bool whole_file = false; // never rebuild a file from the blocks of its local copy (--whole-file)
};

// What a get did, for the summary of a mirror.
struct Tally {
    std::atomic<std::size_t> fetched{0};
    std::atomic<std::size_t> kept{0}; // existing files left alone (-n)
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> removed{0}; // local files a mirror --delete removed
    std::atomic<std::uint64_t> bytes{0};
};

// Fetches every target over up to `options.parallel` connections at once
// (one when the targets share one output), the first of them `first` when it
// is connected. A server error or a local failure for one target is reported
// and the others are still fetched; a network or protocol failure that
// retries did not get past ends the run (transfers under way on other
// connections finish). `failure` becomes the failure of the first target, in
// the order given, that failed.
//
// Each target is written through an opening of its own, except that in a run
// over one connection, targets that lead to the very output (device and inode,
// or standard output) of a stream still open from an earlier target are
// written through that one opening, as `cat a b >fifo` would: the reader sees
// the end of its input only after the last of them.
bool get_files(const Targets& targets, const Endpoint& endpoint, const GetOptions& options, Session& first,
               Tally& tally, Failure& failure);

} // namespace fileclient
