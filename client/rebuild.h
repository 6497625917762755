// Rebuilding a file by delta, and checking a saved file, against a server
// that offers signatures: the actions that carry out delta.h's plan over a
// connection. The old file is only read; the new one is written into a
// temporary file the caller renames into place once rebuild_file (which
// checks the result against the whole-file hash) or check_with_server has
// said yes.
#pragma once

#include "delta.h"
#include "owned_fd.h"
#include "requests.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace fileclient
{

// How a rebuild ended.
enum class RebuildResult {
    DONE,     // the new file is whole in `out` and its hash is the signature's
    FAILED,   // a server, network, protocol or local failure, recorded in the session
    CHANGED,  // the file's version on the server is no longer the signature's: start over
    MISMATCH, // every byte arrived, but the result is not the file the server hashed
};

// Builds the file `path` of the server, whose whole signature is `signature`,
// into `out` (an empty temporary file): the blocks plan_delta finds in `old`
// are copied from it, the rest is fetched by ranges of the signature's
// version, and the result is hashed and compared with the signature's
// whole-file hash. `plan` gets the plan carried out (for the counts of bytes
// copied and fetched). A plan that cannot be made (the old file changed while
// it was read) is a local failure, as is a failed write.
RebuildResult rebuild_file(Session& session, std::string_view path, const Signature& signature, int old,
                           int out, DeltaPlan& plan);

// What the check of a saved file against the server found.
enum class CheckResult {
    MATCHES, // the file is the one the server hashed
    DIFFERS, // it is not: its bytes were damaged or mixed on their way
    CHANGED, // the server's file is no longer the version fetched: start over
    FAILED,  // a server, network, protocol or local failure, recorded in the session
};

// Checks the file saved in `out` for `path` against the whole-file hash of a
// server that offers signatures: asks for the hash alone, compares the
// version it came with to `fetched` (the version the bytes came from, when
// known; otherwise its size with `out`'s), and hashes `out`: what `hashed`
// holds of it (taken as it was written; may be null) and the rest read back.
CheckResult check_with_server(Session& session, std::string_view path, const FileVersion* fetched, int out,
                              StreamHash* hashed);

// Whether each local file holds what the server's file of the same path
// holds, by size and whole-file hash (mirror --checksum): `same[i]` is
// whether `open_local(i)` (a descriptor, or -1 when there is none) is a
// regular file of the size and hash of the server's file `paths[i]`. A local
// file that is missing, not a regular file, or cannot be read, and a server's
// file that changed while it was hashed, are not the same. The hashes are
// asked for many at once (request_hashes), and each local file is opened,
// hashed and closed in turn while the server works on the next. False for a
// server, network or protocol failure, recorded in the session.
bool same_contents(Session& session, const std::vector<std::string_view>& paths,
                   const std::function<OwnedFd(std::size_t index)>& open_local, std::vector<bool>& same);

} // namespace fileclient
