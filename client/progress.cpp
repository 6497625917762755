/*
 * Keeps one status line on standard error current while several threads receive data. Those
 * threads only change atomic counters, through progress_begin_file, progress_add and
 * progress_end_file; the thread started by progress_start reads them at intervals, and
 * format_progress turns them into text without touching any shared state. progress_start comes
 * first, and progress_finish must join the thread before it draws the last state. One lock guards
 * the stop flag, standard_error_lock the terminal and progress_line_open.
 */
#include "progress.h"

#include "interruption.h"
#include "standard_error.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace fileclient
{

namespace
{

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// After this long without a byte the line says that it waits.
constexpr double SHOWN_IDLE = 2.0;
constexpr std::size_t DEFAULT_WIDTH = 80;
// Below this many columns of bar the bar is left out rather than squeezed.
constexpr std::size_t MIN_BAR = 10;

// The terminal's width, less one column so that a full line never wraps.
std::size_t terminal_width()
{
    winsize size{};
    // The width must exceed 1 so that the subtraction leaves at least one column; a failed call or
    // a reported width of 0 takes the default.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        return static_cast<std::size_t>(size.ws_col) - 1;
    }
    return DEFAULT_WIDTH - 1;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point then)
{
    return std::chrono::duration<double>(Clock::now() - then).count();
}

// Draws the current state. The caller holds standard_error_lock.
void draw(const Progress& progress)
{
    std::string label = progress.label;
    if (progress.files_total > 1) {
        label = std::to_string(progress.files_done.load()) + "/" + std::to_string(progress.files_total) +
                " files";
    }
    // `moved` holds bare steady clock ticks, so that it fits an atomic integer; here they become a
    // time point again.
    const Clock::time_point moved{Clock::duration(progress.moved.load())};
    const std::string line =
        format_progress(label, progress.done, progress.total, seconds_since(progress.start), terminal_width(),
                        seconds_since(moved));
    // Carriage return, the line, and "erase to end of line" for what a longer
    // earlier line left behind.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    progress_line_open = true;
}

void draw_now(const Progress& progress)
{
    const std::lock_guard<std::mutex> hold(standard_error_lock);
    draw(progress);
}

void keep_drawing(Progress& progress)
{
    std::unique_lock<std::mutex> hold(progress.lock);
    // wait_for returns the predicate's value: false after a quiet interval, which draws, and true
    // once stopping is set, which ends the loop. Drawing takes standard_error_lock while
    // progress.lock is held, so no code may take the two in the opposite order.
    while (!progress.wake.wait_for(hold, REDRAW_INTERVAL, [&] { return progress.stopping; })) {
        if (progress.begun) {
            draw_now(progress);
        }
    }
}

// Cuts `text` to at most `width` bytes without splitting a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t width)
{
    if (text.size() <= width) {
        return std::string(text);
    }
    std::size_t end = width;
    // text[end] is the first byte left out. While it is a continuation byte the cut lies inside a
    // character: "aé" (61 C3 A9) cut to 2 steps back from A9 to C3 and gives "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return std::string(text.substr(0, end));
}

} // namespace

std::string format_size(std::uint64_t bytes)
{
    static constexpr std::array<const char*, 5> UNITS = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    auto value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < UNITS.size()) {
        value /= 1024.0;
        ++unit;
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f %s", value, UNITS[unit]);
    return text.data();
}

