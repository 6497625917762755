#include "log.h"

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace
{

std::string label;
std::string prefix;
LogSink sink;

} // namespace

void log_line(LogStream stream, std::string_view text)
{
    std::string line;
    line.reserve(label.size() + prefix.size() + text.size() + 1);
    line += label;
    line += prefix;
    line += text;
    line += '\n';
    if (sink) {
        sink(stream, line);
        return;
    }
    const int fd = stream == LogStream::OUT ? STDOUT_FILENO : STDERR_FILENO;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

void set_log_label(std::string text)
{
    label = std::move(text);
}

void set_log_prefix(std::string text)
{
    prefix = std::move(text);
}

void set_log_sink(LogSink new_sink)
{
    sink = std::move(new_sink);
}
