// Where the bytes of one fetched file go: standard output, an existing device,
// FIFO or socket written as it is, or a temporary file beside the target that
// is renamed into place only once it is complete. A file whose name comes from
// the server is reached only through directories opened one component at a
// time below the directory the user named, never through a symbolic link.
#pragma once

#include "failure.h"
#include "owned_fd.h"

#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <ctime>

#include <sys/types.h>

namespace fileclient
{

enum class Destination {
    STANDARD_OUTPUT,
    IN_PLACE, // an existing file that is not a regular file, written into
    REPLACE,  // a temporary file, renamed over the target when complete
    SKIPPED,  // an existing file left alone (--no-clobber)
};

struct Output {
    Destination destination = Destination::STANDARD_OUTPUT;
    std::string path;       // what is written: the target, or where its symbolic links lead
    OwnedFd directory;      // REPLACE: the directory the file is renamed into
    std::string name;       // REPLACE: the file's name in `directory`
    std::string temp;       // REPLACE: the temporary file's name in `directory`
    mode_t mode = 0;        // the permission bits the file gets
    bool exclusive = false; // the rename must not replace a file that appeared meanwhile
    bool quiet = false;     // no note when a file appeared meanwhile
    bool set_mtime = false; // give the file `mtime` as its modification time before the rename
    timespec mtime{};
    bool attributes_given = false; // its time and permission bits are given (once)
    int fd = -1;
};

// How open_output treats what it finds at the target.
struct OutputRules {
    // Leave an existing entry alone (SKIPPED): a file, or a symbolic link,
    // dangling or not, which is then not followed either.
    bool no_clobber = false;
    // A target named by the server: the path `inside` (components separated
    // by '/') below the directory `root`, a descriptor the caller holds. Every
    // directory on the way is opened without following a symbolic link, and
    // the file is created, written and renamed relative to the last of them,
    // so that a directory swapped for a link at any moment makes the file
    // fail and never puts it elsewhere. A symbolic link, FIFO, device or
    // socket at the target is refused (left alone with `no_clobber`): the
    // run did not make it, and following or opening it would let whoever
    // could write the directory choose where the bytes go, or hold the run.
    // When `root` is -1 the target is one the user named: its symbolic links
    // are followed, and a device, FIFO or socket is written into.
    int root = -1;
    std::string_view inside;
    bool quiet = false; // no note for a file left alone
};

// Opens the directory `path` ("" for `root` itself; components separated by
// '/') below the directory `root`, one component at a time, never following a
// symbolic link: a link, or anything but a directory, on the way fails with
// ENOTDIR. Holds no descriptor but the one it returns; none (-1 inside) with
// errno set on failure.
OwnedFd open_directory_below(int root, std::string_view path);

// Opens where the bytes for `target` go: standard output when `to_stdout`,
// else the file `target` (a file named "-" too), which messages show; with
// `rules.root` set, the file `rules.inside` below it. An existing
// regular file is replaced only when the user may write to it, keeping its
// permission bits; with `rules.no_clobber` it is left alone (SKIPPED, with a
// note unless quiet). A directory in the way, a file that cannot be written,
// or a link that `rules` refuses is a local failure, reported and recorded in
// `failure`.
bool open_output(const std::string& target, bool to_stdout, const OutputRules& rules, Output& output,
                 Failure& failure);

// Writes all of `bytes`; false with errno set otherwise (EINTR once a signal
// asks the run to end).
bool write_output(const Output& output, std::string_view bytes);

// Writes all of `bytes` at `offset` of a temporary file, whatever was
// written before; false with errno set otherwise.
bool write_output_at(const Output& output, std::string_view bytes, std::uint64_t offset);

// Empties a temporary file, for a transfer that starts over.
bool restart_output(const Output& output);

// Ends the output. When `complete`, a temporary file is made durable, given its
// permission bits and renamed into place; otherwise it is removed, so that a
// cut transfer never leaves a file that looks complete. True when the file is
// where it belongs.
bool close_output(Output& output, bool complete, Failure& failure);

// Makes the complete temporary files of `outputs` durable together, ahead of
// their close_output: each is given its time and permission bits, and then
// each file system they are on is synced once (syncfs), which costs about
// what one fsync does. The fsync close_output still makes of each then finds
// nothing left to write, and reports any error writing it. Best effort: a
// failure here is found again, and reported, by close_output.
void sync_together(const std::vector<Output*>& outputs);

} // namespace fileclient
