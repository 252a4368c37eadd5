// The stage runners' entries of the settings: which the overview takes, and
// the form that edits one.
#include "overview/runner_edit_dialog.h"
#include "overview/stage_overview.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>

namespace tarn {
namespace {

using nlohmann::ordered_json;

const std::string PIN =
    "5e:88:48:98:da:28:04:71:51:d0:e5:6f:8d:c6:29:27:73:60:3d:0d:6a:ab:bd:d6:2a:11:ef:72:1d:15:42:d8";

// Each entry is first judged on its own by parse_runner_entry, and the summary must agree with
// that judgement. Then all nine entries go into one list, and stage_runners must keep only the
// three that parse, in their list order.
TEST(RunnerEntries, OnlyAnEntryTheOverviewCanReachAsMeantIsTaken) {
    const struct {
        const char* what;
        ordered_json entry;
        bool taken;
    } cases[] = {
        {"http on loopback", {{"address", "http://127.0.0.1:8790/"}}, true},
        {"https with its certificate pinned", {{"address", "https://10.0.0.12:8790"}, {"fingerprint", PIN}}, true},
        {"behind a reverse proxy's path", {{"address", "https://proxy.example.org/saal-2"}}, true},
        {"a pin that does not read", {{"address", "https://10.0.0.12:8790"}, {"fingerprint", "5e:88:48"}}, false},
        {"a pin on plain http", {{"address", "http://10.0.0.12:8790"}, {"fingerprint", PIN}}, false},
        {"another scheme", {{"address", "ftp://10.0.0.12:21"}}, false},
        {"no address", {{"name", "Saal 2"}, {"token", "x"}}, false},
        {"a query the paths would follow", {{"address", "http://10.0.0.12:8790?x=1"}}, false},
        {"not an object", ordered_json("http://10.0.0.12:8790"), false},
    };
    AppConfig config;
    ordered_json list = ordered_json::array();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<RunnerEntry> entry = parse_runner_entry(c.entry);
        // Result converts to bool when it holds an entry. The error is streamed so a wrongly
        // refused entry shows why.
        EXPECT_EQ(static_cast<bool>(entry), c.taken) << entry.error();
        // The summary marks an invalid entry by the "Ungültig: " prefix, and only an invalid one.
        EXPECT_EQ(runner_entry_summary(c.entry).startsWith(QString::fromUtf8("Ungültig: ")), !c.taken);
        list.push_back(c.entry);
    }
    // Valid and invalid entries are saved together, as an operator's config.json may hold them.
    config.set("stage_runners", list);
    const std::vector<RunnerEntry> taken = stage_runners(config);
    // The three taken are loopback http, the pinned https entry and the proxy path, in that order.
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].address.toStdString(), "http://127.0.0.1:8790");
    // The fingerprint is kept as 32 bytes, not as the 95-character text.
    EXPECT_EQ(taken[1].fingerprint.size(), 32);
}

TEST(RunnerEntries, TheFormKeepsWhatItDoesNotShowHidesTheTokenAndRefusesWhatTheOverviewWouldLeaveOut) {
    // "note" has no field in the form, yet entry() must still carry it.
    RunnerEditDialog dialog(ordered_json{
        {"name", "Saal 2"}, {"address", "https://10.0.0.12:8790"}, {"token", "geheim"}, {"note", "rechts"}});
    EXPECT_EQ(dialog.token_edit()->echoMode(), QLineEdit::Password);
    dialog.fingerprint_edit()->setText(QString::fromStdString(PIN).toUpper());
    // The token is kept with its spaces; nothing trims it.
    dialog.token_edit()->setText(" mit Leerzeichen ");
    EXPECT_TRUE(dialog.problem().isEmpty()) << dialog.problem().toStdString();
    EXPECT_EQ(dialog.entry(), (ordered_json{{"name", "Saal 2"},
                                            {"address", "https://10.0.0.12:8790"},
                                            {"token", " mit Leerzeichen "},
                                            {"note", "rechts"},
                                            {"fingerprint", QString::fromStdString(PIN).toUpper().toStdString()}}));
    // The summary never shows the token's text.
    EXPECT_FALSE(runner_entry_summary(dialog.entry()).contains("Leerzeichen"));

    // Switching the address to plain http while a pin is set must make the form refuse the entry.
    dialog.address_edit()->setText("http://10.0.0.12:8790");
    dialog._accept();
    // _accept on a refused entry leaves the dialog Rejected rather than accepting it.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.error_label()->isHidden());
    // The error label shows plain text, so no markup in the message is interpreted.
    EXPECT_EQ(dialog.error_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.error_label()->text(), QString::fromUtf8("Ein Fingerabdruck gilt nur für https."));

    // An emptied field is no key.
    dialog.fingerprint_edit()->clear();
    dialog.name_edit()->clear();
    // An empty name or fingerprint field is no problem; the key is left out of entry() instead.
    EXPECT_TRUE(dialog.problem().isEmpty());
    EXPECT_FALSE(dialog.entry().contains("fingerprint"));
    EXPECT_FALSE(dialog.entry().contains("name"));
}

}  // namespace
}  // namespace tarn
