// The files of the per-user folder going wrong: the configuration, the event
// history and the descriptor cache damaged in every way a disk, a crash or a
// hand can damage them, writes that cannot be made, and a process killed in
// the middle of saving. Nothing the operator had is lost.
#include "common/paths.h"
#include "save_records.h"
#include "window_fixture.h"

#include "data/event_selection_dialog.h"
#include "support/full_disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <map>
#include <random>
#include <set>

#include <signal.h>

using namespace tarn;
using namespace tarn::test;

namespace {

// One of the files, with what loading it gives and whether a damaged copy is
// kept beside it (a cache is rebuilt from the photos instead).
struct FileKind {
    const char* name;
    std::function<QString()> path;
    std::function<Result<void>()> save_good;  // a valid file
    std::function<bool()> loads_empty;        // loading gives the state without the file
    bool kept_beside;
};

std::vector<FileKind> file_kinds() {
    return {
        {"config.json", [] { return config_path(); }, [] { return save_config(config_record('A')); },
         [] { return load_config().values() == DEFAULT_CONFIG; }, true},
        {"event_history.json", [] { return history_path(); }, [] { return save_history(history_record('A')); },
         [] { return load_history().empty(); }, true},
        {"descriptor cache", [] { return encodings_cache_path(KILL_CACHE_KEY); },
         [] { return save_encodings(KILL_CACHE_KEY, cache_record('A')); },
         [] { return !load_encodings(KILL_CACHE_KEY).has_value(); }, false},
    };
}

std::string head(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(64).toStdString() : std::string();
}

QStringList damaged_copies(const QString& path) {
    const QFileInfo info(path);
    return info.dir().entryList({info.fileName() + ".damaged-*"}, QDir::AllEntries | QDir::Hidden);
}

// Files in the folders of the three, temporary ones included.
QStringList folder_entries() {
    QStringList all;
    for (const QString& dir : {user_dir(), face_cache_dir()}) {
        for (const auto& e : QDir(dir).entryList(QDir::Files | QDir::Hidden)) all << QDir(dir).filePath(e);
    }
    return all;
}

}  // namespace

TEST(FileFaults, DamagedFilesLoadAsAbsentAndAreKeptBeside) {
    struct Damage {
        const char* what;
        std::function<void(const QString&)> apply;
    };
    const std::vector<Damage> damages = {
        {"empty", [](const QString& p) { write_file(p, ""); }},
        {"truncated", [](const QString& p) { write_file(p, read_file(p).substr(0, read_file(p).size() / 2)); }},
        // An array where an object belongs and the other way round; any JSON
        // for the cache.
        {"of the wrong type",
         [](const QString& p) { write_file(p, p.endsWith("event_history.json") ? "{\"id\": \"x\"}" : "[1, 2]"); }},
        // Sparse: nothing is written, but a reader would have to take 64 GiB.
        {"huge", [](const QString& p) { QFile(p).resize(64ll << 30); }},
        // As root no permission keeps a reader out; a folder does.
        {"unreadable",
         [](const QString& p) {
             QFile::remove(p);
             QDir().mkpath(p);
         }},
    };
    for (const auto& kind : file_kinds()) {
        for (const auto& damage : damages) {
            SCOPED_TRACE(std::string(kind.name) + ", " + damage.what);
            TempHome home;
            ASSERT_TRUE(ensure_user_dir());
            {
                StdoutCapture quiet;
                ASSERT_TRUE(kind.save_good());
            }
            const QString path = kind.path();
            damage.apply(path);
            const bool was_folder = QFileInfo(path).isDir();
            const std::string damaged = was_folder ? "" : head(path);
            const qint64 size = QFileInfo(path).size();

            StdoutCapture out;
            EXPECT_TRUE(kind.loads_empty());
            const std::string printed = out.take();
            EXPECT_NE(printed.find("damaged"), std::string::npos) << printed;
            if (kind.kept_beside) {
                const QStringList kept = damaged_copies(path);
                ASSERT_EQ(kept.size(), 1) << printed;
                const QFileInfo copy(QFileInfo(path).dir().filePath(kept[0]));
                EXPECT_EQ(copy.isDir(), was_folder);
                EXPECT_EQ(copy.size(), size) << "kept whole";
                if (!was_folder) { EXPECT_EQ(head(copy.filePath()), damaged); }
                EXPECT_FALSE(QFileInfo::exists(path));
            }
            // The next save makes a good file again (a cache whose place a
            // folder takes is rebuilt at every load instead).
            if (!kind.kept_beside && was_folder) continue;
            StdoutCapture quiet;
            ASSERT_TRUE(kind.save_good());
            EXPECT_FALSE(kind.loads_empty());
        }
    }
}

