// The mirror command against a server that lists its tree: every directory
// below the served one walked page by page, each file fetched only when its
// size or modification time differs from the local copy's, each given the
// server's modification time, and, with --delete, local files the server no
// longer has removed from the mirror's directory.
#pragma once

#include "get.h"

#include <chrono>
#include <string>

namespace fileclient
{

struct MirrorOptions {
    std::string directory; // where the tree goes (it exists), as messages name it
    int root = -1;         // that directory, opened by the caller
    bool remove = false;   // --delete
    // --modify-window: times at most this far apart count as equal, besides
    // those the local file system keeps less precisely than the server.
    std::chrono::seconds modify_window{0};
    // --checksum: a file is unchanged when its size and content hash are the
    // server's, whatever its time (with a server that offers hashes).
    bool checksum = false;
};

// Mirrors the tree of the server `session` is connected to (one that offers
// paths, directory listings and ranges) into `mirror.directory`. Entries from
// the server are checked before use: each path valid, inside the directory
// asked for, one level below it, and given once. Everything below
// `mirror.root` is made, written, given its time, renamed and removed only
// through directories opened one component at a time without following a
// symbolic link, so a directory swapped for a link at any moment makes files
// fail and never touches anything outside. Deletion happens only after the
// whole tree was listed without a failure, and removes only regular files
// whose paths the mirror itself could have written: no hidden names, no
// symbolic links followed or removed. `first_page`, when not empty, is the
// served directory's first page, already asked for with the server's
// discovery (request_first_page).
bool mirror_tree(Session& session, const Endpoint& endpoint, const GetOptions& options,
                 const MirrorOptions& mirror, std::string first_page, Tally& tally, Failure& failure);

// Removes the regular files directly in `root` (the directory messages call
// `directory`) whose names are not in `keep` (sorted) and that a flat mirror
// could have written: for a server without directory listings, whose mirror
// holds only the top level.
void delete_unlisted(int root, const std::string& directory, const std::vector<std::string>& keep,
                     Tally& tally, Failure& failure);

} // namespace fileclient
