/*
 * Tests SettingsDialog against a Configuration whose file lives in a temporary home. Four level
 * selectors turn each stored value, even one that is not a number, into exactly one checked level,
 * and saving writes that level's value back as a whole number or a fraction to match. Saving
 * writes the file first, then emits settings_changed once with the changed keys and saved once
 * with the caller's record. Cancel, a request to change the event, and a failed save all leave the
 * record and file as they were. Lists are saved only when edited, and a dialog taller than the
 * screen scrolls with its buttons still in view.
 */
#include "common/paths.h"
#include "settings/settings_dialog.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <optional>

using namespace tarn;
using nlohmann::ordered_json;

namespace {

// Parsing without exceptions returns a discarded value for a missing or broken file, which fails
// the is_object check instead of throwing.
ordered_json saved_file() { return ordered_json::parse(test::read_file(config_path()), nullptr, false); }

int checked_count(const LevelSelector* selector) {
    int n = 0;
    for (const auto* button : selector->buttons()) n += button->isChecked() ? 1 : 0;
    return n;
}

// Members are built in order, so home exists before user_dir() is read for folder.
class SettingsTest : public ::testing::Test {
protected:
    test::TempHome home;
    const QString folder = home.user_dir();
};

}  // namespace

TEST_F(SettingsTest, StoredValuesPreselectALevelAndASaveWritesIt) {
    // Selector index: 0 accuracy, 1 cooldown, 2 polling, 3 mouth movement.
    struct Case {
        const char* what;
        const char* key;
        std::optional<ordered_json> stored;  // nothing: leave the record as it is
        int selector;
        int index;
        ordered_json written;
    } cases[] = {
        {"between two levels, ties to the left", "cooldown_seconds", 1.5, 1, 1, 1.0},
        {"above the highest level", "confidence_threshold", 0.9, 0, 4, 0.75},
        {"below the lowest level", "confidence_threshold", 0.0, 0, 0, 0.35},
        {"exactly a level", "confidence_threshold", 0.65, 0, 3, 0.65},
        {"halfway, stored whole", "program_poll_interval_ms", 7500, 2, 0, 5000},
        {"halfway, stored with a fraction", "program_poll_interval_ms", 7500.0, 2, 0, 5000},
        {"near a level", "program_poll_interval_ms", 45001, 2, 4, 60000},
        {"not a number: text", "program_poll_interval_ms", "abc", 2, 2, 20000},
        {"not a number: numeric text", "cooldown_seconds", "5", 1, 2, 2.0},
        {"not a number: boolean", "confidence_threshold", true, 0, 2, 0.55},
        {"not a number: null", "cooldown_seconds", ordered_json(nullptr), 1, 2, 2.0},
        {"mouth threshold missing", "lip_threshold", std::nullopt, 3, 2, 25.0},
        {"mouth threshold between, ties to the left", "lip_threshold", 30.0, 3, 2, 25.0},
        {"mouth threshold near the most sensitive", "lip_threshold", 12.0, 3, 0, 10.0},
        {"defaults", "confidence_threshold", std::nullopt, 0, 2, 0.55},
        {"defaults", "cooldown_seconds", std::nullopt, 1, 2, 2.0},
        {"defaults", "program_poll_interval_ms", std::nullopt, 2, 1, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.key);
        // Each case starts with no file, so only its own key is in play.
        QFile::remove(config_path());
        Configuration config;
        // With no stored value the key stays absent and the selector shows its default.
        if (c.stored) config.set(c.key, *c.stored);
        SettingsDialog dialog(config);
        const LevelSelector* selector = dialog.selectors()[c.selector];
        EXPECT_EQ(selector->selected(), c.index);
        // Exactly one button is checked, the one at the expected index.
        EXPECT_EQ(checked_count(selector), 1);
        EXPECT_TRUE(selector->buttons()[c.index]->isChecked());

        dialog.save_button()->click();
        const ordered_json file = saved_file();
        ASSERT_TRUE(file.is_object());
        EXPECT_EQ(file.at(c.key), c.written);
        // 7500.0 is saved as the integer 5000 because the written type follows the level, not the
        // stored value.
        EXPECT_EQ(file.at(c.key).is_number_float(), c.written.is_number_float())
            << "a whole number stays whole, a fraction stays one";
        // The record in memory holds the same value as the file.
        EXPECT_EQ(config.get(c.key), c.written);
    }
}