TEST(FileFaults, WritesThatFailLeaveTheOldRecordWhole) {
    struct Writer {
        const char* name;
        std::function<QString()> path;
        std::function<Result<void>(char)> save;
    };
    const std::vector<Writer> writers = {
        {"config.json", [] { return config_path(); }, [](char v) { return save_config(config_record(v)); }},
        {"event_history.json", [] { return history_path(); }, [](char v) { return save_history(history_record(v)); }},
        {"descriptor cache", [] { return encodings_cache_path(KILL_CACHE_KEY); },
         [](char v) { return save_encodings(KILL_CACHE_KEY, cache_record(v)); }},
    };
    struct Obstacle {
        const char* what;
        std::function<std::unique_ptr<FullDisk>(const QString& path)> apply;
    };
    const std::vector<Obstacle> obstacles = {
        {"a full disk", [](const QString&) { return std::make_unique<FullDisk>(4096); }},
        // As root no permission keeps a writer out: the folder is a file.
        {"a folder that cannot take files",
         [](const QString& path) {
             const QString folder = QFileInfo(path).absolutePath();
             QDir(folder).removeRecursively();
             write_file(folder, "a file where the folder belongs");
             return std::unique_ptr<FullDisk>();
         }},
    };
    for (const auto& writer : writers) {
        for (const auto& obstacle : obstacles) {
            SCOPED_TRACE(std::string(writer.name) + ", " + obstacle.what);
            TempHome home;
            ASSERT_TRUE(ensure_user_dir());
            StdoutCapture quiet;
            ASSERT_TRUE(writer.save('A'));
            const QString path = writer.path();
            const std::string before = read_file(path);
            const QStringList entries = folder_entries();
            bool failed = false;
            {
                auto obstacle_held = obstacle.apply(path);
                failed = !writer.save('B');
            }
            EXPECT_TRUE(failed) << "the caller learns of it";
            if (QFileInfo(QFileInfo(path).absolutePath()).isDir()) {
                EXPECT_EQ(read_file(path), before) << "the old record stays whole";
                EXPECT_EQ(folder_entries(), entries) << "no temporary file left behind";
            }
        }
    }
}

