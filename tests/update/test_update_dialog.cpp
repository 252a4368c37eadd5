#include "queued_spy.h"
#include "test_support.h"
#include "theme.h"
#include "update_dialog.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tarn;

namespace {

bool wait_until(const std::function<bool()>& done, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QTest::qWait(10);
    return done();
}

UpdateInfo found_by_check(const UpdateEnvironment& env) {
    UpdateCheckThread check(env);
    test::QueuedSpy available(&check, &UpdateCheckThread::update_available);
    check.start();
    EXPECT_TRUE(available.wait_for(1));
    return available.count() ? available[0][0].value<UpdateInfo>() : UpdateInfo{};
}

}  // namespace

TEST(UpdateDialogTest, OfferStateAndReleaseNotes) {
    struct Case {
        const char* changelog;
        const char* shown;  // nullptr: no notes box
    };
    const Case cases[] = {
        {"\n  Neu:\n- <b>schneller</b> & besser\n\n", "Neu:\n- <b>schneller</b> & besser"},
        {"", nullptr},
        {" \n\t ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changelog);
        UpdateDialog dialog({"1.8.0", c.changelog, "https://dl.example/x.zip", "x.zip", ""});
        dialog.show();
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Update verfügbar"));
        EXPECT_EQ(dialog.width(), 480);
        EXPECT_EQ(dialog.title_label()->text(), "Update auf v1.8.0");
        EXPECT_EQ(dialog.version_label()->text(), "Aktuelle Version: v1.7.0");
        if (c.shown) {
            ASSERT_NE(dialog.notes_label(), nullptr);
            EXPECT_EQ(dialog.notes_label()->text(), c.shown);
            EXPECT_EQ(dialog.notes_label()->textFormat(), Qt::PlainText) << "release notes are never markup";
            EXPECT_TRUE(dialog.notes_label()->isVisible());
        } else {
            EXPECT_EQ(dialog.notes_label(), nullptr);
        }
        EXPECT_EQ(dialog.install_button()->text(), "Jetzt aktualisieren");
        EXPECT_TRUE(dialog.install_button()->isEnabled());
        EXPECT_EQ(dialog.later_button()->text(), QString::fromUtf8("Später"));
        EXPECT_TRUE(dialog.later_button()->isEnabled());
        EXPECT_FALSE(dialog.progress_bar()->isVisible());
        EXPECT_FALSE(dialog.status_label()->isVisible());
    }
}

TEST(UpdateDialogTest, FromACheckThroughAFailedDownloadAndARetryToAFailedInstallation) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    test::serve_release(*host, std::string(200000, 'p'), "Neu in 1.8.0");
    host->add_fault({"", "/assets/tarn-1.8.0-Windows.zip", 500, 0, std::nullopt, 1});
    const UpdateEnvironment env = test::env_for(*host, temp.path());  // this system cannot install
    const UpdateInfo info = found_by_check(env);
    ASSERT_EQ(info.version, "1.8.0");

    UpdateDialog dialog(info, nullptr, env);
    dialog.show();
    test::StdoutCapture out;
    QTest::mouseClick(dialog.install_button(), Qt::LeftButton);
    // Downloading.
    EXPECT_FALSE(dialog.install_button()->isEnabled());
    EXPECT_FALSE(dialog.later_button()->isEnabled());
    EXPECT_TRUE(dialog.progress_bar()->isVisible());
    EXPECT_EQ(dialog.status_label()->text(), "Lade Update herunter...");
    EXPECT_TRUE(dialog.status_label()->styleSheet().contains(TARN_MUTED));

    // Download failed.
    ASSERT_TRUE(wait_until([&] { return dialog.install_button()->isEnabled(); }));
    EXPECT_EQ(dialog.install_button()->text(), "Erneut versuchen");
    EXPECT_EQ(dialog.status_label()->text(), "Download fehlgeschlagen: HTTP 500");
    EXPECT_TRUE(dialog.status_label()->styleSheet().contains(ERROR));
    EXPECT_TRUE(dialog.later_button()->isEnabled());
    EXPECT_EQ(dialog.later_button()->text(), QString::fromUtf8("Später"));
    EXPECT_TRUE(dialog.progress_bar()->isVisible());

    // The retry downloads and installs; installing fails here.
    QTest::mouseClick(dialog.install_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.status_label()->text(), "Lade Update herunter...");
    ASSERT_TRUE(wait_until([&] { return dialog.later_button()->isEnabled(); }));
    EXPECT_EQ(dialog.status_label()->text(), "Installation fehlgeschlagen. Bitte manuell aktualisieren.");
    EXPECT_TRUE(dialog.status_label()->styleSheet().contains(ERROR));
    EXPECT_EQ(dialog.later_button()->text(), QString::fromUtf8("Schließen"));
    EXPECT_FALSE(dialog.install_button()->isEnabled());
    EXPECT_EQ(dialog.progress_bar()->value(), 100);
    const std::string console = out.take();
    EXPECT_NE(console.find("  Downloaded update: "), std::string::npos) << console;
    EXPECT_NE(console.find("  Auto-update is not supported on Linux"), std::string::npos) << console;

    QTest::mouseClick(dialog.later_button(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST(UpdateDialogTest, AnInstalledUpdateQuitsTheApplicationASecondLater) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    const std::string bytes(300000, 'q');
    test::serve_release(*host, bytes);
    const UpdateEnvironment env = test::env_for(*host, temp.path());
    std::string installed;
    QElapsedTimer since_installed;
    UpdateDialog* shown = nullptr;
    UpdateDialog dialog(found_by_check(env), nullptr, env, [&](const std::string& path) {
        EXPECT_EQ(shown->status_label()->text(), "Installiere Update...");
        shown->reject();
        EXPECT_TRUE(shown->isVisible()) << "the installation cannot be closed away";
        installed = test::read_file(QString::fromStdString(path));
        since_installed.start();
        return true;
    });
    shown = &dialog;
    dialog.show();
    test::StdoutCapture quiet;
    QTimer::singleShot(0, &dialog, [&] { QTest::mouseClick(dialog.install_button(), Qt::LeftButton); });
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(2); });
    EXPECT_EQ(qApp->exec(), 0) << "the application was asked to quit";
    EXPECT_EQ(installed, bytes);
    EXPECT_GE(since_installed.elapsed(), 900) << "a second after the installation (coarse timer)";
    EXPECT_EQ(dialog.status_label()->text(), QString::fromUtf8("Update installiert \u2014 App startet neu..."));
    EXPECT_FALSE(dialog.install_button()->isEnabled());
    EXPECT_FALSE(dialog.later_button()->isEnabled());
}

