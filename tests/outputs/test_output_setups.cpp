// The entries of "outputs" as the operator writes them: what makes a target,
// and the row that says why an entry makes none.
#include "common/app_config.h"
#include "common/settings.h"
#include "outputs_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace tarn;
using namespace tarn::test;

namespace {

// Each case builds a fresh hub from a one-entry list. A valid entry gives an Idle row and no
// warning. A rejected entry still gives exactly one row, in the Failing state, whose last_error is
// the expected text word for word, and that text appears in the single warning. The cases also
// show that the type check comes before the fields the type needs (the "atem" case has no host),
// and that "OBS" is accepted like "osc".
TEST(OutputSetups, EntriesThatMakeNoTargetSayWhy) {
    struct Case {
        json entry;
        const char* error;  // "" when it makes a target
    };
    const Case cases[] = {
        {json{{"type", "osc"}, {"name", "Licht"}, {"host", "10.0.0.5"}, {"port", 9000}}, ""},
        {json{{"type", "OBS"}, {"name", "Stream"}, {"host", "::1"}, {"text_source", "Sprecher"}}, ""},
        {json{{"type", "osc"}, {"name", "Licht"}, {"port", 9000}}, "\"host\" fehlt"},
        {json{{"type", "vmix"}, {"name", "Mixer"}, {"host", " "}, {"input", "1"}}, "\"host\" fehlt"},
        {json{{"type", "osc"}, {"name", "Licht"}, {"host", "10.0.0.5"}}, "\"port\" fehlt"},
        {json{{"type", "casparcg"}, {"name", "CG"}, {"host", "cg"}, {"port", 70000}},
         "\"port\" liegt nicht zwischen 1 und 65535"},
        {json{{"type", "casparcg"}, {"name", "CG"}, {"host", "cg"}, {"channel", "1"}},
         "\"channel\" ist keine ganze Zahl"},
        {json{{"type", "vmix"}, {"name", "Mixer"}, {"host", "mixer"}}, "\"input\" fehlt"},
        {json{{"type", "obs"}, {"name", "Stream"}, {"host", "obs"}}, "\"text_source\" fehlt"},
        {json{{"type", "webhook"}, {"name", "Hook"}, {"url", "ftp://example.org/x"}},
         "\"url\" ist keine http- oder https-Adresse"},
        {json{{"type", "webhook"}, {"name", "Hook"}, {"url", "https://example.org/x"}, {"secret", "a\r\nX-Evil: 1"}},
         "\"secret\" enthält Steuerzeichen"},
        {json{{"type", "webhook"}, {"name", "Hook"}, {"url", "https://example.org/x"}, {"secret_header", "X Bad"}},
         "\"secret_header\" ist kein Kopfzeilenname"},
        {json{{"type", "companion"}, {"name", "Deck"}, {"host", "deck"}, {"uid_variable", "a/b"}},
         "\"uid_variable\" ist kein Variablenname"},
        {json{{"type", "osc"}, {"name", "Licht"}, {"host", "h"}, {"port", 1}, {"address", "tarn"}},
         "\"address\" ist keine OSC-Adresse"},
        {json{{"type", "osc"}, {"name", "Licht"}, {"host", "h"}, {"port", 1}, {"timeout_ms", 5}},
         "\"timeout_ms\" liegt nicht zwischen 100 und 60000"},
        {json{{"type", "atem"}, {"name", "Mischer"}}, "unbekannter Typ \"atem\""},
        {json{{"type", "osc"}, {"host", "h"}, {"port", 1}}, "\"name\" fehlt"},
        {json{{"name", "Licht"}}, "\"type\" fehlt"},
        {json("osc"), "kein Objekt"},
    };
    for (const Case& c : cases) {
        // The cases are alike apart from their JSON, so the dumped entry is what tells a failing
        // case apart.
        SCOPED_TRACE(c.entry.dump());
        HubFixture f;
        f.hub.configure(json::array({c.entry}));
        // This is an ASSERT, not an EXPECT, because row 0 is read on the next line.
        ASSERT_EQ(f.hub.rows().size(), 1u);
        const TargetRow& row = f.hub.rows()[0];
        if (std::string(c.error).empty()) {
            // A valid entry that is wrongly rejected shows its reason through the streamed
            // last_error.
            EXPECT_EQ(row.status.state, TargetState::Idle) << row.status.last_error.toStdString();
            EXPECT_TRUE(f.warnings.isEmpty());
        } else {
            EXPECT_EQ(row.status.state, TargetState::Failing);
            EXPECT_EQ(row.status.last_error.toStdString(), c.error);
            ASSERT_EQ(f.warnings.size(), 1);
            // The test checks for containment rather than equality, so the warning may carry more
            // text around the error.
            EXPECT_TRUE(f.warnings[0].contains(QString::fromStdString(c.error)));
        }
    }
}

// The default config has an empty output list. Configuring with it and then publishing a speaker
// must leave the hub with no row at all.
TEST(OutputSetups, NothingIsSentAnywhereByDefault) {
    const AppConfig defaults;
    EXPECT_TRUE(setting(defaults, settings::outputs).empty());
    HubFixture f;
    f.hub.configure(setting(defaults, settings::outputs));
    f.hub.publish(speaker("spk-anna", "Anna"));
    EXPECT_TRUE(f.hub.rows().empty());
}

// rows_changed counts restarts. Saving the same list twice emits once, and changing one port emits
// again.
TEST(OutputSetups, ASavedListOnlyRestartsTargetsWhenItChanged) {
    HubFixture f;
    const json list = json::array({json{{"type", "osc"}, {"name", "Licht"}, {"host", "127.0.0.1"}, {"port", 9}}});
    int changed = 0;
    QObject::connect(&f.hub, &OutputHub::rows_changed, [&] { ++changed; });
    f.hub.configure(list);
    // An equal list causes no emission, so the counter stays at 1.
    f.hub.configure(list);
    EXPECT_EQ(changed, 1);
    json other = list;
    other[0]["port"] = 10;
    f.hub.configure(other);
    EXPECT_EQ(changed, 2);
    // Port 10 shows up in the row's address. With no "address" in the entry, the OSC path
    // "/tarn/speaker" is added to the host and port.
    EXPECT_EQ(f.hub.rows()[0].address.toStdString(), "udp://127.0.0.1:10/tarn/speaker");
}

}  // namespace