// A child saves in a loop and is killed at random moments: every file is
// always the old or the new whole record, never a part.
TEST(FileFaults, AKillInTheMiddleOfSavingLeavesTheOldOrTheNewRecord) {
    // The bytes each version gives.
    std::map<std::string, std::set<std::string>> wholes;
    {
        TempHome reference;
        ASSERT_TRUE(ensure_user_dir());
        StdoutCapture quiet;
        for (char v : {'A', 'B'}) {
            ASSERT_TRUE(save_config(config_record(v)));
            ASSERT_TRUE(save_history(history_record(v)));
            ASSERT_TRUE(save_encodings(KILL_CACHE_KEY, cache_record(v)));
            wholes["config"].insert(read_file(config_path()));
            wholes["history"].insert(read_file(history_path()));
            wholes["cache"].insert(read_file(encodings_cache_path(KILL_CACHE_KEY)));
        }
    }
    TempHome home;
    const std::map<std::string, QString> files = {
        {"config", config_path()}, {"history", history_path()}, {"cache", encodings_cache_path(KILL_CACHE_KEY)}};
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 60);
    int cut_short = 0;  // kills that left a temporary file: a write was under way
    // Twenty rounds at least, more until a kill fell into a write.
    for (int round = 0; round < 20 || (cut_short == 0 && round < 200); ++round) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        child.setProcessEnvironment(env);
        child.setStandardOutputFile(QProcess::nullDevice());
        child.setReadChannel(QProcess::StandardError);
        const QStringList before = folder_entries();
        child.start(TARN_SAVE_LOOP, {});
        // After its first round of saves every moment may fall into one.
        ASSERT_TRUE(child.waitForReadyRead(30000));
        QTest::qWait(moment(random));
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished());
        cut_short += folder_entries().size() > before.size();
        for (const auto& [kind, path] : files) {
            EXPECT_EQ(wholes[kind].count(read_file(path)), 1u) << kind << " after round " << round;
        }
    }
    StdoutCapture quiet;
    EXPECT_EQ(load_config().get_string("stage_name").substr(0, 7), "Bühne ");
    EXPECT_EQ(load_history().size(), 5u);
    EXPECT_TRUE(load_encodings(KILL_CACHE_KEY));
    EXPECT_GT(cut_short, 0) << "no kill fell into a write";
    RecordProperty("kills_during_a_write", cut_short);
}

// The window when its saves fail: it says so and goes on with the choice
// for this run.
class FileFaultsWindow : public WindowFixture {
protected:
    void SetUp() override {
        data = {{"events", {{"ev-1", {{"Event_Title", "Konferenz"}}}}},
                {"stages", {{"ev-1", {{{"uid", "stage-main"}, {"name", "Hauptbühne"}}}}}},
                {"current_programs", {{"stage-main", nullptr}}}};
        start_server();
    }
};

TEST_F(FileFaultsWindow, AnEventChosenOnAFullDiskHoldsForTheRun) {
    write_config({{"stage_id", ""}, {"event_name", "Alt"}});
    ASSERT_TRUE(save_history({{"ev-0", "Alt"}}));
    const std::string config_before = read_file(config_path());
    const std::string history_before = read_file(history_path());
    std::unique_ptr<FullDisk> full;
    on_dialog = [&](QDialog* d) {
        auto* dialog = qobject_cast<EventSelectionDialog*>(d);
        if (!dialog) return d->reject();
        if (dialog->event_input()->text().isEmpty()) {
            dialog->event_input()->setText("ev-1");
            dialog->load_button()->click();
        } else if (dialog->stage_list()->count() == 1 && dialog->confirm_button()->isEnabled() && !full) {
            full = std::make_unique<FullDisk>(16);
            dialog->confirm_button()->click();
        }
    };
    auto w = open_window();
    ASSERT_TRUE(logged(*w, QString::fromUtf8("[OK] Bühne: Hauptbühne"))) << log_text(*w);
    full.reset();
    EXPECT_GE(index_of(log_lines(*w), "[ERROR] Einstellungen konnten nicht gespeichert werden: "), 0) << log_text(*w);
    EXPECT_EQ(w->header_event->text(), "Konferenz");
    EXPECT_TRUE(logged(*w, QString::fromUtf8("Lade Programm für Bühne Hauptbühne"))) << "the run goes on with it";
    EXPECT_EQ(read_file(config_path()), config_before);
    EXPECT_EQ(read_file(history_path()), history_before);
}

TEST_F(FileFaultsWindow, ACameraLimitThatCannotBeSavedIsReported) {
    Script slow;
    slow.open_delay_ms = 300;  // the folder is in place before discovery ends
    devices.set_script(2, slow);
    write_config();
    auto w = open_window();
    QFile::remove(config_path());
    QDir().mkpath(config_path());  // config.json cannot be replaced now
    ASSERT_TRUE(logged(*w, "Kamera(s) gefunden")) << log_text(*w);
    EXPECT_TRUE(logged(*w, "[ERROR] Einstellungen konnten nicht gespeichert werden: ")) << log_text(*w);
    EXPECT_EQ(w->configuration().get_int("camera_max_index", 0), 4) << "learnt for this run";
}
