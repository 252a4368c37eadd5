#include "common/paths.h"
#include "common/thread_retire.h"
#include "data/event_selection_dialog.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace tarn;
using nlohmann::ordered_json;
using tarn::standin::Fault;

namespace {

// ordered_json keeps members in insertion order, which the name fallback relies on: for ev-odd,
// "_id" is skipped, "zeit" is only digits and "x" has three characters, so "titel2" gives
// "Sommerfest!" before the alphabetically earlier "a_other". ev-b has no stages entry, and
// ev-none-with-a-rather-long-id has no usable member, so its name falls back to the id.
ordered_json dialog_fixture() {
    return {
        {"events",
         {{"ev-a", {{"Event_Title", "Konferenz A"}}},
          {"ev-b", {{"Name", "Nur Name"}}},
          {"ev-c", {{"Event_Title", "Stage-Fehler"}}},
          // No name member; in sorted key order "a_other" would come first.
          {"ev-odd",
           {{"_id", "1700000000000x123456789"},
            {"zeit", "1712345678901"},
            {"x", "abc"},
            {"titel2", "Sommerfest!"},
            {"a_other", "Anderer Text"}}},
          {"ev-none-with-a-rather-long-id", {{"_id", "internal"}, {"ts", "1700000000"}, {"n", 42}}}}},
        {"stages",
         {{"ev-a", {{{"uid", "st-1"}, {"name", "Hauptbühne"}}, {{"uid", "st-2"}, {"name", "Forum <b>B</b>"}}}},
          {"ev-c", {{{"uid", "st-9"}, {"name", "Nie gesehen"}}}}}},
    };
}

// Keeps the request paths in arrival order, so tests can compare the exact sequence of calls, not
// just which calls were made.
std::vector<std::string> targets(const standin::StandinServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
}

// Includes placeholder entries such as "Erst Event laden...", which tests use to tell an untouched
// list from a loaded one.
QStringList items(const QComboBox* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->itemText(i);
    return out;
}

class EventDialogTest : public ::testing::Test {
protected:
    test::TempHome home;
    // Declared after home so it reads the folder of the temporary home, not the real one.
    const QString folder = home.user_dir();  // created at start-up in the product
    std::unique_ptr<standin::StandinServer> server = test::start_standin(dialog_fixture());
    std::shared_ptr<const BubbleClient> client = std::make_shared<BubbleClient>(server->url());

    // Types the id, clicks "Laden" and waits for the answer to be shown.
    static void load(EventSelectionDialog& dialog, const QString& id) {
        // The spy is created before the click so that a load_finished emitted during the click is
        // still counted.
        QSignalSpy finished(&dialog, &EventSelectionDialog::load_finished);
        dialog.event_input()->setText(id);
        dialog.load_button()->click();
        // In a helper an ASSERT only returns from the helper, so the calling test keeps running
        // after a timeout; the id in the message shows which load timed out.
        ASSERT_TRUE(finished.wait(15000)) << id.toStdString();
    }

    // Waits until the stand-in received a request for the path.
    void wait_for_request(const std::string& target) {
        QElapsedTimer t;
        t.start();
        auto seen = [&] {
            const auto all = targets(*server);
            return std::find(all.begin(), all.end(), target) != all.end();
        };
        while (!seen() && t.elapsed() < 15000) QTest::qWait(10);
        ASSERT_TRUE(seen()) << target;
    }

    // Ends every hanging request and delivers whatever answers they posted.
    void release_and_deliver() {
        server->stop();
        ASSERT_TRUE(test::wait_until([] { return retired_threads_running() == 0; }));
        QCoreApplication::processEvents();
    }
};

}  // namespace

// Each case pairs a record with the expected name and whether the fallback prints the record's
// member list; the name members Event_Title, Name and Event name are tried in that order, whatever
// their order in the record.
TEST(EventDialogText, NameFallBacks) {
    const std::string id = "0123456789abcdefghijklmnopqrstuvwxyz";
    struct Case {
        const char* what;
        ordered_json event;
        std::string name;
        bool prints_fields;
    } cases[] = {
        {"only Name", {{"Name", "Nur Name"}}, "Nur Name", false},
        {"Event_Title first", {{"name", "klein"}, {"Event_Title", "Titel"}, {"Name", "Name"}}, "Titel", false},
        {"empty and non-text name members are not set",
         {{"Event_Title", ""}, {"Name", 7}, {"Event name", "Letzter"}},
         "Letzter",
         false},
        {"first usable member in record order",
         {{"_id", "a long internal id"}, {"z", "1712345678901"}, {"y", "abc"}, {"m", "Elf Zeichen"}, {"a", "Früher"}},
         "Elf Zeichen",
         true},
        {"characters are counted, not bytes", {{"k", "Zür"}, {"m", "Fünf"}}, "Fünf", true},
        {"nothing usable", {{"_id", "internal id text"}, {"t", "17000"}, {"n", 5}}, id.substr(0, 24), true},
    };
    // A fresh capture per case keeps one case's "Event fields:" line from counting for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::StdoutCapture out;
        EXPECT_EQ(event_display_name(c.event, id), c.name);
        const std::string printed = out.take();
        EXPECT_EQ(printed.find("Event fields:") != std::string::npos, c.prints_fields) << printed;
    }
}

