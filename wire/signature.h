// A file's signature (SIGNATURE, type 5, with the extensions): what a client
// needs to check a file it saved against the server's, and to rebuild a new
// version of a file from the blocks of an old one it already holds. The
// server hashes the whole file (XXH3-128) and each block of it (a weak rolling
// checksum and XXH3-64); the client finds the server's blocks anywhere in its
// old file by rolling the weak checksum over it, confirms them by the strong
// hash, fetches the rest, and checks the result against the whole-file hash.
// As in wire.h: the format, its bounds and the checksums, no I/O.
#pragma once

#include "extensions.h"

#include <xxhash.h>
// On x86-64 the library's dispatching entry points pick the widest vector
// unit the machine has (AVX2, AVX-512) when the program starts; the plain
// ones use SSE2 alone, at about half the speed. The header maps the plain
// names onto them.
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The feature bit of a server that answers SIGNATURE requests.
constexpr std::uint32_t FEATURE_SIGNATURES = 8U;

// Block sizes are powers of two in this range (see signature_block_size).
constexpr std::uint32_t MIN_SIGNATURE_BLOCK = std::uint32_t{1} << 11U; // 2 KiB
constexpr std::uint32_t MAX_SIGNATURE_BLOCK = std::uint32_t{1} << 31U; // 2 GiB

// The most blocks a signature has: a file whose blocks would pass it is too
// large for one (`file is too large`). 2^22 blocks are 48 MiB of entries.
constexpr std::uint64_t MAX_SIGNATURE_BLOCKS = std::uint64_t{1} << 22U;

// The most block entries one SIGNATURE reply carries (768 KiB of them); the
// client asks for the next page from where one ended.
constexpr std::uint32_t MAX_SIGNATURE_PAGE_BLOCKS = std::uint32_t{1} << 16U;

// Request: first block (u64), most blocks wanted (u32), then the path.
constexpr std::size_t SIGNATURE_REQUEST_FIXED = 8 + 4;
// Reply: the version, block size (u32), block count (u64), first block (u64),
// whole-file hash (16 bytes), then the entries.
constexpr std::size_t SIGNATURE_PAGE_HEADER_SIZE = FILE_VERSION_SIZE + 4 + 8 + 8 + 16;
// An entry: the weak checksum (u32) and the strong hash (u64) of one block.
constexpr std::size_t SIGNATURE_ENTRY_SIZE = 4 + 8;
// The largest length field of a SIGNATURE reply.
constexpr std::uint32_t MAX_SIGNATURE_REPLY_LENGTH =
    1 + SIGNATURE_PAGE_HEADER_SIZE + MAX_SIGNATURE_PAGE_BLOCKS * SIGNATURE_ENTRY_SIZE;

// The error texts of a SIGNATURE request (besides "file is inaccessible" and
// "file is too large").
constexpr std::string_view SIGNATURE_INVALID = "signature request is invalid";
constexpr std::string_view SIGNATURE_PAST_END = "block is past the end of the file";
constexpr std::string_view FILE_CHANGED = "file changed while it was hashed";

// ---- Block size -----------------------------------------------------------------
//
// The block size of a file of `size` bytes: the smallest power of two that is
// at least 2·√size and at least size / MAX_SIGNATURE_BLOCKS, bounded by
// MIN_SIGNATURE_BLOCK and MAX_SIGNATURE_BLOCK. A delta costs about 12 bytes of
// signature per block plus about a block per changed region; 2·√size keeps
// both small (a 256 MiB file: 32 KiB blocks, 96 KiB of signature).
inline std::uint32_t signature_block_size(std::uint64_t size)
{
    std::uint64_t block = MIN_SIGNATURE_BLOCK;
    while (block < MAX_SIGNATURE_BLOCK &&
           ((block / 2) * (block / 2) < size || block * MAX_SIGNATURE_BLOCKS < size)) {
        block *= 2;
    }
    return static_cast<std::uint32_t>(block);
}

// How many blocks of `block_size` (not 0) hold `size` bytes: the last may be
// shorter.
constexpr std::uint64_t signature_block_count(std::uint64_t size, std::uint32_t block_size)
{
    return size / block_size + (size % block_size != 0 ? 1 : 0);
}

// ---- Checksums ------------------------------------------------------------------

// The weak checksum of a block of bytes x0 .. x(n-1): a = Σ xi, b = Σ (n - i)·xi,
// each modulo 2^16, and the checksum is a + 2^16·b. It rolls: the checksum of
// the block one byte further is found from this one's and the byte that leaves
// and the one that enters, without reading the block again. Kept as two sums
// modulo 2^32, whose low halves are the checksum's.
struct WeakSum {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
};

