// The settings read from the environment, in-process: each reader against a
// table of the texts an operator might write.
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace
{

TEST(Settings, PortKeepsTheLowSixteenBitsOfTheNumber)
{
    const struct {
        const char* text;
        std::uint16_t port;
    } cases[] = {
        {"5000", 5000},
        {"  \t+5000", 5000},
        {"5000abc", 5000},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"65535", 65535},
        {"65536", 0},
        {"70536", 5000}, // 65536 + 5000
        {"-1", 65535},
        {"2147483648", 0},              // beyond int: no overflow, still modulo 2^16
        {"18446744073709556616", 5000}, // 2^64 + 5000
        {"99999999999999999999999999999999", 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
    }
}

// Every setting against the texts an operator might write: numbers are digits
// alone within their bounds, switches are "0" or "1", and unset gives the
// default.
TEST(Settings, EachSettingReadsItsTextsByItsRow)
{
    const std::optional<unsigned> refused;
    const struct {
        const char* name;
        const char* text; // null: unset
        std::optional<unsigned> value;
    } cases[] = {
        {"IDLE_TIMEOUT", nullptr, 60},
        {"IDLE_TIMEOUT", "0", 0},
        {"IDLE_TIMEOUT", "1", 1},
        {"IDLE_TIMEOUT", "300", 300},
        {"IDLE_TIMEOUT", "0060", 60},
        {"IDLE_TIMEOUT", "2147483647", 2147483647},
        {"IDLE_TIMEOUT", "2147483648", refused},
        {"IDLE_TIMEOUT", "99999999999999999999999999", refused},
        {"IDLE_TIMEOUT", "", refused},
        {"IDLE_TIMEOUT", "-1", refused},
        {"IDLE_TIMEOUT", "+5", refused},
        {"IDLE_TIMEOUT", " 5", refused},
        {"IDLE_TIMEOUT", "5 ", refused},
        {"IDLE_TIMEOUT", "5s", refused},
        {"IDLE_TIMEOUT", "1e3", refused},
        {"IDLE_TIMEOUT", "0x10", refused},
        {"IDLE_TIMEOUT", "abc", refused},
        {"REQUEST_TIMEOUT", nullptr, 10},
        {"REQUEST_TIMEOUT", "0", 0},
        {"REQUEST_TIMEOUT", "2147483647", 2147483647},
        {"REQUEST_TIMEOUT", "2147483648", refused},
        {"REQUEST_TIMEOUT", "+5", refused},
        {"WORKERS", nullptr, 1},
        {"WORKERS", "1", 1},
        {"WORKERS", "256", 256},
        {"WORKERS", "0", refused},
        {"WORKERS", "257", refused},
        {"WORKERS", "99999999999999999999", refused},
        {"CONNECTIONS", nullptr, 1},
        {"CONNECTIONS", "1", 1},
        {"CONNECTIONS", "65536", 65536},
        {"CONNECTIONS", "0", refused},
        {"CONNECTIONS", "65537", refused},
        {"CONNECTIONS", "1k", refused},
        // The switches read alike: unset and "0" are off, "1" is on.
        {"TRANSFER_LOG", nullptr, 0},
        {"TRANSFER_LOG", "0", 0},
        {"TRANSFER_LOG", "1", 1},
        {"EXTENSIONS", nullptr, 0},
        {"EXTENSIONS", "0", 0},
        {"EXTENSIONS", "1", 1},
    };
    for (const auto& c : cases) {
        const Setting* setting = find_setting(c.name);
        ASSERT_NE(setting, nullptr) << c.name;
        EXPECT_EQ(parse_setting(*setting, c.text), c.value)
            << c.name << '=' << (c.text == nullptr ? "unset" : c.text);
    }
    // Anything else is refused by every switch alike.
    for (const char* name : {"TRANSFER_LOG", "EXTENSIONS"}) {
        for (const char* text : {"", "2", "01", "00", " 1", "1 ", "-0", "on", "off", "yes", "true"}) {
            EXPECT_EQ(parse_setting(*find_setting(name), text), refused) << name << '=' << text;
        }
    }
}

// What a refusal says, by kind: the bounds a number must lie in, the two
// texts a switch takes; the text shown printable.
TEST(Settings, RefusalsSayWhatTheSettingTakes)
{
    const struct {
        const char* name;
        const char* text;
        const char* line;
    } cases[] = {
        {"IDLE_TIMEOUT", "abc",
         "fatal: IDLE_TIMEOUT=\"abc\" is not a number of seconds from 0 to 2147483647"},
        {"REQUEST_TIMEOUT", "5\n",
         "fatal: REQUEST_TIMEOUT=\"5\\x0a\" is not a number of seconds from 0 to 2147483647"},
        {"WORKERS", "0", "fatal: WORKERS=\"0\" is not a number of processes from 1 to 256"},
        {"CONNECTIONS", "", "fatal: CONNECTIONS=\"\" is not a number of connections from 1 to 65536"},
        {"TRANSFER_LOG", "yes", "fatal: TRANSFER_LOG=\"yes\" is not 1 (on), 0 or unset (off)"},
        {"EXTENSIONS", "on", "fatal: EXTENSIONS=\"on\" is not 1 (on), 0 or unset (off)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(*find_setting(c.name), c.text), c.line);
    }
}

// Every row is whole: a default within its bounds, a field it sets, and a
// unit for a number's refusal; no name twice, and none of another variable.
TEST(Settings, EveryRowIsWhole)
{
    for (const Setting& setting : SETTINGS) {
        EXPECT_LE(setting.min, setting.unset) << setting.name;
        EXPECT_LE(setting.unset, setting.max) << setting.name;
        EXPECT_NE(setting.apply, nullptr) << setting.name;
        EXPECT_EQ(find_setting(setting.name), &setting) << setting.name;
        if (setting.kind == SettingKind::NUMBER) {
            EXPECT_NE(std::string(setting.unit), "") << setting.name;
        } else {
            EXPECT_EQ(setting.min, 0U) << setting.name;
            EXPECT_EQ(setting.max, 1U) << setting.name;
        }
    }
    EXPECT_EQ(find_setting("HOST"), nullptr);
    EXPECT_EQ(find_setting("idle_timeout"), nullptr);
}

// Each row sets its own field and no other.
TEST(Settings, EachRowSetsItsOwnField)
{
    const struct {
        const char* name;
        unsigned value;
        Settings expected;
    } cases[] = {
        {"IDLE_TIMEOUT", 7, {.idle_timeout = 7}},
        {"REQUEST_TIMEOUT", 7, {.request_timeout = 7}},
        {"WORKERS", 7, {.workers = 7}},
        {"CONNECTIONS", 7, {.connections = 7}},
        {"TRANSFER_LOG", 1, {.transfer_log = true}},
        {"EXTENSIONS", 1, {.extensions = true}},
    };
    for (const auto& c : cases) {
        Settings settings;
        find_setting(c.name)->apply(settings, c.value);
        EXPECT_EQ(settings.idle_timeout, c.expected.idle_timeout) << c.name;
        EXPECT_EQ(settings.request_timeout, c.expected.request_timeout) << c.name;
        EXPECT_EQ(settings.workers, c.expected.workers) << c.name;
        EXPECT_EQ(settings.connections, c.expected.connections) << c.name;
        EXPECT_EQ(settings.transfer_log, c.expected.transfer_log) << c.name;
        EXPECT_EQ(settings.extensions, c.expected.extensions) << c.name;
        EXPECT_EQ(settings.socket_passed, false) << c.name;
    }
}

} // namespace