TEST_F(SettingsTest, SaveWritesTheFiveValuesThenSignalsOnceWithTheCallersRecord) {
    Configuration config;
    config.set("custom", "bleibt");
    SettingsDialog dialog(config);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Einstellungen");
    EXPECT_FALSE(dialog.lip_check()->isChecked());
    LevelSelector* accuracy = dialog.selectors()[0];
    accuracy->buttons()[4]->click();
    // A second click on the selected button does not clear it.
    accuracy->buttons()[4]->click();  // the selected one stays selected
    EXPECT_EQ(accuracy->selected(), 4);
    EXPECT_EQ(checked_count(accuracy), 1);
    dialog.selectors()[1]->buttons()[0]->click();
    dialog.selectors()[2]->buttons()[3]->click();
    dialog.selectors()[3]->buttons()[1]->click();
    dialog.lip_check()->click();

    QStringList announced;
    // Collects every key announced, so a double announcement would show in the list.
    QObject::connect(&config, &Configuration::settings_changed, [&](const QStringList& keys) { announced << keys; });
    int signals_seen = 0;
    QObject::connect(&dialog, &SettingsDialog::saved, [&](AppConfig& record) {
        ++signals_seen;
        EXPECT_EQ(&record, &config);
        // When saved fires the file already matches the record, so a receiver may read it.
        EXPECT_EQ(saved_file(), ordered_json::parse(format_json(config.values())))
            << "the file holds the record when the signal comes";
    });
    dialog.save_button()->click();
    EXPECT_EQ(signals_seen, 1);
    // Only the five settings keys are announced, in this order, and custom is not among them.
    EXPECT_EQ(announced, (QStringList{"confidence_threshold", "cooldown_seconds", "program_poll_interval_ms",
                                      "lip_detection", "lip_threshold"}))
        << "the configuration tells whoever follows the settings, once";
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());

    const ordered_json file = saved_file();
    // Worked values: accuracy index 4 is 0.75, cooldown index 0 is 0.5, polling index 3 is 30000,
    // and mouth index 1 is 17.0.
    EXPECT_EQ(file["confidence_threshold"], 0.75);
    EXPECT_EQ(file["cooldown_seconds"], 0.5);
    EXPECT_EQ(file["program_poll_interval_ms"], 30000);
    EXPECT_EQ(file["lip_detection"], true);
    EXPECT_EQ(file["lip_threshold"], 17.0);
    EXPECT_EQ(file["custom"], "bleibt");
    std::vector<std::string> keys;
    for (const auto& item : file.items()) keys.push_back(item.key());
    // The existing custom key keeps its place, and the two mouth-detection keys come after it.
    const std::vector<std::string> tail(keys.end() - 3, keys.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"custom", "lip_detection", "lip_threshold"}));
}

