// The client's plan for fetching one file, as a table: what is known of the
// server, what an earlier try left, where the bytes go, and the step planned.
// And the parts of a file fetched over several connections, which must cover
// it exactly once whatever its size.
#include "plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using fileclient::FetchFacts;
using fileclient::FetchPlan;
using fileclient::Method;
using fileclient::PARTS_THRESHOLD;
using fileclient::plan_fetch;

// The two sizes sit either side of the limit, one byte apart: a file of exactly PARTS_THRESHOLD
// bytes is expected to be fetched in parts, one a byte smaller is not. Changing the comparison in
// the planner from inclusive to exclusive would fail the LARGE row.
constexpr std::uint64_t LARGE = PARTS_THRESHOLD;
constexpr std::uint64_t SMALL = PARTS_THRESHOLD - 1;

// A connection whose first reply has come, from a server with ranges or not.
FetchFacts known(bool ranges)
{
    // resumable is set here because the rows that write into a stream are those without it; a row
    // for that case has to clear it again. Facts about earlier bytes, -j and a local copy stay at
    // their defaults for the row to fill in.
    FetchFacts facts;
    facts.server_known = true;
    facts.ranges = ranges;
    facts.resumable = true;
    return facts;
}

// The last two fields have defaults so that a row names them only when they matter. parts is
// compared only where the method is PARTS, so the 1 in the other rows asserts nothing.
struct Row {
    std::string what;
    FetchFacts facts;
    Method method;
    bool start_over = false;
    unsigned parts = 1;
};

// Takes the facts by value, so a shared base such as `fresh` is not altered by the row that starts
// from it. The change is a plain function pointer, which accepts only lambdas that capture
// nothing; LARGE and SMALL can still be used in them because they are constants at namespace
// scope.
FetchFacts with(FetchFacts facts, void (*change)(FetchFacts&))
{
    change(facts);
    return facts;
}

