// The window's side of updating: checks after start and every hour, the
// banner, the dialog, and closing while a check runs.
#include "app/tarn_speaker_app.h"
#include "data/event_selection_dialog.h"
#include "support/modal_driver.h"
#include "support/scripted_capture.h"
#include "support/test_support.h"
#include "update/update_dialog.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tarn;
using test::wait_until;

namespace {

// Goes through every plain line of the window's log widget and returns true at the first one that
// contains part, so a test can match an entry without knowing its time or the rest of the line.
bool logged(TarnSpeakerApp& w, const QString& part) {
    for (const auto& line : w.log_widget->plain_lines())
        if (line.contains(part)) return true;
    return false;
}

class UpdateWiringTest : public ::testing::Test {
protected:
    void SetUp() override { home.user_dir(); }

    AppEnvironment env_for(const standin::StandinServer& host, const std::string& os = "Linux") {
        AppEnvironment env;
        env.cameras = cameras.env(System::Linux);
        env.updates = test::env_for(host, temp.path(), os);
        return env;
    }

    test::TempHome home;
    QTemporaryDir temp;
    test::ScriptedDevices cameras;  // none answers
    test::StdoutCapture quiet;
    // The event dialog that opens at start is closed unanswered.
    test::ModalDriver close_event_dialog{[](QDialog* dialog) {
        if (qobject_cast<EventSelectionDialog*>(dialog)) dialog->reject();
    }};
};

}  // namespace

TEST_F(UpdateWiringTest, FirstCheckAfterThreeSecondsThenBannerAndDialog) {
    auto host = test::start_release_host();
    test::serve_release(*host, std::string(50000, 'a'));
    QElapsedTimer since_start;
    since_start.start();
    TarnSpeakerApp w(env_for(*host));
    w.show();
    ASSERT_NE(w.update_timer(), nullptr);
    EXPECT_TRUE(w.update_timer()->isActive());
    // 3600000 ms is one hour; the first check comes much sooner, as the wait below shows.
    EXPECT_EQ(w.update_timer()->interval(), 3600000);

    ASSERT_TRUE(wait_until([&] { return !host->requests().empty(); }));
    // 2850 is 3000 less 5 %, which leaves room for a coarse timer that fires a little early.
    EXPECT_GE(since_start.elapsed(), 2850) << "about 3000 ms after construction (coarse timer)";
    ASSERT_TRUE(wait_until([&] { return w.update_banner->isVisible(); }));
    EXPECT_EQ(w.update_banner->label()->text(), QString::fromUtf8("Update verfügbar: v1.8.0"));
    EXPECT_TRUE(logged(w, "[INFO] Update verfügbar: v1.8.0"));

    // The next check finds a newer record: the closed banner shows again,
    // and the dialog offers the newest.
    QTest::mouseClick(w.update_banner->close_button(), Qt::LeftButton);
    EXPECT_FALSE(w.update_banner->isVisible());
    test::serve_release(*host, std::string(50000, 'b'), "Neuer", false, "1.9.0");
    w.check_for_updates_now();
    ASSERT_TRUE(wait_until([&] { return w.update_banner->isVisible(); }));
    EXPECT_EQ(w.update_banner->label()->text(), QString::fromUtf8("Update verfügbar: v1.9.0"));

    QString title, status;
    bool closed = false;
    // Queued before the click below: that click opens the modal update dialog and blocks in its
    // event loop, where this zero-delay timer runs, finds the dialog as the active modal widget
    // and drives it to the end.
    QTimer::singleShot(0, &w, [&] {
        auto* dialog = qobject_cast<UpdateDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        title = dialog->title_label()->text();
        QTest::mouseClick(dialog->install_button(), Qt::LeftButton);
        // The later button is enabled again only when the install attempt has ended, so the status
        // is read once it has settled.
        wait_until([&] { return dialog->later_button()->isEnabled(); });
        status = dialog->status_label()->text();
        QTest::mouseClick(dialog->later_button(), Qt::LeftButton);
        closed = !dialog->isVisible();
    });
    QTest::mouseClick(w.update_banner->install_button(), Qt::LeftButton);  // returns when the dialog closed
    EXPECT_EQ(title, "Update auf v1.9.0");
    EXPECT_EQ(status, "Installation fehlgeschlagen. Bitte manuell aktualisieren.");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(w.update_banner->isVisible()) << "the banner stays as it was";
    // The host's last request is for the 1.9.0 Debian package, so the dialog fetched the newest
    // release's asset.
    EXPECT_NE(host->requests().back().target.find("tarn-speaker-detection_1.9.0_amd64.deb"), std::string::npos);

    w.close();
    EXPECT_FALSE(w.update_timer()->isActive()) << "closing stops the hourly checks";
}

TEST_F(UpdateWiringTest, NoReleaseIsLoggedAndTheBannerStaysHidden) {
    auto host = test::start_release_host();  // no release: 404
    TarnSpeakerApp w(env_for(*host));
    w.show();
    ASSERT_TRUE(wait_until([&] { return logged(w, "[INFO] Kein Update verfügbar"); }));
    EXPECT_FALSE(w.update_banner->isVisible());
    bool opened = false;
    // If the click opened any modal, this timer would run inside it, note that and close it, so
    // the test cannot hang.
    QTimer::singleShot(0, &w, [&] {
        if (auto* modal = QApplication::activeModalWidget()) {
            opened = true;
            modal->close();
        }
    });
    w.update_banner->install_button()->click();
    EXPECT_FALSE(opened) << "no pending update, no dialog";
}

TEST_F(UpdateWiringTest, CleanUpAndChecksOnlyWithTheComponents) {
    auto host = test::start_release_host();
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok);
        // A folder shaped like one an earlier update leaves; whether it survives shows whether
        // start-up cleanup ran.
        QDir(temp.path()).mkpath("tarn_update_earlier");
        // Windows, because cleanup removes such folders there and leaves them on Linux.
        AppEnvironment env = env_for(*host, "Windows");
        if (!ok) env.modules = {false, "landmark model missing"};
        TarnSpeakerApp w(env);
        // With the components failing, the old folder stays and no update timer exists; with them
        // working, both cleanup and the hourly checks are set up.
        EXPECT_EQ(QDir(temp.path()).exists("tarn_update_earlier"), !ok);
        EXPECT_EQ(w.update_timer() != nullptr, ok);
    }
}

TEST_F(UpdateWiringTest, ClosingWhileACheckRunsDoesNotWaitForTheServer) {
    auto host = test::start_release_host();
    // Holds back the answer to the release query for 60000, far longer than the 30000 the close
    // below must beat.
    host->add_fault({"", "/repos/tarn/test/releases/latest", 0, 60000});
    auto w = std::make_unique<TarnSpeakerApp>(env_for(*host));
    w->show();
    w->check_for_updates_now();
    ASSERT_TRUE(wait_until([&] { return !host->requests().empty(); }));
    w->check_for_updates_now();  // lets go of the running check
    // The second check sends its own request while the first still hangs, so two are open when the
    // window closes.
    ASSERT_TRUE(wait_until([&] { return host->requests().size() == 2; }));
    QElapsedTimer closing;
    closing.start();
    w->close();
    w.reset();
    EXPECT_LT(closing.elapsed(), 30000) << "the checks were cancelled, not waited out";
}
