// The progress line of a get, drawn on standard error when it is a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace fileclient
{

// The progress line of a get, drawn on standard error when `enabled` (it is a
// terminal): for one file its name, for several "k/N files", and the bytes of
// the whole job, however many connections carry it. A thread of its own redraws
// it ten times a second, so that it shows a transfer that waits as waiting
// rather than freezing on its last figures. The counters are shared by the
// connections' threads.
struct Progress {
    bool enabled = false;
    std::string label;           // for a single file, its name as shown
    std::size_t files_total = 0; // more than 1: the label counts files
    std::atomic<std::size_t> files_done{0};
    std::atomic<std::uint64_t> total{0}; // bytes announced by the replies begun so far
    std::atomic<std::uint64_t> done{0};  // bytes received of those
    std::atomic<bool> begun{false};      // a reply has begun: the line is drawn from then on
    std::atomic<std::int64_t> moved{0};  // when a byte last arrived, steady clock ticks
    std::chrono::steady_clock::time_point start{};
    // The drawing thread and how it is told to stop.
    std::thread drawer;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
};

// The progress line for `done` of `total` bytes after `elapsed` seconds, at
// most `width` columns: the label, the percentage, a bar where it fits, the
// byte counts, the rate and the time left, or, once nothing has arrived for a
// few seconds (`idle`), how long the transfer has been waiting.
std::string format_progress(std::string_view label, std::uint64_t done, std::uint64_t total, double elapsed,
                            std::size_t width, double idle = 0.0);

// A byte count in binary units with one decimal from KiB on: "512 B", "1.5 KiB".
std::string format_size(std::uint64_t bytes);

// A number of seconds as m:ss, or h:mm:ss from an hour on.
std::string format_duration(std::uint64_t seconds);

// Starts the line for `files` files (the label is used for one) and its
// drawing thread when enabled.
void progress_start(Progress& progress, std::string_view label, std::size_t files);

// A reply of `size` bytes has begun; `bytes` of it have arrived; it is over
// (`complete` or not: a failed file's bytes leave the figures).
void progress_begin_file(Progress& progress, std::uint64_t size);
void progress_add(Progress& progress, std::uint64_t bytes);
void progress_end_file(Progress& progress, std::uint64_t size, std::uint64_t received, bool complete);

// Stops the drawing, draws the final state when everything arrived, and ends
// the line.
void progress_finish(Progress& progress, bool complete);

} // namespace fileclient
