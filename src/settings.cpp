#include "settings.h"

#include "address.h"
#include "log.h"
#include "printable.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <unistd.h>

namespace
{

void prompt(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// A decimal number of at most `max` written with digits alone; empty for
// anything else.
std::optional<unsigned> parse_decimal(const char* text, unsigned max)
{
    if (*text == '\0') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        value = value * 10U + static_cast<std::uint64_t>(*p - '0');
        // Checked at every digit, so the value never grows past 10 times the limit.
        if (value > max) {
            return std::nullopt;
        }
    }
    return static_cast<unsigned>(value);
}

void refuse(const char* name, const char* text, const char* expected)
{
    log_err("fatal: ", name, "=\"", printable_name(text), "\" is not ", expected);
}

// Whether a service manager passed this process its listening socket: true when
// LISTEN_PID names this process and LISTEN_FDS is 1. Variables meant for
// another process (a LISTEN_PID of another) are left alone, as if unset.
// Empty after a "fatal: " line when they name this process with another count.
std::optional<bool> read_passed_socket()
{
    const char* pid_text = std::getenv("LISTEN_PID");
    if (pid_text == nullptr) {
        return false;
    }
    const std::optional<unsigned> pid = parse_decimal(pid_text, 4194304);
    if (!pid || static_cast<pid_t>(*pid) != getpid()) {
        return false;
    }
    const char* fds_text = std::getenv("LISTEN_FDS");
    const std::string fds = fds_text == nullptr ? "" : fds_text;
    if (fds != "1") {
        refuse("LISTEN_FDS", fds.c_str(), "1 (one listening socket is served)");
        return std::nullopt;
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return true;
}

} // namespace

std::uint16_t parse_port(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    // Unsigned arithmetic wraps, and the low 16 bits of the result do not depend
    // on the digits that fall off the top.
    unsigned value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10U + static_cast<unsigned>(*p - '0');
    }
    if (negative) {
        value = 0U - value;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<sockaddr_storage> ask_endpoint()
{
    std::string host;
    if (const char* env = std::getenv("HOST")) {
        host = env;
    } else {
        prompt("\thost: ");
        std::cin >> host;
    }
    std::uint16_t port = 0;
    if (const char* env = std::getenv("PORT")) {
        port = parse_port(env);
    } else {
        prompt("\tport: ");
        // A text that is not a number gives 0 and a number above 65535 gives
        // 65535, by the rules of formatted input. With input at its end there is
        // no port at all, and listening on one the system picks would leave the
        // server where no client can know to look.
        std::cin >> port;
        if (std::cin.eof() && std::cin.fail() && port == 0) {
            log_err("fatal: no port given");
            return std::nullopt;
        }
    }
    return listening_address(host, port);
}

std::optional<unsigned> parse_idle_timeout(const char* text)
{
    if (text == nullptr) {
        return DEFAULT_IDLE_TIMEOUT;
    }
    return parse_decimal(text, MAX_IDLE_TIMEOUT);
}

std::optional<unsigned> parse_request_timeout(const char* text)
{
    if (text == nullptr) {
        return DEFAULT_REQUEST_TIMEOUT;
    }
    return parse_decimal(text, MAX_IDLE_TIMEOUT);
}

std::optional<unsigned> parse_workers(const char* text)
{
    if (text == nullptr) {
        return 1;
    }
    const std::optional<unsigned> count = parse_decimal(text, MAX_WORKERS);
    if (count == 0U) {
        return std::nullopt;
    }
    return count;
}

std::optional<unsigned> parse_connections(const char* text)
{
    if (text == nullptr) {
        return 1;
    }
    const std::optional<unsigned> count = parse_decimal(text, MAX_CONNECTIONS);
    if (count == 0U) {
        return std::nullopt;
    }
    return count;
}

std::optional<bool> parse_transfer_log(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    if (std::string_view(text) == "1") {
        return true;
    }
    return std::nullopt;
}

std::optional<bool> parse_extensions(const char* text)
{
    if (text == nullptr || std::string_view(text) == "0") {
        return false;
    }
    if (std::string_view(text) == "1") {
        return true;
    }
    return std::nullopt;
}

namespace
{

// Reads the number in the variable `name` with `parse` into `value`. False
// after the "fatal: " line that says the value is not `expected`.
bool read_number(const char* name, std::optional<unsigned> (*parse)(const char*), const std::string& expected,
                 unsigned& value)
{
    const char* text = std::getenv(name);
    const std::optional<unsigned> parsed = parse(text);
    if (!parsed) {
        refuse(name, text, expected.c_str());
        return false;
    }
    value = *parsed;
    return true;
}

} // namespace

std::optional<Settings> read_settings()
{
    Settings settings;
    const std::string seconds = "a number of seconds from 0 to " + std::to_string(MAX_IDLE_TIMEOUT);
    const std::string processes = "a number of processes from 1 to " + std::to_string(MAX_WORKERS);
    if (!read_number("IDLE_TIMEOUT", parse_idle_timeout, seconds, settings.idle_timeout) ||
        !read_number("REQUEST_TIMEOUT", parse_request_timeout, seconds, settings.request_timeout) ||
        !read_number("WORKERS", parse_workers, processes, settings.workers) ||
        !read_number("CONNECTIONS", parse_connections,
                     "a number of connections from 1 to " + std::to_string(MAX_CONNECTIONS),
                     settings.connections)) {
        return std::nullopt;
    }
    const char* transfer_log = std::getenv("TRANSFER_LOG");
    const std::optional<bool> log_transfers = parse_transfer_log(transfer_log);
    if (!log_transfers) {
        refuse("TRANSFER_LOG", transfer_log, "1 (on) or unset (off)");
        return std::nullopt;
    }
    settings.transfer_log = *log_transfers;
    const char* extensions_text = std::getenv("EXTENSIONS");
    const std::optional<bool> extensions = parse_extensions(extensions_text);
    if (!extensions) {
        refuse("EXTENSIONS", extensions_text, "1 (on), 0 or unset (off)");
        return std::nullopt;
    }
    settings.extensions = *extensions;
    const std::optional<bool> passed = read_passed_socket();
    if (!passed) {
        return std::nullopt;
    }
    settings.socket_passed = *passed;
    return settings;
}
