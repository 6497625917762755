// The progress line's formatting: sizes, durations, and a line that fits its
// terminal's width whatever the label.
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace
{

TEST(ClientFormat, SizesAndDurations)
{
    const std::vector<std::pair<std::uint64_t, const char*>> sizes = {
        {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KiB"},        {1536, "1.5 KiB"},
        {1048576, "1.0 MiB"}, {5ULL << 30U, "5.0 GiB"}, {3ULL << 50U, "3.0 PiB"}, {1ULL << 62U, "4096.0 PiB"},
    };
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(fileclient::format_size(bytes), text) << bytes;
    }
    const std::vector<std::pair<std::uint64_t, const char*>> durations = {
        {0, "0:00"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {90061, "25:01:01"},
    };
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(fileclient::format_duration(seconds), text) << seconds;
    }
}

TEST(ClientFormat, ProgressLineFitsItsWidth)
{
    using fileclient::format_progress;
    EXPECT_EQ(format_progress("f", 512, 1024, 1.0, 60),
              "f [#######.......]  50%  512 B / 1.0 KiB  512 B/s  0:01 left");
    EXPECT_EQ(format_progress("f", 1024, 1024, 2.0, 60),
              "f [##############] 100%  1.0 KiB / 1.0 KiB  512 B/s  in 0:02");
    // Nothing received yet: no rate, no estimate. 50 columns leave no room
    // for a bar of at least ten.
    EXPECT_EQ(format_progress("f", 0, 1024, 0.0, 50), "f    0%  0 B / 1.0 KiB  0 B/s  -:-- left");
    // An empty file is complete at once.
    EXPECT_NE(format_progress("empty", 0, 0, 0.0, 80).find("100%"), std::string::npos);
    // Narrow terminals lose the bar, then the end of the line; a long label
    // gives way to the figures.
    const std::string label(300, 'n');
    for (const std::size_t width : {10U, 30U, 50U, 79U, 200U}) {
        const std::string line = format_progress(label, 300, 1000, 1.0, width);
        EXPECT_LE(line.size(), width);
        if (width >= 79) {
            EXPECT_NE(line.find("30%  300 B / 1000 B"), std::string::npos) << line;
        }
    }
    // A label cut to a third of 63 columns keeps whole two-byte characters:
    // ten of them, not ten and a half.
    std::string accents;
    for (int i = 0; i < 40; ++i) {
        accents += "\xc3\xa9";
    }
    EXPECT_EQ(format_progress(accents, 1, 2, 1.0, 63).substr(0, 22), accents.substr(0, 20) + "  ");
}

} // namespace
