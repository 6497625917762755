// The one way the server writes a line: to standard output (the console and
// the transfer primitives' failures) or to standard error (the protocol log),
// each line whole in one write, so that lines of several processes sharing a
// stream, or of several connections of one process, never mix.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

enum class LogStream { OUT, ERR };

// Writes `text` (one line, without its newline) to `stream`, preceded by the
// process's label and the connection prefix, followed by a newline, in one
// write. A write cut short is continued; a stream that fails is given up on
// silently, as there is nowhere left to say so.
void log_line(LogStream stream, std::string_view text);

// Put before every line of this process, e.g. "[1234] " in a worker; empty at
// start.
void set_log_label(std::string label);

// Put after the label before every line written while it is set: the
// connection the line is about (e.g. "127.0.0.1:40000 "), empty for none.
void set_log_prefix(std::string prefix);

// Lines go to `sink` instead of the standard descriptors while it is set
// (tests); an empty function restores the descriptors. The sink is handed the
// whole line, label, prefix and newline included.
using LogSink = std::function<void(LogStream stream, std::string_view line)>;
void set_log_sink(LogSink sink);

// The parts written back to back as a stream writes them (text, numbers).
template <typename... Parts> std::string log_text(const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    return text.str();
}

template <typename... Parts> void log_out(const Parts&... parts)
{
    log_line(LogStream::OUT, log_text(parts...));
}

template <typename... Parts> void log_err(const Parts&... parts)
{
    log_line(LogStream::ERR, log_text(parts...));
}
