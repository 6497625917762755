// Rebuilding a new version of a file from an old one the client holds: which
// blocks of the server's file (its signature, wire/signature.h) are found
// anywhere in the old file, and so are copied locally, and which ranges must
// be fetched; and the whole-file hash a saved file is checked against. The
// matching only reads the old file; nothing here writes it.
#pragma once

#include "signature.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace fileclient
{

// A file is rebuilt by delta only when it is at least this large (old and
// new): below it the signature and the round trips cost about what the file
// does.
constexpr std::uint64_t DELTA_MIN_SIZE = std::uint64_t{1} << 20U;

// The largest block size matched: a larger block (a file of petabytes) is
// fetched whole rather than held in the matching's buffer.
constexpr std::uint32_t MAX_DELTA_BLOCK = std::uint32_t{1} << 24U;

// One piece of the new file, in order: `length` bytes at `offset` of the new
// file, copied from `from` of the old file (`local`) or fetched from the
// server.
struct DeltaPiece {
    bool local = false;
    std::uint64_t from = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const DeltaPiece&) const = default;
};

// How to build the new file: its pieces back to back from offset 0 to its
// size, adjacent pieces of one kind merged.
struct DeltaPlan {
    std::vector<DeltaPiece> pieces;
    std::uint64_t local_bytes = 0;
    std::uint64_t remote_bytes = 0;
};

// Finds the blocks of `signature` (complete: every page gathered) in the old
// file `old`, read from its start to the size it has when the call begins.
// Every position of the old file is tried, rolling the weak checksum one byte
// at a time where nothing matches, so an insertion or deletion moves no block
// out of reach; a weak match is confirmed by the strong hash. A block found is
// copied from where it was found (blocks of equal content all from the first
// place); the last block, when shorter than the others, is looked for where
// the block before it was found continues and at the end of the old file.
// False when the old file cannot be read, when it changed while it was read
// (its size, modification or change time, or serial differ afterwards), or
// when the signature's block size passes MAX_DELTA_BLOCK: the file is then
// fetched whole.
bool plan_delta(const Signature& signature, int old, DeltaPlan& plan);

// The plan for blocks whose sources are known: `sources[i]` is where block i
// is found in the old file, or NOT_FOUND. Pure; plan_delta's last step.
constexpr std::uint64_t NOT_FOUND = ~std::uint64_t{0};
DeltaPlan delta_plan(const std::vector<std::uint64_t>& sources, std::uint32_t block_size, std::uint64_t size);

// The XXH3-128 of the bytes of `file` from its start to its end, read with
// pread, as a local file is compared with the server's whole-file hash.
// False, with errno set, when reading fails.
bool hash_file(int file, ContentHash& hash);

// The hash of a file's bytes from its start, taken as they are written in
// order, so that a file need not be read again to be checked: `state` holds
// the XXH3-128 of its first `hashed` bytes (none until the first are added).
struct StreamHash {
    HashState state;
    std::uint64_t hashed = 0;
};

// Adds `bytes`, just written at `offset` of `file`, to `hash`. Bytes between
// what `hash` holds and `offset` (a part kept from an earlier try) are read
// back from `file` first, once; bytes written before what it holds (a file
// started over) start it again from byte 0. False, with errno set, when
// reading fails or the state cannot be made.
bool hash_written(StreamHash& hash, int file, std::uint64_t offset, std::string_view bytes);

// Empties `hash`, for a file whose bytes were written where it did not see
// them (in parts, by delta) or emptied.
void forget_hashed(StreamHash& hash);

// The hash of the whole of `file`: the bytes `hash` holds and those after
// them, read from `file` to its end. `hash` is left empty. False, with errno
// set, when reading fails.
bool finish_hash(StreamHash& hash, int file, ContentHash& whole);

// How far copy_local_pieces has come through a plan: its next piece, and the
// bytes of that piece already copied.
struct LocalCopy {
    std::size_t piece = 0;
    std::uint64_t done = 0;
};

// Copies the local pieces of `plan` from `old` into `out` at their offsets,
// in order, from where `copy` stands up to the first piece that starts at or
// after `until` (the whole plan for UINT64_MAX), and adds each to `hash` as
// it is written (hash_written): the file is built and hashed in one pass
// when the remote pieces before `until` are already written. False, with
// errno set, when a read, a write or the hash fails, or the old file ends
// before a piece does.
bool copy_local_pieces(const DeltaPlan& plan, int old, int out, std::uint64_t until, LocalCopy& copy,
                       StreamHash& hash);

} // namespace fileclient