TEST_F(SettingsTest, CancelAndChangeLeaveRecordAndFileUntouched) {
    Configuration config;
    config.set("event_name", "Konferenz <b>A</b>");
    config.set("stage_name", "Hauptbühne");
    const ordered_json before = config.values();
    {
        SettingsDialog dialog(config);
        dialog.show();
        // The markup in the event name is shown as typed, joined to the stage by a middle dot.
        EXPECT_EQ(dialog.event_label()->text(), QString::fromUtf8("Konferenz <b>A</b>  ·  Hauptbühne"));
        EXPECT_EQ(dialog.event_label()->textFormat(), Qt::PlainText);
        dialog.selectors()[0]->buttons()[0]->click();
        // The click on the selector is thrown away, and cancel rejects the dialog.
        dialog.cancel_button()->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    {
        SettingsDialog dialog(config);
        dialog.show();
        dialog.selectors()[1]->buttons()[4]->click();
        dialog.change_button()->click();
        // With no receiver connected, the change-event button leaves the dialog open.
        EXPECT_TRUE(dialog.isVisible()) << "without a receiver the button does nothing";

        int saved = 0;
        int requested = 0;
        QObject::connect(&dialog, &SettingsDialog::saved, [&] { ++saved; });
        // With a receiver, the dialog is accepted and closed before the request is emitted, and
        // nothing is saved.
        QObject::connect(&dialog, &SettingsDialog::change_event_requested, [&] {
            ++requested;
            EXPECT_FALSE(dialog.isVisible()) << "the dialog is closed first";
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        });
        dialog.change_button()->click();
        EXPECT_EQ(requested, 1);
        EXPECT_EQ(saved, 0);
    }
    EXPECT_EQ(config.values(), before);
    // Neither dialog wrote a file or changed the record.
    EXPECT_FALSE(QFileInfo::exists(config_path()));

    Configuration empty;
    SettingsDialog dialog(empty);
    // An empty configuration shows a placeholder for both event and stage.
    EXPECT_EQ(dialog.event_label()->text(), QString::fromUtf8("Kein Event ausgewählt  ·  Keine Bühne"));
}

TEST_F(SettingsTest, AFailedSaveIsShownAndLeavesTheRecordAsItWas) {
    // The per-user folder taken by a file: nothing can be written into it.
    QDir(folder).removeRecursively();
    // A file where the user folder should be, so the config file cannot be written.
    test::write_file(folder, "not a folder");
    Configuration config;
    const ordered_json before = config.values();
    SettingsDialog dialog(config);
    dialog.show();
    int saved = 0;
    QObject::connect(&dialog, &SettingsDialog::saved, [&] { ++saved; });
    int announced = 0;
    QObject::connect(&config, &Configuration::settings_changed, [&] { ++announced; });
    dialog.selectors()[0]->buttons()[4]->click();
    dialog.lip_check()->click();
    EXPECT_FALSE(dialog.error_label()->isVisible());

    {
        // Keeps the failure's console output out of the test log.
        test::StdoutCapture quiet;
        dialog.save_button()->click();
    }
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(announced, 0) << "nothing changed";
    EXPECT_EQ(config.values(), before);
    EXPECT_TRUE(dialog.error_label()->isVisible());
    EXPECT_TRUE(
        dialog.error_label()->text().startsWith("Einstellungen konnten nicht gespeichert werden: cannot write "))
        << dialog.error_label()->text().toStdString();
    // The dialog is at least as tall as its layout needs at its width, so the error line is not
    // clipped.
    EXPECT_GE(dialog.height(), dialog.layout()->totalHeightForWidth(dialog.width())) << "the message has room";

    // Once the folder can be written, the same choice is saved.
    QFile::remove(folder);
    ASSERT_TRUE(ensure_user_dir());
    dialog.save_button()->click();
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(config.get("confidence_threshold"), 0.75);
    EXPECT_EQ(saved_file()["lip_detection"], true);
}

TEST_F(SettingsTest, AListIsSavedOnlyWhenItChangedAndItsLinesNeverShowASecret) {
    struct Case {
        const char* key;
        // A member pointer picks the list accessor, so both lists run through one body.
        EntryList* (SettingsDialog::*list)() const;
        ordered_json entry;
        const char* line;
    };
    const Case cases[] = {
        {"outputs", &SettingsDialog::outputs,
         ordered_json{{"type", "osc"}, {"name", "Licht"}, {"host", "10.0.0.5"}, {"port", 9000}},
         "Licht · OSC · udp://10.0.0.5:9000/tarn/speaker"},
        {"stage_runners", &SettingsDialog::runners,
         ordered_json{{"name", "Saal 2"},
                      {"address", "https://10.0.0.12:8790"},
                      {"token", "geheim"},
                      {"fingerprint", std::string(64, 'a')}},
         "Saal 2 · https://10.0.0.12:8790 · Zertifikat festgelegt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Configuration config;
        QStringList announced;
        QObject::connect(&config, &Configuration::settings_changed,
                         [&](const QStringList& keys) { announced << keys; });
        {
            SettingsDialog dialog(config);
            // Saving untouched lists neither announces nor adds their keys.
            dialog._save();
            EXPECT_FALSE(announced.contains(c.key));
            EXPECT_FALSE(config.contains(c.key));
        }
        {
            SettingsDialog dialog(config);
            EntryList* list = (dialog.*c.list)();
            // The hook stands in for the entry editor, and add() calls it with an empty value.
            list->edit = [&](const AppConfig::Value& current) -> std::optional<AppConfig::Value> {
                EXPECT_TRUE(current.empty());
                return c.entry;
            };
            list->add();
            ASSERT_EQ(list->list()->count(), 1);
            // The runner's line shows name and address and a fixed note for the fingerprint, never
            // the token or fingerprint itself.
            EXPECT_EQ(list->list()->item(0)->text(), QString::fromUtf8(c.line));
            dialog._save();
        }
        EXPECT_TRUE(announced.contains(c.key));
        EXPECT_EQ(saved_file()[c.key], ordered_json::array({c.entry}));
        {
            SettingsDialog dialog(config);
            EntryList* list = (dialog.*c.list)();
            list->list()->setCurrentRow(0);
            list->remove_current();
            dialog._save();
        }
        // Removing the last entry saves an empty array rather than dropping the key.
        EXPECT_EQ(saved_file()[c.key], ordered_json::array());
    }
}

TEST_F(SettingsTest, OnAScreenLowerThanTheSettingsTheyScrollAndSaveStaysInView) {
    // Qt's offscreen screen (800x800) is lower than every setting with both
    // lists filled: a laptop's case.
    Configuration config;
    const ordered_json runner{{"address", "http://127.0.0.1:8790"}};
    // Three runners make the content taller than the screen.
    config.set("stage_runners", ordered_json::array({runner, runner, runner}));
    SettingsDialog dialog(config);
    dialog.show();
    const QRect screen = dialog.screen()->availableGeometry();
    auto* scroll = dialog.findChild<QScrollArea*>("settingsScroll");
    ASSERT_TRUE(scroll);
    // Without content taller than the screen this test would check nothing.
    ASSERT_GT(scroll->widget()->sizeHint().height(), screen.height()) << "the case needs a lower screen";
    EXPECT_LE(dialog.height(), screen.height());
    // Both buttons lie inside the dialog, outside the scrolled area.
    for (const QWidget* button : std::initializer_list<const QWidget*>{dialog.save_button(), dialog.cancel_button()}) {
        const QRect at(button->mapTo(&dialog, QPoint(0, 0)), button->size());
        EXPECT_TRUE(dialog.rect().contains(at)) << "a button below the screen's edge";
    }
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "never sideways";
    // The runner list can be scrolled into view.
    scroll->ensureWidgetVisible(dialog.runners());
    EXPECT_FALSE(dialog.runners()->visibleRegion().isEmpty());
}
