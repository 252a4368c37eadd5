#include "common/console.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace tarn;

// Names and tags from the network reach standard output: they can neither
// break a line nor send the terminal an escape sequence.
TEST(Console, ControlCharactersNeverReachTheTerminal) {
    const std::pair<std::string, std::string> cases[] = {
        {"  Update v1.8.0 found", "  Update v1.8.0 found"},
        {"  Loaded B\u00fchne \u2014 \u00c4\u00d6\u00dc \u20ac",
         "  Loaded B\u00fchne \u2014 \u00c4\u00d6\u00dc \u20ac"},
        {"v1.8\r\n  Update installed", "v1.8  Update installed"},
        {"name\x1b]0;title\x07\x1b[2J", "name]0;title[2J"},
        {"tab\there", "tabhere"},
        {"del\x7f", "del"},
        {"c1 \xc2\x9b"
         "31m red \xc2\x85",
         "c1 31m red "},
        {"not c1: \xc2\xa0\xc2\xbf", "not c1: \xc2\xa0\xc2\xbf"},
        {std::string("nul\0byte", 8), "nulbyte"},
    };
    for (const auto& [in, shown] : cases) {
        test::StdoutCapture out;
        console_line(in);
        console_text(in);
        EXPECT_EQ(out.take(), shown + "\n" + shown) << in;
    }
}