TEST(FetchPlan, EachCaseItsStep)
{
    // Differs from a plain FetchFacts{} only in being resumable: the server is still unknown, so
    // ranges cannot be counted on yet.
    const FetchFacts fresh = with(FetchFacts{}, [](FetchFacts& f) { f.resumable = true; });
    // A row whose text starts with "..." continues the situation described above it, but only in
    // words: each row builds its facts anew, so a row can be added or moved without changing what
    // another one tests.
    const std::vector<Row> rows = {
        {"a new connection: one file request, which finds out the server", fresh, Method::WHOLE},
        {"into standard output likewise", FetchFacts{}, Method::WHOLE},
        {"a server known to have ranges: ranges", known(true), Method::RANGES},
        {"a server known to have none: a file request", known(false), Method::WHOLE},
        {"a path too long for a file request, on a new connection: the version first",
         with(fresh, [](FetchFacts& f) { f.requestable = false; }), Method::VERSION_FIRST},
        {"... and from a server with ranges: ranges",
         with(known(true), [](FetchFacts& f) { f.requestable = false; }), Method::RANGES},
        {"... and from a server without: the file fails",
         with(known(false), [](FetchFacts& f) { f.requestable = false; }), Method::NO_RANGES},
        {"bytes of a known version on a new connection: the version first",
         with(fresh, [](FetchFacts& f) { f.written = 10, f.versioned = true, f.size = 100; }),
         Method::VERSION_FIRST},
        {"... which is theirs, from a server with ranges: go on by ranges",
         with(
             known(true),
             [](FetchFacts& f) { f.written = 10, f.versioned = true, f.size = 100, f.version_asked = true; }),
         Method::RANGES},
        {"... from a server without ranges: start over, one file request",
         with(known(false),
              [](FetchFacts& f) { f.written = 10, f.versioned = true, f.version_asked = true; }),
         Method::WHOLE, true},
        {"bytes of no known version: start over", with(fresh, [](FetchFacts& f) { f.written = 10; }),
         Method::WHOLE, true},
        {"bytes into a stream cannot be gone on with: start over (which fails)",
         with(known(true),
              [](FetchFacts& f) { f.resumable = false, f.written = 10, f.versioned = true, f.size = 100; }),
         Method::RANGES, true},
        {"-j on one file, new connection: the version first, no file reply begun",
         with(fresh, [](FetchFacts& f) { f.connections = 4; }), Method::VERSION_FIRST},
        {"... a large file from a server with ranges: in parts",
         with(known(true),
              [](FetchFacts& f) {
                  // version_asked matters as much as the size: with the same four connections but
                  // no version asked for yet, the plan expected further down is VERSION_FIRST,
                  // since the size decides whether to split.
                  f.connections = 4, f.version_asked = true, f.versioned = true, f.size = LARGE;
              }),
         Method::PARTS, false, 4},
        {"... a smaller one: ranges over the one connection",
         with(known(true),
              [](FetchFacts& f) {
                  // The same facts as the row before but for one byte of size, so only the
                  // threshold can account for the different plan.
                  f.connections = 4, f.version_asked = true, f.versioned = true, f.size = SMALL;
              }),
         Method::RANGES},
        {"... no version came (the file is refused): ranges, which say why",
         with(known(true), [](FetchFacts& f) { f.connections = 4, f.version_asked = true; }), Method::RANGES},
        {"... a server without ranges: one file request",
         with(known(false), [](FetchFacts& f) { f.connections = 4, f.version_asked = true; }), Method::WHOLE},
        {"... into standard output: one file request, never parts",
         with(FetchFacts{}, [](FetchFacts& f) { f.connections = 4; }), Method::WHOLE},
        {"... on a connection known to have ranges: the version first",
         with(known(true), [](FetchFacts& f) { f.connections = 4; }), Method::VERSION_FIRST},
        {"a large local copy, on a new connection: a delta, which finds out the server",
         with(fresh, [](FetchFacts& f) { f.local_copy = true; }), Method::DELTA},
        {"... even with -j on one file: the changed blocks are fewer bytes than parts",
         with(fresh, [](FetchFacts& f) { f.local_copy = true, f.connections = 4; }), Method::DELTA},
        {"... from a server with signatures and ranges: a delta",
         with(known(true), [](FetchFacts& f) { f.local_copy = true, f.signatures = true; }), Method::DELTA},
        {"... from a server without signatures: ranges",
         with(known(true), [](FetchFacts& f) { f.local_copy = true; }), Method::RANGES},
        {"... with --whole-file: ranges",
         with(known(true),
              [](FetchFacts& f) { f.local_copy = true, f.signatures = true, f.whole_file = true; }),
         Method::RANGES},
        {"... once tried: ranges (a mismatch is fetched whole)",
         with(known(true),
              [](FetchFacts& f) { f.local_copy = true, f.signatures = true, f.delta_tried = true; }),
         Method::RANGES},
        {"... into a stream: no delta",
         with(known(true),
              [](FetchFacts& f) { f.local_copy = true, f.signatures = true, f.resumable = false; }),
         Method::RANGES},
        {"... with bytes written already: go on with them, no delta",
         with(known(true),
              [](FetchFacts& f) {
                  // The 10 bytes written outweigh a delta that would otherwise be possible, as
                  // local_copy and signatures are both set. start_over stays false in this row, so
                  // the bytes must also be kept.
                  f.local_copy = true, f.signatures = true, f.written = 10, f.versioned = true, f.size = 100,
                  f.version_asked = true;
              }),
         Method::RANGES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const FetchPlan plan = plan_fetch(row.facts);
        EXPECT_EQ(plan.method, row.method);
        EXPECT_EQ(plan.start_over, row.start_over);
        if (row.method == Method::PARTS) {
            EXPECT_EQ(plan.parts, row.parts);
        }
        // Carried out, a version step makes the server known and is never
        // planned again on the same connection.
        if (plan.method == Method::VERSION_FIRST) {
            // Replays the row as it stands after the version step, with all its other facts kept.
            // For example, -j 4 on a new connection becomes the row where no version came: RANGES
            // if the server has ranges, WHOLE if not. A planner that ignored version_asked would
            // ask for the version again and again.
            FetchFacts after = row.facts;
            after.version_asked = true;
            after.server_known = true;
            // Both answers are tried, because the step that finds out the server can end either
            // way.
            for (const bool ranges : {false, true}) {
                after.ranges = ranges;
                EXPECT_NE(plan_fetch(after).method, Method::VERSION_FIRST);
            }
        }
    }
}

// The parts cover [0, size) in order, each byte once, the last taking what
// the division leaves.
TEST(FetchPlan, PartsCoverTheFileExactly)
{
    // The sizes cover an empty file, one with fewer bytes than most of the part counts, an even
    // power of two, one that leaves a remainder, and one beyond 32 bits, where a span computed in
    // a narrower type would be cut short.
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{16} << 20U,
                                     (std::uint64_t{16} << 20U) + 3, (std::uint64_t{5} << 32U) + 7}) {
        for (const unsigned parts : {1U, 2U, 3U, 4U, 7U, 64U}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in " + std::to_string(parts) + " parts");
            // Holds the end of the previous part. Each part must begin there, which rules out gaps
            // and overlaps, and after the last part it must equal the size.
            std::uint64_t next = 0;
            for (unsigned index = 0; index < parts; ++index) {
                const fileclient::Span span = fileclient::part_span(size, parts, index);
                EXPECT_EQ(span.begin, next);
                EXPECT_LE(span.begin, span.end);
                // The bound allows one part to take the whole remainder: 3 bytes in 2 parts may
                // give a part of 1 + 1 = 2 bytes, and 3 bytes in 4 parts one of 0 + 3 = 3, the
                // others being empty.
                EXPECT_LE(span.end - span.begin, size / parts + size % parts);
                next = span.end;
            }
            EXPECT_EQ(next, size);
        }
    }
}