// A label is two spaces and then the name; a name longer than 42 characters becomes 39 characters
// plus "...", which is 42 again, and an empty name falls back to the id's first 20 characters, so
// "abcdefghijklmnopqrstuvwxy" gives "abcdefghijklmnopqrst".
TEST(EventDialogText, HistoryLabels) {
    const std::string name43(43, 'n');
    const std::string name42(42, 'm');
    EXPECT_EQ(history_label({"id", name43}), "  " + QString(39, 'n') + "...");
    EXPECT_EQ(history_label({"id", name42}), "  " + QString::fromStdString(name42)) << "42 characters stay whole";
    EXPECT_EQ(history_label({"abcdefghijklmnopqrstuvwxy", ""}), "  abcdefghijklmnopqrst");
    EXPECT_EQ(history_label({"id", "Ä" + std::string(42, 'x')}), "  Ä" + QString(38, 'x') + "...")
        << "cut by characters, not bytes";
}

// Checks the dialog's starting state, a full load and its selection, and then a failed second load
// that must leave the first event and its stages in place for confirming.
TEST_F(EventDialogTest, LoadsEventAndStagesAndKeepsThemWhenTheNextIdIsUnknown) {
    test::StdoutCapture quiet;
    EventSelectionDialog dialog(client);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("tarn · Event auswählen"));
    EXPECT_EQ(dialog.load_button()->text(), "Laden");
    EXPECT_FALSE(dialog.stage_list()->isEnabled());
    EXPECT_EQ(items(dialog.stage_list()), QStringList{"Erst Event laden..."});
    EXPECT_FALSE(dialog.confirm_button()->isEnabled());
    EXPECT_TRUE(dialog.history_buttons().isEmpty());

    load(dialog, "  ev-a \t");
    // The event is fetched before its stages, and both paths use the trimmed id "ev-a".
    EXPECT_EQ(targets(*server), (std::vector<std::string>{"/prod/event/ev-a", "/prod/stages/ev-a"}))
        << "the id is loaded without its blanks";
    EXPECT_EQ(dialog.status_label()->text(), QString::fromUtf8("✓  Konferenz A"));
    // Plain text keeps names from the service shown literally; together with "Forum <b>B</b>" this
    // checks that markup in names is never rendered.
    EXPECT_EQ(dialog.status_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(items(dialog.stage_list()), (QStringList{QString::fromUtf8("Hauptbühne"), "Forum <b>B</b>"}));
    EXPECT_TRUE(dialog.stage_list()->isEnabled());
    EXPECT_TRUE(dialog.confirm_button()->isEnabled());
    EXPECT_TRUE(dialog.load_button()->isEnabled());
    EXPECT_EQ(dialog.load_button()->text(), "Event laden");
    // Index 1 is the second stage, so the confirmed stage below must be st-2 with its name kept as
    // raw text.
    dialog.stage_list()->setCurrentIndex(1);

    load(dialog, "ev-missing");
    EXPECT_EQ(dialog.status_label()->text(), "Event nicht gefunden.");
    EXPECT_EQ(dialog.load_button()->text(), "Event laden");
    EXPECT_EQ(dialog.stage_list()->count(), 2) << "the earlier stages stay";
    EXPECT_TRUE(dialog.confirm_button()->isEnabled());

    // Confirming uses the last successful load, ev-a, even though the input now holds ev-missing,
    // and puts that event at the front of the stored history.
    dialog.confirm_button()->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.selected_event_id, "ev-a");
    EXPECT_EQ(dialog.selected_event_name, "Konferenz A");
    EXPECT_EQ(dialog.selected_stage_id, "st-2");
    EXPECT_EQ(dialog.selected_stage_name, "Forum <b>B</b>");
    const auto history = load_history();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front(), (HistoryEntry{"ev-a", "Konferenz A"}));
}

