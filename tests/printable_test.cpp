// How untrusted names and texts are shown, shared by the server's log and the
// client: one table of the bytes that must read back unambiguously.
#include "printable.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(PrintableName, ShowsValidTextAsItIsAndEveryOtherByteAsHex)
{
    const struct {
        std::string_view name;
        std::string_view shown;
    } cases[] = {
        {"", ""},
        {"report.pdf", "report.pdf"},
        {"a b~", "a b~"},
        // Control bytes, DEL and the backslash, so that a real newline and the
        // four characters \x0a cannot be told apart in the log.
        {"a\nb", "a\\x0ab"},
        {"\r\t\x1f\x7f\x01", "\\x0d\\x09\\x1f\\x7f\\x01"},
        {"x\\y", "x\\x5cy"},
        {"\\x0a", "\\x5cx0a"},
        // Valid UTF-8 of two, three and four bytes, the edges of each range included.
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xc2\xa0", "\xc2\xa0"},                 // U+00A0, the first after the C1 controls
        {"\xdf\xbf", "\xdf\xbf"},                 // U+07FF
        {"\xe0\xa0\x80", "\xe0\xa0\x80"},         // U+0800
        {"\xe2\x82\xac", "\xe2\x82\xac"},         // U+20AC
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},         // U+D7FF, before the surrogates
        {"\xee\x80\x80", "\xee\x80\x80"},         // U+E000, after them
        {"\xef\xbf\xbf", "\xef\xbf\xbf"},         // U+FFFF
        {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"}, // U+10000
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, // U+10FFFF
        // The C1 controls U+0080 to U+009F.
        {"\xc2\x80", "\\xc2\\x80"},
        {"a\xc2\x9b"
         "b",
         "a\\xc2\\x9bb"},
        {"\xc2\x9f", "\\xc2\\x9f"},
        // Zero-width characters and bidirectional controls, which let a name
        // pass for another; their neighbours stay as they are.
        {"\xe2\x80\x8a", "\xe2\x80\x8a"}, // U+200A, a thin space
        {"a\xe2\x80\x8b"
         "b",
         "a\\xe2\\x80\\x8bb"},                               // U+200B, zero width space
        {"\xe2\x80\x8f", "\\xe2\\x80\\x8f"},                 // U+200F, right-to-left mark
        {"\xe2\x80\x90", "\xe2\x80\x90"},                    // U+2010, a hyphen
        {"\xe2\x80\xa9", "\xe2\x80\xa9"},                    // U+2029
        {"\xe2\x80\xaa", "\\xe2\\x80\\xaa"},                 // U+202A
        {"x\xe2\x80\xaegpj.exe", "x\\xe2\\x80\\xaegpj.exe"}, // U+202E, right-to-left override
        {"\xe2\x80\xaf", "\xe2\x80\xaf"},                    // U+202F
        {"\xe2\x81\xa5", "\xe2\x81\xa5"},                    // U+2065
        {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},                 // U+2066
        {"\xe2\x81\xa9", "\\xe2\\x81\\xa9"},                 // U+2069
        {"\xe2\x81\xaa", "\xe2\x81\xaa"},                    // U+206A
        // Bytes that are not part of valid UTF-8.
        {"\x80", "\\x80"}, // a continuation byte alone
        {"\xbf\xbfz", "\\xbf\\xbfz"},
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong '/'
        {"\xc1\xbf", "\\xc1\\xbf"},                   // overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},          // overlong '/'
        {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},          // overlong U+07FF
        {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"}, // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // U+D800, a surrogate
        {"\xed\xbf\xbf", "\\xed\\xbf\\xbf"},          // U+DFFF
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // U+110000
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"\xfe\xff", "\\xfe\\xff"},
        {"\xe2\x82", "\\xe2\\x82"},          // cut at the end
        {"\xe2\x82z", "\\xe2\\x82z"},        // cut by an ASCII byte
        {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"}, // a four-byte form cut short
        {"\xc3\xc3\xa9", "\\xc3\xc3\xa9"},   // a lead byte, then a valid sequence
        {"\xe2\x0a", "\\xe2\\x0a"},          // cut by a control byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_name(c.name), c.shown) << printable_name(c.name);
    }
}

} // namespace