// What can be hashed in order while parts are fetched: up to the first part
// not yet whole, never past a gap, and the whole file once every part is.
TEST(FetchPlan, PartsAreHashableFromTheStartUpToTheFirstGap)
{
    // Hides the Row of the planning table inside this test.
    struct Row {
        std::vector<std::uint64_t> written; // of 4 parts of 100 bytes: 25, 25, 25 and 25
        std::uint64_t hashable;
    };
    // Full parts after a gap add nothing: {10, 25, 25, 25} gives 10, though 85 bytes are written.
    // A partly written part counts up to where it stops, so {25, 7, 0, 0} gives 25 + 7 = 32.
    const std::vector<Row> rows{
        {{0, 0, 0, 0}, 0},      {{10, 25, 25, 25}, 10},  {{25, 0, 25, 25}, 25}, {{25, 7, 0, 0}, 32},
        {{25, 25, 25, 24}, 99}, {{25, 25, 25, 25}, 100}, {{0, 25, 25, 25}, 0},  {{25, 25, 0, 25}, 50},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.written));
        EXPECT_EQ(fileclient::written_from_start(100, row.written), row.hashable);
    }
    // One part, and a last part that takes what the division leaves.
    EXPECT_EQ(fileclient::written_from_start(9, {4}), 4U);
    // 10 bytes in 3 parts divide into 3, 3 and 4, so 3 bytes in the last part leave it one short:
    // 3 + 3 + 3 = 9. Only with the fourth byte is the file whole.
    EXPECT_EQ(fileclient::written_from_start(10, {3, 3, 3}), 9U);
    EXPECT_EQ(fileclient::written_from_start(10, {3, 3, 4}), 10U);
}

} // namespace

namespace
{

using fileclient::Arrival;
using fileclient::Landed;
using fileclient::landing_of;

// A file whose replies among others came whole, from a server with hashes,
// its signature of the same version and hash.
Arrival checked()
{
    // The base case that is saved; each row below spoils only what it is about. in_step, transient
    // and retry_left keep their defaults here, and the rows for a failed reply or connection set
    // them.
    Arrival arrival;
    arrival.arrived = true;
    arrival.whole = true;
    arrival.hashes = true;
    arrival.signed_head = true;
    arrival.same_version = true;
    arrival.matches = true;
    return arrival;
}

// Overloads the helper for FetchFacts above: both unnamed namespaces in a source file are one and
// the same. The type of the first argument and the lambda's parameter select the right one.
Arrival with(Arrival arrival, void (*change)(Arrival&))
{
    change(arrival);
    return arrival;
}

TEST(FetchPlan, EachArrivalItsLanding)
{
    // Without hashes, the missing signature and match must not count against a whole file. With
    // hashes, a wrong hash or version discards the bytes (START_OVER), while a missing signature
    // or a file cut by its request's size only moves the file out of the group (ON_ITS_OWN).
    const struct {
        std::string what;
        Arrival arrival;
        Landed landed;
    } rows[] = {
        {"whole and matching: saved", checked(), Landed::SAVE},
        {"whole from a server without hashes: saved",
         with(checked(), [](Arrival& a) { a.hashes = a.signed_head = a.matches = false; }), Landed::SAVE},
        {"not matching its hash: fetched again on its own",
         with(checked(), [](Arrival& a) { a.matches = false; }), Landed::START_OVER},
        {"hashed at another version: fetched again on its own",
         with(checked(), [](Arrival& a) { a.same_version = false; }), Landed::START_OVER},
        {"no signature (changed while hashed, refused): checked on its own",
         with(checked(), [](Arrival& a) { a.signed_head = false; }), Landed::ON_ITS_OWN},
        {"larger than its request: the rest on its own", with(checked(), [](Arrival& a) { a.whole = false; }),
         Landed::ON_ITS_OWN},
        {"a server error: fails alone", with(checked(), [](Arrival& a) { a.arrived = a.whole = false; }),
         Landed::FAIL},
        {"server is busy, a retry left: tried again",
         with(checked(),
              [](Arrival& a) {
                  // in_step is untouched, so the connection is still usable. The two flags below
                  // are all that separates this row from the server error above it, which fails
                  // its file at once.
                  a.arrived = a.whole = false;
                  a.transient = a.retry_left = true;
              }),
         Landed::RETRY},
        {"the connection cut, a retry left: tried again",
         with(checked(),
              [](Arrival& a) {
                  // arrived and whole are still true from checked(), yet the file must not be
                  // saved: losing step with the server takes precedence over what seems to have
                  // come.
                  a.in_step = false;
                  a.transient = a.retry_left = true;
              }),
         Landed::RETRY},
        {"the connection cut, no retry left: the run ends",
         with(checked(),
              [](Arrival& a) {
                  // With retry_left not set the outcome is FAIL_AND_END, not the FAIL of a server
                  // error, as the replies to later files can no longer be read from this
                  // connection.
                  a.in_step = false;
                  a.transient = true;
              }),
         Landed::FAIL_AND_END},
        {"a malformed reply: the run ends, whatever the retries",
         with(checked(),
              [](Arrival& a) {
                  // transient is not set, so the retry that is left goes unused: RETRY needs both
                  // flags.
                  a.in_step = false;
                  a.retry_left = true;
              }),
         Landed::FAIL_AND_END},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(landing_of(row.arrival), row.landed) << row.what;
    }
}

} // namespace