// The stages request for ev-c is made to fail, and ev-b has no stages at all; both cases must
// empty the list that the earlier ev-a load filled.
TEST_F(EventDialogTest, NoStagesOrAFailedStageRequestLeaveNothingToConfirm) {
    server->add_fault({"GET", "/prod/stages/ev-c", 500, 0, std::nullopt, -1});
    test::StdoutCapture quiet;
    struct Case {
        const char* id;
        const char* status;
    } cases[] = {{"ev-b", "✓  Nur Name"}, {"ev-c", "✓  Stage-Fehler"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EventSelectionDialog dialog(client);
        dialog.show();
        load(dialog, "ev-a");
        load(dialog, c.id);
        EXPECT_EQ(dialog.status_label()->text(), QString::fromUtf8(c.status));
        EXPECT_EQ(dialog.selected_event_id, c.id);
        EXPECT_EQ(dialog.stage_list()->count(), 0);
        EXPECT_FALSE(dialog.stage_list()->isEnabled());
        EXPECT_FALSE(dialog.confirm_button()->isEnabled());
        // _confirm is called directly because clicking a disabled button does nothing; the dialog
        // must stay open and write no history.
        dialog._confirm();
        EXPECT_TRUE(dialog.isVisible()) << "nothing to confirm";
        EXPECT_TRUE(load_history().empty());
    }
}

// The "Event fields:" line lists the members in the service's order, which shows that the order
// was not sorted on the way.
TEST_F(EventDialogTest, NameComesFromTheServicesMemberOrder) {
    EventSelectionDialog dialog(client);
    test::StdoutCapture out;
    load(dialog, "ev-odd");
    EXPECT_EQ(dialog.selected_event_name, "Sommerfest!");
    EXPECT_NE(out.take().find(R"(Event fields: ["_id","zeit","x","titel2","a_other"])"), std::string::npos);

    test::StdoutCapture quiet;
    load(dialog, "ev-none-with-a-rather-long-id");
    // With no usable member the name is the id's first 24 characters.
    EXPECT_EQ(dialog.selected_event_name, "ev-none-with-a-rather-lo");
}

TEST_F(EventDialogTest, HistoryButtonsNewestFirstLoadTheirEvent) {
    // The saved order is shown as is, top to bottom, so the first entry is taken as the newest.
    ASSERT_TRUE(save_history({{"ev-b", "Nur Name"}, {"ev-x", "Rock & Roll"}, {"abcdefghijklmnopqrstuvwxy", ""}}));
    EventSelectionDialog dialog(client);
    dialog.show();
    ASSERT_EQ(dialog.history_buttons().size(), 3);
    EXPECT_EQ(dialog.history_buttons()[0]->text(), "  Nur Name");
    // Qt reads a single & in a button text as a mnemonic marker, so the label doubles it to show
    // it literally.
    EXPECT_EQ(dialog.history_buttons()[1]->text(), "  Rock && Roll") << "a name's & is not a mnemonic";
    EXPECT_EQ(dialog.history_buttons()[2]->text(), "  abcdefghijklmnopqrst");

    QSignalSpy finished(&dialog, &EventSelectionDialog::load_finished);
    // Clicking a history entry fills in its id at once and starts the load without a click on the
    // load button.
    dialog.history_buttons()[0]->click();
    EXPECT_EQ(dialog.event_input()->text(), "ev-b");
    ASSERT_TRUE(finished.wait(15000));
    EXPECT_EQ(dialog.selected_event_id, "ev-b");
    EXPECT_EQ(dialog.status_label()->text(), QString::fromUtf8("✓  Nur Name"));
}

// An id of only blanks is trimmed to empty and starts nothing, and a null client gives a message
// instead of a request; in both cases the button stays usable.
TEST_F(EventDialogTest, NothingIsRequestedForAnEmptyIdOrWithoutClient) {
    EventSelectionDialog dialog(client);
    dialog.event_input()->setText("   ");
    dialog.load_button()->click();
    EXPECT_EQ(dialog.load_button()->text(), "Laden");
    EXPECT_TRUE(dialog.status_label()->text().isEmpty());

    EventSelectionDialog offline(nullptr);
    offline.event_input()->setText("ev-a");
    offline.load_button()->click();
    EXPECT_TRUE(offline.status_label()->text().startsWith("Keine Verbindung zum Datendienst"));
    EXPECT_TRUE(offline.load_button()->isEnabled());
    EXPECT_EQ(offline.load_button()->text(), "Laden");
    EXPECT_TRUE(offline.selected_event_id.empty());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(EventDialogTest, CancelDuringAHangingLoadClosesAtOnceAndTheLateAnswerIsDropped) {
    server->add_fault({"GET", "/prod/event/ev-a", 0, 60000, std::nullopt, -1});
    test::StdoutCapture quiet;
    EventSelectionDialog dialog(client);
    dialog.show();
    dialog.event_input()->setText("ev-a");
    dialog.load_button()->click();
    // Waiting until the request reached the service makes sure the cancel happens during a running
    // load, not before it starts.
    wait_for_request("/prod/event/ev-a");
    // The event loop ran while the service hangs, and the dialog still waits.
    EXPECT_EQ(dialog.load_button()->text(), QString::fromUtf8("Lädt..."));
    EXPECT_FALSE(dialog.load_button()->isEnabled());

    dialog.cancel_button()->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    // A second dialog goes away entirely while its load hangs.
    auto* gone = new EventSelectionDialog(client);
    gone->event_input()->setText("ev-a");
    gone->load_button()->click();
    ASSERT_TRUE(test::wait_until([&] { return server->requests().size() >= 2; }))
        << "the second dialog's load reached the service";
    delete gone;

    // The stand-in now answers both (the event exists), or fails them.
    release_and_deliver();
    EXPECT_TRUE(dialog.status_label()->text().isEmpty());
    EXPECT_TRUE(dialog.selected_event_id.empty());
    EXPECT_EQ(items(dialog.stage_list()), QStringList{"Erst Event laden..."});
    // No stages request was made, so a dropped answer did not continue into the second step.
    for (const auto& target : targets(*server)) EXPECT_EQ(target, "/prod/event/ev-a") << "no stage request";
}

// A history click starts a load for ev-b while the ev-a load hangs; only the newer answer may
// change the dialog, even though the older one arrives later.
TEST_F(EventDialogTest, ANewerLoadWinsOverAnOlderSlowerOne) {
    ASSERT_TRUE(save_history({{"ev-b", "Nur Name"}}));
    server->add_fault({"GET", "/prod/event/ev-a", 0, 60000, std::nullopt, -1});
    test::StdoutCapture quiet;
    EventSelectionDialog dialog(client);
    dialog.show();
    QSignalSpy finished(&dialog, &EventSelectionDialog::load_finished);
    dialog.event_input()->setText("ev-a");
    dialog.load_button()->click();
    wait_for_request("/prod/event/ev-a");

    dialog.history_buttons()[0]->click();
    ASSERT_TRUE(finished.wait(15000));
    EXPECT_EQ(dialog.selected_event_id, "ev-b");

    release_and_deliver();
    // A count of 1 shows that the delivered ev-a answer emitted nothing and changed nothing.
    EXPECT_EQ(finished.count(), 1) << "the older answer was dropped";
    EXPECT_EQ(dialog.selected_event_id, "ev-b");
    EXPECT_EQ(dialog.status_label()->text(), QString::fromUtf8("✓  Nur Name"));
    EXPECT_EQ(dialog.load_button()->text(), "Event laden");
    EXPECT_TRUE(dialog.load_button()->isEnabled());
}

// A stage whose id is a number is chosen by its decimal text; one without a
// usable id is refused with a message, never confirmed with an empty id.
TEST_F(EventDialogTest, SessionFaultsStageIdsThatAreNotText) {
    // The three stage ids are a number, null and a fraction; only the whole number is accepted, as
    // the text "4711".
    server->set_record("stages", "ev-n",
                       ordered_json::array({{{"uid", 4711}, {"name", "Zahl"}},
                                            {{"uid", nullptr}, {"name", "Ohne ID"}},
                                            {{"uid", 1.5}, {"name", "Bruch"}}}));
    server->set_record("events", "ev-n", {{"Event_Title", "Zahlen"}});
    struct Case {
        int index;
        bool accepted;
        const char* stage_id;
    };
    for (const Case& c : {Case{0, true, "4711"}, Case{1, false, ""}, Case{2, false, ""}}) {
        SCOPED_TRACE(c.index);
        EventSelectionDialog dialog(client);
        dialog.show();
        load(dialog, "ev-n");
        dialog.stage_list()->setCurrentIndex(c.index);
        dialog.confirm_button()->click();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(dialog.selected_stage_id, c.stage_id);
        if (!c.accepted) {
            EXPECT_TRUE(dialog.isVisible());
            // A refused stage keeps the dialog open and explains itself in the status line.
            EXPECT_TRUE(dialog.status_label()->text().contains("keine ID"))
                << dialog.status_label()->text().toStdString();
        }
    }
}
