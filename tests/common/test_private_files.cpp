// The per-user folder holds the api key and biometric descriptors: the
// folders and every file in them are the user's alone, from the first start
// on, and those of an earlier version are tightened at start.
#include "common/app_config.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <functional>

#include <sys/stat.h>

using namespace tarn;

namespace {

unsigned mode_of(const QString& path) {
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void set_mode(const QString& path, unsigned mode) { chmod(QFile::encodeName(path).constData(), mode); }

// What a start that found everything at the modes of a plain umask would see.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
    ~UmaskGuard() { umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(PrivateFiles, TheFoldersAndFilesAreTheUsersAlone) {
    const UmaskGuard open_umask(0);
    test::TempHome home;
    const QDir dir(QDir(home.path()).filePath(".tarn"));
    const QString outside = QDir(home.path()).filePath("elsewhere.txt");
    struct Case {
        const char* what;
        std::function<void()> before;  // the folder as an earlier version left it
    };
    const Case cases[] = {
        {"first start", [] {}},
        {"an earlier version's files",
         [&] {
             QDir().mkpath(dir.filePath("face_cache"));
             set_mode(dir.path(), 0755);
             set_mode(dir.filePath("face_cache"), 0777);
             for (const char* name : {"config.json", "event_history.json", "config.json.damaged-20250101-120000",
                                      "face_cache/event_prog-1.cache"}) {
                 test::write_file(dir.filePath(name), "{}");
                 set_mode(dir.filePath(name), 0666);
             }
             // A link leads elsewhere: what it leads to is left alone.
             QFile::link(outside, dir.filePath("link"));
         }},
    };
    auto files_are_private = [&] {
        for (const QString& folder : {dir.path(), dir.filePath("face_cache")}) {
            for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
                if (name == "link") continue;
                EXPECT_EQ(mode_of(QDir(folder).filePath(name)), 0600u) << name.toStdString();
            }
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(dir.path()).removeRecursively();
        test::write_file(outside, "not ours");
        set_mode(outside, 0644);
        c.before();

        ASSERT_TRUE(ensure_user_dir());
        EXPECT_EQ(mode_of(dir.path()), 0700u);
        EXPECT_EQ(mode_of(dir.filePath("face_cache")), 0700u);
        files_are_private();

        // What a run writes: configuration, history and a cache file.
        test::StdoutCapture quiet;
        ASSERT_TRUE(save_config(load_config()));
        ASSERT_TRUE(save_history({{"ev-1", "Konferenz"}}));
        ASSERT_TRUE(write_file_atomically(QDir(face_cache_dir()).filePath("event_prog-2.cache"), "descriptors"));
        for (const char* name : {"config.json", "event_history.json", "face_cache/event_prog-2.cache"}) {
            EXPECT_EQ(mode_of(dir.filePath(name)), 0600u) << name;
        }
        // A configuration edited by hand and damaged is kept aside with its
        // mode; the next start tightens it.
        test::write_file(config_path(), "{ damaged");
        load_config();
        ASSERT_TRUE(ensure_user_dir());
        EXPECT_GE(dir.entryList({"config.json.damaged-*"}, QDir::Files).size(), 1);
        files_are_private();
        EXPECT_EQ(mode_of(outside), 0644u) << "nothing outside the folder is touched";
    }
}
