/*
 * Checks how the settings file and the event history are written, read back and recovered.
 * save_config must produce a fixed JSON layout that holds only ASCII. load_config lays file values
 * over DEFAULT_CONFIG and keeps unknown keys. A file that cannot be parsed is renamed to a
 * .damaged- copy, and the defaults are used instead. The history holds at most five entries,
 * newest first, and each ConfigTest runs in its own TempHome, so config_path() and history_path()
 * start out absent.
 */
#include "common/app_config.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "common/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <csignal>

#include <sys/resource.h>

using namespace tarn;
using tarn::test::read_file;
using tarn::test::write_file;

namespace {

// The expected start of every saved file: the default keys in their fixed order with proxy_url
// filled in. It stops before the closing brace, so each case appends either more keys after a
// comma or a newline and the brace.
const char* kDefaultsText =
    "{\n"
    "  \"proxy_url\": \"https://svc.example/prod\",\n"
    "  \"event_id\": \"\",\n"
    "  \"event_name\": \"\",\n"
    "  \"stage_id\": \"\",\n"
    "  \"stage_name\": \"\",\n"
    "  \"confidence_threshold\": 0.55,\n"
    "  \"cooldown_seconds\": 2.0,\n"
    "  \"detection_interval_ms\": 800,\n"
    "  \"program_poll_interval_ms\": 10000";

class ConfigTest : public ::testing::Test {
protected:
    // Declared before dir because members are built in declaration order, and user_dir() needs the
    // temporary home to exist.
    test::TempHome home;
    QString dir = home.user_dir();
};

// Returns bare file names, not paths, of every '<name>.damaged-*' file in dir, so callers join
// them with dir before reading or removing them.
std::vector<QString> damaged_copies(const QString& dir, const QString& name) {
    std::vector<QString> found;
    for (const auto& entry : QDir(dir).entryList({name + ".damaged-*"}, QDir::Files)) found.push_back(entry);
    return found;
}

}  // namespace

TEST_F(ConfigTest, WritesTheExactFileFormat) {
    const std::string defaults = kDefaultsText;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, AppConfig::Value>> sets;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"defaults only", {}, defaults + "\n}"},
        {"learnt keys follow the defaults in the order they were first set",
         {{"lip_threshold", 25.0}, {"camera_max_index", 3}, {"lip_detection", true}},
         defaults + ",\n  \"lip_threshold\": 25.0,\n  \"camera_max_index\": 3,\n  \"lip_detection\": true\n}"},
        {"overwriting a default keeps its place; shortest round-trip floats",
         {{"cooldown_seconds", 0.5}, {"confidence_threshold", 0.1 + 0.2}},
         "{\n  \"proxy_url\": \"https://svc.example/prod\",\n  \"event_id\": \"\",\n"
         "  \"event_name\": \"\",\n  \"stage_id\": \"\",\n  \"stage_name\": \"\",\n"
         "  \"confidence_threshold\": 0.30000000000000004,\n  \"cooldown_seconds\": 0.5,\n"
         "  \"detection_interval_ms\": 800,\n  \"program_poll_interval_ms\": 10000\n}"},
        {"non-ASCII escaped as UTF-16 code units, control characters escaped",
         {{"x_name", "B\u00fchne \xF0\x9F\x8E\xA4 \"A\"\t/"}},
         defaults + ",\n  \"x_name\": \"B\\u00fchne \\ud83c\\udfa4 \\\"A\\\"\\t/\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppConfig config;
        // The expected text assumes this proxy_url, and each case starts from a fresh AppConfig.
        config.set("proxy_url", "https://svc.example/prod");
        for (const auto& [key, value] : c.sets) config.set(key, value);
        ASSERT_TRUE(save_config(config));
        EXPECT_EQ(read_file(config_path()), c.expected);
    }
}

// With no file, loading must not create one. Settings outside the saved defaults, such as
// camera_max_index, still answer through setting() with built-in values.
TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
    const AppConfig config = load_config();
    EXPECT_EQ(config.values(), DEFAULT_CONFIG);
    EXPECT_FALSE(QFileInfo::exists(config_path()));
    EXPECT_EQ(setting(config, settings::camera_max_index), 4);
    EXPECT_FALSE(setting(config, settings::lip_detection));
    EXPECT_DOUBLE_EQ(setting(config, settings::lip_threshold), 25.0);
    EXPECT_EQ(setting(config, settings::program_poll_interval_ms), 10000);
}

