// The get command: which names go where, and fetching them one after the other
// over one connection. It owns the output side (files, standard output and the
// progress bar) and hands the requests part a sink for each file.
#pragma once

#include "transport.h"

#include <string>
#include <vector>

namespace fileclient
{

// Where `get` puts one file: `path` is its target as given ("-" for standard
// output); what the target is, is looked at only when its turn comes.
struct Target {
    std::string name; // the name asked of the server
    std::string path;
};

// The targets for the names of a get command. `output` is the -o argument
// (empty when there is none): "-" for standard output, an existing directory
// to save into, or, for a single name, the file to write. Without it each file
// is saved in the current directory under its own name. Usage errors (a name
// the message format cannot carry, a name with '/' to save under its own name,
// a file for several names) are reported before anything is sent.
bool make_targets(const std::vector<std::string>& names, const std::string& output,
                  std::vector<Target>& targets, Failure& failure);

struct GetOptions {
    bool progress = false;   // draw the progress bar
    bool no_clobber = false; // leave existing regular files alone
};

// Fetches every target on the one session, in order. A server error or a local
// failure for one target is reported and the others are still fetched; a
// network or protocol failure ends the run.
bool get_files(Session& session, const std::vector<Target>& targets, const GetOptions& options);

} // namespace fileclient
