// fileclient: lists and fetches the files of a fileserver from the command
// line. This file reads the arguments (options.h), runs the command
// (commands.h) and ends with the exit status (usage.h); it also owns the
// signal handlers.
#include "commands.h"
#include "options.h"
#include "usage.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef FILECLIENT_VERSION
#define FILECLIENT_VERSION "unknown"
#endif

using namespace fileclient;

namespace
{

void on_signal(int signal)
{
    interrupted = signal;
}

// No SA_RESTART: a blocking poll, recv or write returns at once, the transfer
// ends through the ordinary failure path, and a partial file is removed.
void install_signal_handlers()
{
    struct sigaction action {
    };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    // Past a file size limit (ulimit -f) a write then fails like on a full
    // disk, instead of the signal ending the run with the partial file left.
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace

int main(int argc, char** argv)
{
    Failure failure = Failure::NONE;
    Options options;
    if (!parse_arguments(argc, argv, options, failure)) {
        return exit_status(failure);
    }
    if (options.command == Command::HELP) {
        std::fputs(USAGE_TEXT, stdout);
        return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_LOCAL;
    }
    if (options.command == Command::VERSION) {
        std::puts("fileclient " FILECLIENT_VERSION);
        return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_LOCAL;
    }
    install_signal_handlers();
    run(options, failure);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        fail(failure, Failure::LOCAL, std::string("writing standard output: ") + std::strerror(errno));
    }
    if (interrupted != 0) {
        // Partial files are gone; end the way the signal would have ended us,
        // so that a calling shell sees it.
        const int signal = interrupted;
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return exit_status(failure);
}