TEST_F(ConfigTest, FileValuesWinAndUnknownKeysSurviveAfterTheDefaults) {
    write_file(config_path(),
               R"({"future_key": {"a": [1, 2]}, "stage_id": "s-1", "camera_max_index": 2,
                   "confidence_threshold": 1, "detection_interval_ms": 900.0})");
    AppConfig config = load_config();
    EXPECT_EQ(config.get_string("stage_id"), "s-1");
    EXPECT_EQ(config.get_string("event_id"), "");
    // Integers and floats are accepted alike for numeric keys.
    EXPECT_DOUBLE_EQ(config.get_double("confidence_threshold", 0.55), 1.0);
    EXPECT_EQ(config.get_int("detection_interval_ms", 800), 900);
    EXPECT_EQ(config.get_int("camera_max_index", 4), 2);

    config.set("lip_detection", true);
    ASSERT_TRUE(save_config(config));
    std::vector<std::string> order;
    const AppConfig reloaded = load_config();
    for (const auto& item : reloaded.values().items()) order.push_back(item.key());
    // Default keys come first in their fixed order, although the file listed stage_id after
    // future_key. Keys unknown to the defaults follow in file order, then lip_detection, which was
    // first set after loading.
    const std::vector<std::string> expected = {"proxy_url",
                                               "event_id",
                                               "event_name",
                                               "stage_id",
                                               "stage_name",
                                               "confidence_threshold",
                                               "cooldown_seconds",
                                               "detection_interval_ms",
                                               "program_poll_interval_ms",
                                               "future_key",
                                               "camera_max_index",
                                               "lip_detection"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(reloaded.get("future_key"), AppConfig::Value::parse(R"({"a": [1, 2]})"));
}

TEST_F(ConfigTest, TextReadsBackUnchanged) {
    AppConfig config;
    config.set("event_name", "Größe — Ünïcödé \xF0\x9F\x98\x80");
    config.set("stage_name", "Hauptbühne");
    ASSERT_TRUE(save_config(config));
    const AppConfig loaded = load_config();
    EXPECT_EQ(loaded.values(), config.values());
    // The file itself holds ASCII only.
    for (unsigned char c : read_file(config_path())) EXPECT_LT(c, 0x80);
}

// Every damaged input must leave the defaults in effect, print a notice, remove config.json and
// leave exactly one .damaged- copy holding the original bytes.
TEST_F(ConfigTest, DamagedFilesAreKeptAsideAndStartUpGoesOn) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"truncated", "{\"stage_id\": \"s"},
        {"empty", ""},
        {"an array", "[1, 2]"},
        {"a string", "\"config\""},
        {"invalid UTF-8", "{\"event_name\": \"\xC3\x28\"}"},
        // Read whole, this one overflowed the stack when the record was copied.
        {"nested without bound", "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}"},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        // Copies left by the previous case are removed, so the count of one below belongs to this
        // case.
        for (const auto& old : damaged_copies(dir, "config.json")) QFile::remove(QDir(dir).filePath(old));
        write_file(config_path(), bytes);
        test::StdoutCapture out;
        const AppConfig config = load_config();
        const std::string printed = out.take();
        EXPECT_EQ(config.values(), DEFAULT_CONFIG);
        EXPECT_NE(printed.find("  config.json is damaged"), std::string::npos) << printed;
        EXPECT_FALSE(QFileInfo::exists(config_path()));
        const auto kept = damaged_copies(dir, "config.json");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(QDir(dir).filePath(kept[0])), bytes);
    }
}

TEST(ConfigText, NestingEndsAtTheLimit) {
    // A value may sit inside MAX_JSON_DEPTH objects and arrays, no more.
    const auto nested = [](int arrays) {
        return "{\"a\": " + std::string(arrays, '[') + "1" + std::string(arrays, ']') + "}";
    };
    // nested(n) wraps the 1 in n arrays inside one object, n + 1 containers in all. So
    // MAX_JSON_DEPTH - 1 arrays reach the limit exactly and pass, while one more array is refused.
    EXPECT_TRUE(parse_config_text(nested(MAX_JSON_DEPTH - 1)));
    const auto deeper = parse_config_text(nested(MAX_JSON_DEPTH));
    EXPECT_FALSE(deeper);
    EXPECT_EQ(deeper.error(), "nested deeper than 64 levels");
}

TEST_F(ConfigTest, DamagedFileNeverReplacesAnEarlierCopy) {
    // Copies already kept this second and the next, as after a quick restart.
    const QDateTime now = QDateTime::currentDateTime();
    // Uses the loader's yyyyMMdd-HHmmss stamp for now and one second later, so the new copy's name
    // is taken even if the load crosses into the next second.
    for (const QDateTime& t : {now, now.addSecs(1)}) {
        write_file(config_path() + ".damaged-" + t.toString("yyyyMMdd-HHmmss"), "earlier copy");
    }
    write_file(config_path(), "{\"stage_id\": ");
    test::StdoutCapture out;
    EXPECT_EQ(load_config().values(), DEFAULT_CONFIG);
    const std::string printed = out.take();
    const auto kept = damaged_copies(dir, "config.json");
    ASSERT_EQ(kept.size(), 3u);
    int earlier = 0;
    for (const auto& name : kept) {
        const std::string bytes = read_file(QDir(dir).filePath(name));
        if (bytes == "earlier copy") {
            ++earlier;
        } else {
            EXPECT_EQ(bytes, "{\"stage_id\": ");
            EXPECT_TRUE(name.endsWith("-2")) << name.toStdString();
            EXPECT_NE(printed.find("kept it as " + name.toStdString()), std::string::npos) << printed;
        }
    }
    EXPECT_EQ(earlier, 2);
}

