// What the server is started with: the listening endpoint, from HOST and PORT
// or the console, and the settings read from the environment: the variables
// of SETTINGS, one row each, and LISTEN_PID/LISTEN_FDS of a service manager
// that passes the listening socket. Every value is read here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <netinet/in.h>

// The endpoint to listen on, from HOST and PORT or, for a value the environment
// does not supply, from a prompt on standard output answered on standard input.
// A host that is not in dotted IPv4 notation gives 255.255.255.255. Empty when
// standard input ends before a port could be read ("fatal: no port given").
std::optional<sockaddr_storage> ask_endpoint();

// The port a PORT value names: the value read as atoi reads it (leading space,
// an optional sign, decimal digits up to the first non-digit; 0 without
// digits), kept to its low 16 bits. Values of any length are taken modulo 2^16
// rather than overflowing.
std::uint16_t parse_port(const char* text);

// The settings from the environment, all checked before anything is opened.
// read_settings fills every field from SETTINGS; a setting that is not set
// takes its row's default.
struct Settings {
    unsigned idle_timeout = 0;
    unsigned request_timeout = 0;
    unsigned workers = 0;
    unsigned connections = 0;
    bool transfer_log = false;
    bool extensions = false;
    // A service manager passed the listening socket as descriptor
    // PASSED_LISTENER (LISTEN_PID names this process, LISTEN_FDS is 1); it is
    // served and no endpoint is asked for.
    bool socket_passed = false;
};

// How a setting's text is read. NUMBER: decimal digits alone (no sign, blank
// or unit), from `min` to `max`. SWITCH: exactly "0" (off) or "1" (on), read
// as the number 0 or 1.
enum class SettingKind { NUMBER, SWITCH };

// One environment variable the server reads: its name, how its text is read,
// the value it takes when unset, and the field of Settings it sets. `unit`
// names what a NUMBER counts in its refusal ("seconds" gives "a number of
// seconds from 0 to ..."); SWITCH rows leave it empty.
struct Setting {
    const char* name;
    SettingKind kind;
    unsigned min;
    unsigned max;
    unsigned unset;
    const char* unit;
    void (*apply)(Settings& settings, unsigned value);
};

constexpr unsigned MAX_SECONDS = 2147483647;
constexpr unsigned MAX_WORKERS = 256;
constexpr unsigned MAX_CONNECTIONS = 65536;

// Every setting, in the order read_settings checks them:
//   IDLE_TIMEOUT     seconds the server waits for a client to send the next
//                    bytes it needs or take the next bytes it sends (0: no limit)
//   REQUEST_TIMEOUT  seconds a request may take from its first byte to its
//                    last (0: no limit)
//   WORKERS          processes that serve connections
//   CONNECTIONS      connections each process serves at once (1: one after
//                    another)
//   TRANSFER_LOG     a line in the protocol log per request
//   EXTENSIONS       the protocol's extensions (extensions.h): paths,
//                    directory listings and byte ranges
extern const std::span<const Setting> SETTINGS;

// The row of the variable `name`; null for a name that is not a setting.
const Setting* find_setting(const char* name);

// The value `text` gives `setting`: its default when `text` is null (unset),
// empty when the text is refused.
std::optional<unsigned> parse_setting(const Setting& setting, const char* text);

// The line that refuses `text` for `setting`: "fatal: NAME=\"TEXT\" is not "
// and what the setting takes, the text made printable, with no newline.
std::string refusal(const Setting& setting, const char* text);

constexpr int PASSED_LISTENER = 3;

// Reads the settings. Empty after writing a "fatal: " line that names the
// variable at fault. The variables of a passed socket are removed from the
// environment once read, as no other process is meant to take them.
std::optional<Settings> read_settings();
