// One large file fetched in parts over several connections at once, each part
// by ranges into its place in the one temporary file, every reply checked
// against the version the file is fetched at.
#pragma once

#include "connect.h"
#include "delta.h"
#include "extensions.h"
#include "output.h"
#include "progress.h"

#include <cstdint>
#include <string_view>

namespace fileclient
{

// How a step of a file's fetch ended.
enum class Outcome {
    DONE,
    FAILED,  // recorded in the session
    CHANGED, // the file's version changed: what was written is to be dropped and the file started over
};

// What the parts of one file share.
struct FileParts {
    std::string_view name;          // the path asked of the server
    FileVersion version;            // the version every part must come from
    unsigned parts = 2;             // connections at once, `first` among them
    const Output* output = nullptr; // the temporary file, written at the bytes' offsets
    Progress* progress = nullptr;   // told of every byte as it is written
    // Given the bytes of the temporary file from its start as far as the
    // parts have written them without a gap, while they are fetched, so
    // that the check reads back only what is left (none when they all end).
    StreamHash* hash = nullptr;
};

// Fetches `file` in parts, the first over `first`, a connection to the server
// that gave the version, the others over connections of their own, which each
// ask the version first. Every connection is closed as soon as its part is
// done, so that a server serving one connection at a time reaches the next.
// `written` gets the bytes the parts wrote; `file.hash`, when the whole is
// DONE, the hash of as many bytes from the start as it could take on its way
// (emptied otherwise). A part whose version differs makes
// the whole CHANGED; any other failure of a part is recorded in `first`
// (transient when it was), and the file FAILED.
Outcome fetch_parts(const FileParts& file, const Endpoint& endpoint, Session& first, std::uint64_t& written);

} // namespace fileclient