TEST_F(ConfigTest, FailedWriteKeepsTheOldFileWhole) {
    AppConfig config;
    config.set("event_name", "Alte Konferenz");
    ASSERT_TRUE(save_config(config));
    const std::string before = read_file(config_path());

    // Writes beyond 64 bytes fail, as on a full disk.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Without this, passing the size limit raises SIGXFSZ and ends the process. Ignored, the write
    // fails with an error that save_config must return.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    config.set("event_name", "Neue Konferenz mit einem langen Namen");
    const Result<void> saved = save_config(config);
    // The limit and handler are restored before any check, so later writes by the test and the
    // framework are not cut off.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("cannot write " + config_path().toStdString() + ": ", 0), 0u) << saved.error();
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_EQ(load_config().get_string("event_name"), "Alte Konferenz");
    // QDir::Hidden makes a dot-named temporary file count too, so only config.json may be listed.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary file left behind";
}

TEST_F(ConfigTest, FailedSaveSaysSoAndLeavesNoTemporaryFiles) {
    // config.json taken by a folder: the rename cannot replace it, even as root.
    QDir().mkpath(config_path());
    AppConfig config;
    EXPECT_FALSE(save_config(config));
    EXPECT_TRUE(QFileInfo(config_path()).isDir());
    // QDir::Files lists no folders, so zero means no temporary file was left beside the folder.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

// save_config does not create the user folder itself; it succeeds again only after
// ensure_user_dir() recreates it.
TEST_F(ConfigTest, SaveIntoMissingFolderFails) {
    QDir(dir).removeRecursively();
    EXPECT_FALSE(save_config(AppConfig()));
    ASSERT_TRUE(ensure_user_dir());
    EXPECT_TRUE(save_config(AppConfig()));
}

// An empty list is written as [] with no whitespace, while entries are written with two-space
// indents, newest first.
TEST_F(ConfigTest, HistoryFormatAndRules) {
    EXPECT_TRUE(load_history().empty());
    ASSERT_TRUE(save_history({}));
    EXPECT_EQ(read_file(history_path()), "[]");

    ASSERT_TRUE(add_to_history("e1", "Erstes"));
    ASSERT_TRUE(add_to_history("e2", ""));
    EXPECT_EQ(read_file(history_path()),
              "[\n  {\n    \"id\": \"e2\",\n    \"name\": \"\"\n  },\n"
              "  {\n    \"id\": \"e1\",\n    \"name\": \"Erstes\"\n  }\n]");

    // The same event again moves it to the front with its new name, once.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_to_history("e1", "Erstes Ä"));
    std::vector<HistoryEntry> expected = {{"e1", "Erstes Ä"}, {"e2", ""}};
    EXPECT_EQ(load_history(), expected);

    // After e1 and e2, adding e3 to e7 makes seven entries, so the oldest two drop off.
    for (int i = 3; i <= 7; ++i) ASSERT_TRUE(add_to_history("e" + std::to_string(i), "n"));
    expected = {{"e7", "n"}, {"e6", "n"}, {"e5", "n"}, {"e4", "n"}, {"e3", "n"}};
    EXPECT_EQ(load_history(), expected);
    // Six saved entries read back as five.
    ASSERT_TRUE(save_history({{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}, {"f", ""}}));
    EXPECT_EQ(load_history().size(), 5u);
}

// An object where a list belongs counts as damaged, so the history starts empty and the file is
// set aside like config.json.
TEST_F(ConfigTest, DamagedHistoryStartsEmptyAndBadEntriesAreSkipped) {
    write_file(history_path(), "{\"id\": \"x\"}");
    {
        test::StdoutCapture out;
        EXPECT_TRUE(load_history().empty());
        EXPECT_NE(out.take().find("  event_history.json is damaged"), std::string::npos);
    }
    EXPECT_EQ(damaged_copies(dir, "event_history.json").size(), 1u);

    // Entries without a string id are dropped: the one missing an id, the bare 5 and the numeric
    // id 7. A missing name reads as empty.
    write_file(history_path(), R"([{"id": "ok"}, {"name": "no id"}, 5, {"id": 7, "name": "n"}])");
    const std::vector<HistoryEntry> expected = {{"ok", ""}};
    EXPECT_EQ(load_history(), expected);
    ASSERT_TRUE(add_to_history("new", "Neu"));
    EXPECT_EQ(load_history().size(), 2u);
}