std::string format_duration(std::uint64_t seconds)
{
    std::array<char, 32> text{};
    if (seconds < 3600) {
        std::snprintf(text.data(), text.size(), "%u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    } else {
        std::snprintf(text.data(), text.size(), "%llu:%02u:%02u",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    }
    return text.data();
}

std::string format_progress(std::string_view label, std::uint64_t done, std::uint64_t total, double elapsed,
                            std::size_t width, double idle)
{
    // The counters are read one at a time while others change them, so `done` can briefly exceed
    // `total`; unclamped, the subtraction below would wrap.
    done = std::min(done, total);
    // An empty file is complete as soon as its header arrives.
    const unsigned percent = total == 0 ? 100U : static_cast<unsigned>(done * 100 / total);
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    std::string time = format_size(static_cast<std::uint64_t>(rate)) + "/s  ";
    // Tested before the idle time, so that a finished transfer is not called stalled.
    if (done == total) {
        time += "in " + format_duration(static_cast<std::uint64_t>(elapsed));
    } else if (idle >= SHOWN_IDLE) {
        // Replaces the rate instead of adding to it, unlike the other cases.
        time = "stalled, nothing for " + format_duration(static_cast<std::uint64_t>(idle));
    } else if (rate > 0) {
        time +=
            format_duration(static_cast<std::uint64_t>(static_cast<double>(total - done) / rate)) + " left";
    } else {
        time += "-:-- left";
    }
    std::array<char, 8> percent_text{};
    std::snprintf(percent_text.data(), percent_text.size(), "%3u%%", percent);
    const std::string figures = std::string(percent_text.data()) + "  " + format_size(done) + " / " +
                                format_size(total) + "  " + time;

    // The label gets at most a third of the line when space is short.
    std::string name = cut(label, std::max<std::size_t>(width / 3, 1));
    // "name [bar] figures": four columns of brackets and blanks.
    if (name.size() + 4 + figures.size() + MIN_BAR > width) {
        return cut(name + "  " + figures, width);
    }
    // The test above ensures that this does not wrap. The label may now grow past a third: with
    // width 79 and 30 bytes of figures it gets up to 35, and a 30-byte label leaves a bar of 15.
    name = cut(label, width - 4 - figures.size() - MIN_BAR);
    const std::size_t bar = width - name.size() - 4 - figures.size();
    // Rounded down, so the bar is full only when everything has arrived.
    const auto filled = static_cast<std::size_t>(total == 0 ? bar : done * bar / total);
    return name + " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "] " + figures;
}

void progress_start(Progress& progress, std::string_view label, std::size_t files)
{
    progress.label = label;
    progress.files_total = files;
    progress.start = Clock::now();
    // Idle time counts from the start until the first reply begins.
    progress.moved = progress.start.time_since_epoch().count();
    if (progress.enabled) {
        // The thread keeps a reference: `progress` must stay in place until progress_finish has
        // joined it.
        progress.drawer = thread_without_signals(keep_drawing, std::ref(progress));
    }
}

void progress_begin_file(Progress& progress, std::uint64_t size)
{
    progress.total += size;
    progress.moved = Clock::now().time_since_epoch().count();
    // Set last, so that a drawer that sees it also sees this file's size and a fresh `moved`.
    progress.begun = true;
}

void progress_add(Progress& progress, std::uint64_t bytes)
{
    progress.done += bytes;
    progress.moved = Clock::now().time_since_epoch().count();
}

void progress_end_file(Progress& progress, std::uint64_t size, std::uint64_t received, bool complete)
{
    if (complete) {
        ++progress.files_done;
        return;
    }
    // Both amounts must be what was added for this file, or the unsigned counters wrap. With 120
    // of 150 bytes in, dropping a file of 50 that got 20 leaves 100 of 100.
    progress.total -= size;
    progress.done -= received;
}

void progress_finish(Progress& progress, bool complete)
{
    if (progress.drawer.joinable()) {
        {
            // Without the lock, the flag could be set between the drawer's test and its sleep, and
            // the wake-up would be lost.
            const std::lock_guard<std::mutex> hold(progress.lock);
            progress.stopping = true;
        }
        progress.wake.notify_all();
        // Joined with the lock released, since the drawer needs it to return from its wait.
        progress.drawer.join();
    }
    if (!progress.enabled) {
        return;
    }
    const std::lock_guard<std::mutex> hold(standard_error_lock);
    if (complete && progress.begun) {
        draw(progress);
    }
    // Nothing drawn means no line to end, and so no stray blank line.
    if (progress_line_open) {
        std::fputs("\n", stderr);
        progress_line_open = false;
    }
}

} // namespace fileclient
