/*
 * Assembles a whole line in memory, then gives it to the sink if one is set, or else to a standard
 * descriptor. The setters replace process-wide state that later calls to log_line read.
 */
#include "log.h"

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace
{

std::string line_label;
std::string line_prefix;
LogSink line_sink;

} // namespace

void log_line(LogStream stream, std::string_view text)
{
    std::string line;
    line.reserve(line_label.size() + line_prefix.size() + text.size() + 1);
    line += line_label;
    line += line_prefix;
    line += text;
    line += '\n';
    if (line_sink) {
        line_sink(stream, line);
        return;
    }
    // A line written never changes what the caller reads from errno next.
    const int saved_errno = errno;
    const int fd = stream == LogStream::OUT ? STDOUT_FILENO : STDERR_FILENO;
    std::size_t done = 0;
    // If write takes 10 of 25 bytes, the next pass sends the other 15 from offset 10. Only EINTR
    // is retried; another error or a zero result drops the rest.
    while (done < line.size()) {
        const ssize_t written = write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    errno = saved_errno;
}

void set_log_label(std::string label)
{
    line_label = std::move(label);
}

void set_log_prefix(std::string prefix)
{
    line_prefix = std::move(prefix);
}

void set_log_sink(LogSink sink)
{
    line_sink = std::move(sink);
}
