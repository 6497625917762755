// The settings read from the environment, in-process: each reader against a
// table of the texts an operator might write.
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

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

TEST(Settings, IdleTimeoutIsAPlainNumberOfSeconds)
{
    const struct {
        const char* text;
        std::optional<unsigned> seconds;
    } cases[] = {
        {nullptr, 60},
        {"0", 0},
        {"1", 1},
        {"300", 300},
        {"0060", 60},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5s", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_idle_timeout(c.text), c.seconds) << (c.text == nullptr ? "unset" : c.text);
    }
}

TEST(Settings, WorkersAndRequestTimeoutAreReadStrictly)
{
    EXPECT_EQ(parse_workers(nullptr), 1U);
    EXPECT_EQ(parse_workers("1"), 1U);
    EXPECT_EQ(parse_workers("256"), 256U);
    EXPECT_EQ(parse_workers("0"), std::nullopt);
    EXPECT_EQ(parse_workers("99999999999999999999"), std::nullopt);
    EXPECT_EQ(parse_connections(nullptr), 1U);
    EXPECT_EQ(parse_connections("1"), 1U);
    EXPECT_EQ(parse_connections("65536"), 65536U);
    EXPECT_EQ(parse_connections("0"), std::nullopt);
    EXPECT_EQ(parse_connections("65537"), std::nullopt);
    EXPECT_EQ(parse_transfer_log(nullptr), false);
    EXPECT_EQ(parse_transfer_log("1"), true);
    EXPECT_EQ(parse_transfer_log("0"), std::nullopt);
    EXPECT_EQ(parse_transfer_log("true"), std::nullopt);
    EXPECT_EQ(parse_extensions(nullptr), false);
    EXPECT_EQ(parse_extensions("0"), false);
    EXPECT_EQ(parse_extensions("1"), true);
    EXPECT_EQ(parse_extensions(""), std::nullopt);
    EXPECT_EQ(parse_extensions("yes"), std::nullopt);
    EXPECT_EQ(parse_extensions("01"), std::nullopt);
    EXPECT_EQ(parse_request_timeout(nullptr), 10U);
    EXPECT_EQ(parse_request_timeout("0"), 0U);
    EXPECT_EQ(parse_request_timeout("2147483647"), 2147483647U);
    EXPECT_EQ(parse_request_timeout("+5"), std::nullopt);
}

} // namespace