// Adds `count` bytes to the end of the block summed so far. Byte by byte that
// is a += x, b += a. Sixteen bytes x0 .. x15 at a time it is b += 16·a +
// Σ (16 − j)·xj, a += Σ xj; over a run of chunks the sums are kept apart (the
// bytes' sum, the sum of the running totals before each chunk, the weighted
// sum) and folded into a and b at the end, with SSE2 where the machine has it
// (x86-64 always does). Everything is modulo 2^32, as the byte-by-byte sums
// are, so the result is the same.
inline void weak_add(WeakSum& sum, const unsigned char* data, std::size_t count)
{
    constexpr std::size_t CHUNK = 16;
    std::uint32_t a = sum.a;
    std::uint32_t b = sum.b;
    const std::size_t chunks = count / CHUNK;
#if defined(__SSE2__)
    if (chunks > 0) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i low_weights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i high_weights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i plain = zero;    // two 64-bit sums of the bytes so far
        __m128i before = zero;   // two 64-bit sums of `plain` before each chunk
        __m128i weighted = zero; // four 32-bit weighted sums
        for (std::size_t k = 0; k < chunks; ++k) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k * CHUNK));
            before = _mm_add_epi64(before, plain);
            plain = _mm_add_epi64(plain, _mm_sad_epu8(x, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), low_weights));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), high_weights));
        }
        alignas(16) std::uint64_t plain_halves[2];
        alignas(16) std::uint64_t before_halves[2];
        alignas(16) std::uint32_t weighted_quarters[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(plain_halves), plain);
        _mm_store_si128(reinterpret_cast<__m128i*>(before_halves), before);
        _mm_store_si128(reinterpret_cast<__m128i*>(weighted_quarters), weighted);
        const auto plain_sum = static_cast<std::uint32_t>(plain_halves[0] + plain_halves[1]);
        const auto before_sum = static_cast<std::uint32_t>(before_halves[0] + before_halves[1]);
        const std::uint32_t weighted_sum =
            weighted_quarters[0] + weighted_quarters[1] + weighted_quarters[2] + weighted_quarters[3];
        b += static_cast<std::uint32_t>(CHUNK) * (static_cast<std::uint32_t>(chunks) * a + before_sum) +
             weighted_sum;
        a += plain_sum;
    }
    std::size_t i = chunks * CHUNK;
#else
    std::size_t i = 0;
#endif
    for (; i < count; ++i) {
        a += data[i];
        b += a;
    }
    sum.a = a;
    sum.b = b;
}

// Moves a block of `length` bytes one byte on: `out` leaves at its start, `in`
// enters at its end.
inline void weak_roll(WeakSum& sum, unsigned char out, unsigned char in, std::uint32_t length)
{
    sum.a += std::uint32_t{in} - std::uint32_t{out};
    sum.b += sum.a - length * std::uint32_t{out};
}

inline std::uint32_t weak_value(const WeakSum& sum)
{
    return (sum.a & 0xffffU) | (sum.b << 16U);
}

inline std::uint32_t weak_checksum(const unsigned char* data, std::size_t count)
{
    WeakSum sum;
    weak_add(sum, data, count);
    return weak_value(sum);
}

// A block's strong hash: XXH3-64 (seed 0) of its bytes.
inline std::uint64_t strong_hash(const unsigned char* data, std::size_t count)
{
    return XXH3_64bits(data, count);
}

// A whole file's hash: XXH3-128 (seed 0) of its bytes, high half first on the
// wire (as XXH128's canonical form).
struct ContentHash {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const ContentHash&) const = default;
};

inline ContentHash content_hash(XXH128_hash_t hash)
{
    return {hash.high64, hash.low64};
}

// The one owner of a streaming hash's state (XXH3_createState).
struct HashStateFree {
    void operator()(XXH3_state_t* state) const
    {
        XXH3_freeState(state);
    }
};
using HashState = std::unique_ptr<XXH3_state_t, HashStateFree>;

inline HashState new_hash_state()
{
    return HashState(XXH3_createState());
}

// ---- SIGNATURE (type 5) ---------------------------------------------------------
//
// Request payload: the first block wanted (u64; 0 for the first page), the
// most blocks wanted (u32; 0 for the version and whole-file hash alone), then
// the path (the rest). Reply (type 5): the file's version, block size (u32),
// block count (u64: signature_block_count of the size), the first block (as
// asked), the whole-file hash (16 bytes: the file's XXH3-128 when the first
// block is 0, zero bytes otherwise: a later page reads only its blocks), then
// min(most, count - first, MAX_SIGNATURE_PAGE_BLOCKS) entries from the first.
// Errors: SIGNATURE_INVALID when the payload is shorter than its two fields;
// "file is inaccessible"; SIGNATURE_PAST_END when first > count; "file is too
// large" when the count passes MAX_SIGNATURE_BLOCKS; FILE_CHANGED when the
// file's version changed while it was read.