TEST(UpdateDialogTest, ClosingDuringADownloadCancelsItAndTheNextOneRuns) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    test::serve_release(*host, std::string(100000, 'r'));
    host->add_asset("slow.zip", test::asset_of("slow"));
    host->add_fault({"", "/assets/slow.zip", 0, 30000});
    const UpdateEnvironment env = test::env_for(*host, temp.path());
    test::StdoutCapture quiet;
    {
        UpdateDialog stalled({"1.8.0", "", host->origin() + "/assets/slow.zip", "slow.zip", ""}, nullptr, env);
        stalled.show();
        QTest::mouseClick(stalled.install_button(), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return !host->requests().empty(); }));
        QTest::keyClick(&stalled, Qt::Key_Escape);
        EXPECT_FALSE(stalled.isVisible());
        EXPECT_EQ(stalled.result(), QDialog::Rejected);
        EXPECT_EQ(stalled.download_thread(), nullptr) << "the dialog let go of its download";
    }
    // The next dialog's download waits for the cancelled one to end, then runs.
    UpdateDialog next(found_by_check(env), nullptr, env);
    next.show();
    QTest::mouseClick(next.install_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return next.later_button()->isEnabled(); }));
    EXPECT_EQ(next.status_label()->text(), "Installation fehlgeschlagen. Bitte manuell aktualisieren.");
}
