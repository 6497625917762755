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

namespace
{

constexpr Setting ROWS[] = {
    {"IDLE_TIMEOUT", SettingKind::NUMBER, 0, MAX_SECONDS, 60, "seconds",
     [](Settings& settings, unsigned value) { settings.idle_timeout = value; }},
    {"REQUEST_TIMEOUT", SettingKind::NUMBER, 0, MAX_SECONDS, 10, "seconds",
     [](Settings& settings, unsigned value) { settings.request_timeout = value; }},
    {"WORKERS", SettingKind::NUMBER, 1, MAX_WORKERS, 1, "processes",
     [](Settings& settings, unsigned value) { settings.workers = value; }},
    {"CONNECTIONS", SettingKind::NUMBER, 1, MAX_CONNECTIONS, 1, "connections",
     [](Settings& settings, unsigned value) { settings.connections = value; }},
    {"TRANSFER_LOG", SettingKind::SWITCH, 0, 1, 0, "",
     [](Settings& settings, unsigned value) { settings.transfer_log = value == 1; }},
    {"EXTENSIONS", SettingKind::SWITCH, 0, 1, 0, "",
     [](Settings& settings, unsigned value) { settings.extensions = value == 1; }},
};

} // namespace

const std::span<const Setting> SETTINGS{ROWS};

const Setting* find_setting(const char* name)
{
    for (const Setting& setting : SETTINGS) {
        if (std::string_view(setting.name) == name) {
            return &setting;
        }
    }
    return nullptr;
}

std::optional<unsigned> parse_setting(const Setting& setting, const char* text)
{
    if (text == nullptr) {
        return setting.unset;
    }
    if (setting.kind == SettingKind::SWITCH) {
        // "0" and "1" alone: "01", "on" or "true" are more likely a mistake
        // than a choice.
        const std::string_view value = text;
        if (value == "0" || value == "1") {
            return static_cast<unsigned>(value[0] - '0');
        }
        return std::nullopt;
    }
    const std::optional<unsigned> value = parse_decimal(text, setting.max);
    if (!value || *value < setting.min) {
        return std::nullopt;
    }
    return value;
}

std::string refusal(const Setting& setting, const char* text)
{
    std::string line = "fatal: ";
    line += setting.name;
    line += "=\"";
    line += printable_name(text == nullptr ? "" : text);
    line += "\" is not ";
    if (setting.kind == SettingKind::SWITCH) {
        line += "1 (on), 0 or unset (off)";
        return line;
    }
    line += "a number of ";
    line += setting.unit;
    line += " from ";
    line += std::to_string(setting.min);
    line += " to ";
    line += std::to_string(setting.max);
    return line;
}

std::optional<Settings> read_settings()
{
    Settings settings;
    for (const Setting& setting : SETTINGS) {
        const char* text = std::getenv(setting.name);
        const std::optional<unsigned> value = parse_setting(setting, text);
        if (!value) {
            log_err(refusal(setting, text));
            return std::nullopt;
        }
        setting.apply(settings, *value);
    }
    const std::optional<bool> passed = read_passed_socket();
    if (!passed) {
        return std::nullopt;
    }
    settings.socket_passed = *passed;
    return settings;
}