struct SignatureRequest {
    std::uint64_t first = 0;
    std::uint32_t most = 0;
    std::string_view path;
};

inline std::string encode_signature_request(std::uint64_t first, std::uint32_t most, std::string_view path)
{
    std::string out;
    put_big_endian(out, first);
    put_big_endian(out, most);
    out.append(path);
    return out;
}

inline bool decode_signature_request(std::string_view payload, SignatureRequest& request)
{
    if (!take_big_endian(payload, request.first) || !take_big_endian(payload, request.most)) {
        return false;
    }
    request.path = payload;
    return true;
}

// One block's entry.
struct BlockSum {
    std::uint32_t weak = 0;
    std::uint64_t strong = 0;
    bool operator==(const BlockSum&) const = default;
};

// What a page says besides its entries.
struct SignatureHead {
    FileVersion version;
    std::uint32_t block_size = 0;
    std::uint64_t block_count = 0;
    std::uint64_t first = 0;
    ContentHash whole;
};

// How many entries the page that answers `request` carries for a file of
// `block_count` blocks (first <= block_count).
inline std::uint64_t signature_page_blocks(std::uint64_t first, std::uint32_t most, std::uint64_t block_count)
{
    return std::min<std::uint64_t>({most, block_count - first, MAX_SIGNATURE_PAGE_BLOCKS});
}

inline void put_signature_head(std::string& out, const SignatureHead& head)
{
    put_version(out, head.version);
    put_big_endian(out, head.block_size);
    put_big_endian(out, head.block_count);
    put_big_endian(out, head.first);
    put_big_endian(out, head.whole.high);
    put_big_endian(out, head.whole.low);
}

inline void put_block_sum(std::string& out, const BlockSum& sum)
{
    put_big_endian(out, sum.weak);
    put_big_endian(out, sum.strong);
}

// Reads a page that answers a request for `first` and `most`, appending its
// entries to `blocks`. False, for a server not to be trusted, when the page is
// short or has bytes past its entries, its block size is not a power of two
// within the bounds (0 included), its block count is not that of its size and
// block size or passes MAX_SIGNATURE_BLOCKS, its first block is not the one
// asked for, or it carries more or fewer entries than it should. `blocks` is
// unchanged then.
inline bool decode_signature_page(std::string_view payload, std::uint64_t first, std::uint32_t most,
                                  SignatureHead& head, std::vector<BlockSum>& blocks)
{
    if (payload.size() < SIGNATURE_PAGE_HEADER_SIZE) {
        return false;
    }
    take_version(payload, head.version);
    take_big_endian(payload, head.block_size);
    take_big_endian(payload, head.block_count);
    take_big_endian(payload, head.first);
    take_big_endian(payload, head.whole.high);
    take_big_endian(payload, head.whole.low);
    const std::uint32_t size = head.block_size;
    if (size < MIN_SIGNATURE_BLOCK || size > MAX_SIGNATURE_BLOCK || (size & (size - 1)) != 0 ||
        head.block_count != signature_block_count(head.version.size, size) ||
        head.block_count > MAX_SIGNATURE_BLOCKS || head.first != first || first > head.block_count) {
        return false;
    }
    const std::uint64_t count = signature_page_blocks(first, most, head.block_count);
    if (payload.size() != count * SIGNATURE_ENTRY_SIZE) {
        return false;
    }
    blocks.reserve(blocks.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) {
        BlockSum sum;
        take_big_endian(payload, sum.weak);
        take_big_endian(payload, sum.strong);
        blocks.push_back(sum);
    }
    return true;
}

// A file's whole signature, gathered from its pages.
struct Signature {
    SignatureHead head; // as the first page gave it (first = 0)
    std::vector<BlockSum> blocks;
};

// Whether a page decoded by decode_signature_page continues `signature`,
// which holds the pages before it: the first page always does, a later one
// when its version, block size and block count are the first's (otherwise the
// file changed between pages, and the client starts over).
inline bool continues_signature(const Signature& signature, const SignatureHead& page)
{
    return page.first == 0 ||
           (page.version == signature.head.version && page.block_size == signature.head.block_size &&
            page.block_count == signature.head.block_count);
}
