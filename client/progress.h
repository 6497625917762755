// The progress bar of a transfer, drawn on standard error when it is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fileclient
{

// The progress bar for one transfer, drawn on standard error when `enabled`.
struct Progress {
    bool enabled = false;
    std::string label;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point drawn{}; // when it was last drawn
    bool visible = false;                          // a line is on screen, not yet ended
};

// The progress line for `done` of `total` bytes after `elapsed` seconds, at
// most `width` columns: the label, the percentage, a bar where it fits, the
// byte counts, the rate and the time left.
std::string format_progress(std::string_view label, std::uint64_t done, std::uint64_t total, double elapsed,
                            std::size_t width);

// A byte count in binary units with one decimal from KiB on: "512 B", "1.5 KiB".
std::string format_size(std::uint64_t bytes);

// A number of seconds as m:ss, or h:mm:ss from an hour on.
std::string format_duration(std::uint64_t seconds);

// Starts, advances and ends the bar; each does nothing unless it is enabled.
// Redrawing is limited to ten times a second. `progress_end` draws the final
// state after a complete transfer and ends the line either way.
void progress_begin(Progress& progress, std::string_view label, std::uint64_t total);
void progress_update(Progress& progress, std::uint64_t done);
void progress_end(Progress& progress, bool complete);

} // namespace fileclient
