// Standard error, which messages and the progress line share and several
// connections may write at once: every write to it goes through here, under
// one lock, and a message always starts on a line of its own. Also how names
// from the command line or the server are shown there.
#pragma once

#include "printable.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace fileclient
{

// The lock every writer takes, and whether a progress line is drawn there
// without its newline yet.
inline std::mutex standard_error_lock;
inline bool progress_line_open = false;

// Writes "fileclient: <text>" on a line of its own on standard error. Untrusted
// bytes in `text` (names and texts from the server) must have gone through
// printable_name or quoted.
inline void say(std::string_view text)
{
    const std::lock_guard<std::mutex> hold(standard_error_lock);
    if (progress_line_open) {
        std::fputc('\n', stderr);
        progress_line_open = false;
    }
    std::fprintf(stderr, "fileclient: %.*s\n", static_cast<int>(text.size()), text.data());
}

// A name from the command line or the server as messages and terminals show
// it: in double quotes when it is shown as it is, else in the $'...' form a
// shell reads back into the same bytes ($'new\x0aline.txt'), so that a name
// copied from the screen fetches the file. An escaped name always holds a
// backslash and a plain one never does, so the two cannot be confused.
inline std::string quoted(std::string_view name)
{
    std::string shown = printable_name(name);
    if (shown == name) {
        return "\"" + shown + "\"";
    }
    std::string text = "$'";
    for (const char c : shown) {
        if (c == '\'') {
            text += '\\';
        }
        text += c;
    }
    return text + "'";
}

} // namespace fileclient
