/*
 * Drives UpdateDialog against a local release host: a check yields an UpdateInfo, and a click
 * downloads the chosen asset, verifies it against the release's signed SHA-256 sums, then hands
 * its path to an installer or shows why not. The tests follow each phase (offer, downloading,
 * failed, installing, installed) through the dialog's labels, buttons, progress bar and status
 * colour. Background work finishes while wait_until pumps the event loop. Each test starts its own
 * host and temporary directory, and StdoutCapture collects or silences what the dialog prints.
 */
#include "support/test_support.h"
#include "ui/theme.h"
#include "update/release_signature.h"
#include "update/update_dialog.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tarn;

namespace {

// Polls done every 10 ms while QTest::qWait runs the event loop, so signals queued from worker
// threads get delivered. It stops after ms (15 s by default) and returns done()'s last value for
// the caller to assert on.
bool wait_until(const std::function<bool()>& done, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QTest::qWait(10);
    return done();
}

// Reads the WindowText role of the label's palette, which is where the tests expect the dialog's
// muted or ERROR colour.
QColor text_colour(const QWidget* label) { return label->palette().color(QPalette::WindowText); }

// Runs the real update check. A miss is recorded as a failure, but a default UpdateInfo is
// returned so the test can go on.
UpdateInfo found_by_check(const UpdateEnvironment& env) {
    const std::optional<UpdateInfo> found = check_for_update(env);
    EXPECT_TRUE(found);
    return found.value_or(UpdateInfo{});
}

}  // namespace

// The changelog is trimmed of surrounding blank lines and spaces. An empty or whitespace-only
// changelog leaves notes_label() null instead of showing an empty box.
TEST(UpdateDialogTest, OfferStateAndReleaseNotes) {
    struct Case {
        const char* changelog;
        const char* shown;  // nullptr: no notes box
    };
    // The first case keeps tags and '&' verbatim, and shows them as plain text.
    const Case cases[] = {
        {"\n  Neu:\n- <b>schneller</b> & besser\n\n", "Neu:\n- <b>schneller</b> & besser"},
        {"", nullptr},
        {" \n\t ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changelog);
        // The UpdateInfo is built directly and no button is clicked, so only the offer state is
        // checked.
        UpdateDialog dialog({"1.8.0", c.changelog, "https://dl.example/x.zip", "x.zip",
                             "sha256:" + std::string(64, 'a'), "https://dl.example/SHA256SUMS",
                             "https://dl.example/SHA256SUMS.sig"});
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
        // Progress bar and status line stay hidden until installation is asked for.
        EXPECT_FALSE(dialog.progress_bar()->isVisible());
        EXPECT_FALSE(dialog.status_label()->isVisible());
    }
}

// The host fails the first package request. The retry succeeds, and the default installer then
// fails because this system cannot install.
TEST(UpdateDialogTest, FromACheckThroughAFailedDownloadAndARetryToAFailedInstallation) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    test::serve_release(*host, std::string(200000, 'p'), "Neu in 1.8.0");
    // Answers the package request with HTTP 500. The retry below gets the package, so the fault
    // does not repeat there.
    host->add_fault({"", std::string("/assets/") + test::DEB_ASSET, 500, 0, std::nullopt, 1});
    const UpdateEnvironment env = test::env_for(*host, temp.path());  // this system cannot install
    const UpdateInfo info = found_by_check(env);
    ASSERT_EQ(info.version, "1.8.0");

    // No installer is passed, so the dialog uses its own, which fails here.
    UpdateDialog dialog(info, nullptr, env);
    dialog.show();
    // Collects stdout so the download and install messages can be checked at the end.
    test::StdoutCapture out;
    QTest::mouseClick(dialog.install_button(), Qt::LeftButton);
    // Downloading.
    EXPECT_FALSE(dialog.install_button()->isEnabled());
    EXPECT_FALSE(dialog.later_button()->isEnabled());
    EXPECT_TRUE(dialog.progress_bar()->isVisible());
    EXPECT_EQ(dialog.status_label()->text(), "Lade Update herunter...");
    EXPECT_EQ(text_colour(dialog.status_label()), QColor(TARN_MUTED));

    // Download failed.
    ASSERT_TRUE(wait_until([&] { return dialog.install_button()->isEnabled(); }));
    EXPECT_EQ(dialog.install_button()->text(), "Erneut versuchen");
    EXPECT_EQ(dialog.status_label()->text(), "Download fehlgeschlagen: HTTP 500");
    EXPECT_EQ(text_colour(dialog.status_label()), QColor(ERROR));
    EXPECT_TRUE(dialog.later_button()->isEnabled());
    EXPECT_EQ(dialog.later_button()->text(), QString::fromUtf8("Später"));
    // The bar stays visible after the failure.
    EXPECT_TRUE(dialog.progress_bar()->isVisible());

    // The retry downloads and installs; installing fails here.
    QTest::mouseClick(dialog.install_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.status_label()->text(), "Lade Update herunter...");
    // Later is enabled again only when the whole attempt ends, here after the failed installation.
    ASSERT_TRUE(wait_until([&] { return dialog.later_button()->isEnabled(); }));
    EXPECT_EQ(dialog.status_label()->text(), "Installation fehlgeschlagen. Bitte manuell aktualisieren.");
    EXPECT_EQ(text_colour(dialog.status_label()), QColor(ERROR));
    // After a failed installation Later becomes Close and install stays off. The download had
    // finished, so the bar reads 100.
    EXPECT_EQ(dialog.later_button()->text(), QString::fromUtf8("Schließen"));
    EXPECT_FALSE(dialog.install_button()->isEnabled());
    EXPECT_EQ(dialog.progress_bar()->value(), 100);
    const std::string console = out.take();
    EXPECT_NE(console.find("  Downloaded update: "), std::string::npos) << console;
    // The served bytes are 'p' repeated, not a package, which the message reports.
    EXPECT_NE(console.find("  Linux update install failed: cannot read the package"), std::string::npos) << console;

    // Close rejects the dialog.
    QTest::mouseClick(dialog.later_button(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// The installer runs on a worker thread while the dialog keeps answering and cannot be closed.
// After Installed the application quits about a second later.
TEST(UpdateDialogTest, InstallingRunsBesideALiveWindowThenTheApplicationQuitsASecondLater) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    const std::string bytes(300000, 'q');
    test::serve_release(*host, bytes);
    const UpdateEnvironment env = test::env_for(*host, temp.path());
    std::string installed;
    // Atomic because the installer thread writes them while the GUI thread reads them.
    std::atomic<bool> started{false}, finish{false}, on_gui_thread{true};
    QElapsedTimer since_installed;
    // Records its thread and the file's bytes, then blocks until finish is set or 60 s pass. This
    // keeps the dialog in the installing state for the checks below.
    UpdateDialog dialog(found_by_check(env), nullptr, env, [&](const std::string& path) {
        on_gui_thread = QThread::currentThread() == qApp->thread();
        installed = test::read_file(QString::fromStdString(path));
        started = true;
        // Held until the test has looked at the dialog meanwhile, or it failed.
        const QDeadlineTimer deadline(60000);
        while (!finish && !deadline.hasExpired()) QThread::msleep(5);
        // Started just before returning Installed, so the elapsed time below runs from the end of
        // the installation to the quit.
        since_installed.start();
        return InstallResult{InstallResult::Outcome::Installed, {}, {}};
    });
    dialog.show();
    test::StdoutCapture quiet;
    QTest::mouseClick(dialog.install_button(), Qt::LeftButton);
    // The event loop runs on while the installation waits: the window answers.
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    EXPECT_EQ(dialog.status_label()->text(), "Installiere Update...");
    // Both Escape and a direct reject() are tried, and neither may close the dialog while
    // installing.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.reject();
    EXPECT_TRUE(dialog.isVisible()) << "the installation cannot be closed away";
    EXPECT_FALSE(dialog.later_button()->isEnabled());
    EXPECT_FALSE(dialog.install_button()->isEnabled());
    finish = true;
    // If the dialog never quits the application, exec returns 2 after 20 s and the test fails
    // instead of hanging.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(2); });
    // A return of 0 shows the quit came from the dialog, not from the fallback timer.
    EXPECT_EQ(qApp->exec(), 0) << "the application was asked to quit";
    EXPECT_FALSE(on_gui_thread) << "the installation ran off the GUI thread";
    EXPECT_EQ(installed, bytes);
    // The bound is 900 ms rather than 1000 to allow for coarse timers.
    EXPECT_GE(since_installed.elapsed(), 900) << "a second after the installation (coarse timer)";
    EXPECT_EQ(dialog.status_label()->text(), QString::fromUtf8("Update installiert \u2014 App startet neu..."));
    EXPECT_FALSE(dialog.install_button()->isEnabled());
    EXPECT_FALSE(dialog.later_button()->isEnabled());
}

// A package is installed only when the release key signed its SHA-256 and
// the download matches it; the operator is told why not.
TEST(UpdateDialogTest, APackageTheReleaseKeyDoesNotVouchForIsNeverInstalled) {
    const std::string package = test::debian_package();
    struct Case {
        const char* what;
        bool signed_release;
        std::string digest;                                // as the release names it
        std::string served;                                // the package's bytes as the host sends them
        std::string key = test::release_key().public_hex;  // the one this program trusts
        QString status = {};                               // start of the status line
        bool downloaded = false;                           // whether the package was asked for
    };
    // An unsigned release or a non-SHA-256 digest is refused before any download. A wrong key or a
    // record digest that disagrees with the signed sum is also refused without fetching the
    // package. Only in the last case is the package fetched, and its bytes fail the check. An
    // empty digest does not stop a download, so the signed sum alone decides.
    const Case cases[] = {
        {"an unsigned release", false, "", package, test::release_key().public_hex,
         QString::fromUtf8("Dieses Update wird nicht installiert: Die Veröffentlichung ist nicht signiert")},
        {"a digest of another kind", true, "sha1:0123456789abcdef0123456789abcdef01234567", package,
         test::release_key().public_hex,
         QString::fromUtf8("Dieses Update wird nicht installiert: Die Veröffentlichung nennt keine")},
        {"signed with another key", true, "", package, standin::ReleaseKeyPair::generate().public_hex,
         QString::fromUtf8(
             "Download fehlgeschlagen: Die Veröffentlichung trägt keine gültige Signatur des Herstellers")},
        {"a record digest other than the signed one", true, standin::sha256_digest("other"), package,
         test::release_key().public_hex,
         QString::fromUtf8("Download fehlgeschlagen: Die Datei stimmt nicht mit der Prüfsumme")},
        {"bytes other than those signed", true, "", "other bytes", test::release_key().public_hex,
         QString::fromUtf8("Download fehlgeschlagen: Die Datei stimmt nicht mit der Prüfsumme"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto host = test::start_release_host();
        QTemporaryDir temp;
        // The host serves c.served, but the sums it signs are over package, so the two differ only
        // in the last case.
        host->add_asset(test::DEB_ASSET, test::asset_of(c.served));
        test::sign_on_host(*host, {{test::DEB_ASSET, package}});
        nlohmann::json assets = {{{"name", test::DEB_ASSET},
                                  {"browser_download_url", std::string("{origin}/assets/") + test::DEB_ASSET},
                                  {"digest", c.digest}}};
        // Only a signed release lists the sums and signature assets; without them the release
        // counts as unsigned.
        if (c.signed_release) {
            for (const auto& a : test::sums_assets()) assets.push_back(a);
        }
        host->set_release(nlohmann::json{{"tag_name", "v1.8.0"}, {"assets", assets}});
        UpdateEnvironment env = test::env_for(*host, temp.path());
        // The trusted key is set per case. Another key's public hex makes the host's real
        // signature fail.
        env.system.release_key = c.key;
        bool install_called = false;
        // Only notes that it ran, because every case must stop before installing.
        UpdateDialog dialog(found_by_check(env), nullptr, env, [&](const std::string&) {
            install_called = true;
            return InstallResult{InstallResult::Outcome::Installed, {}, {}};
        });
        dialog.show();
        test::StdoutCapture quiet;
        QTest::mouseClick(dialog.install_button(), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return dialog.later_button()->isEnabled(); }));
        EXPECT_TRUE(dialog.status_label()->isVisible());
        EXPECT_TRUE(dialog.status_label()->text().startsWith(c.status)) << dialog.status_label()->text().toStdString();
        EXPECT_EQ(text_colour(dialog.status_label()), QColor(ERROR));
        EXPECT_FALSE(install_called);
        bool fetched = false;
        // Whether the package path was requested shows if the dialog refused before or after
        // downloading.
        for (const auto& r : host->requests()) fetched |= r.target == std::string("/assets/") + test::DEB_ASSET;
        EXPECT_EQ(fetched, c.downloaded);
    }
}

// With no way to install on this system, the dialog ends by showing where the verified package
// lies and a sudo command for it.
TEST(UpdateDialogTest, OnLinuxTheVerifiedPackageAndItsCommandAreShown) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    test::serve_release(*host, test::debian_package());
    // No polkit and no desktop installer here: the operator gets the command.
    const UpdateEnvironment env = test::env_for(*host, temp.path());
    UpdateDialog dialog(found_by_check(env), nullptr, env);
    dialog.show();
    test::StdoutCapture quiet;
    QTest::mouseClick(dialog.install_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return dialog.later_button()->isEnabled(); }));
    const QString status = dialog.status_label()->text();
    // Three lines: the package path, a middle line not checked here, and the command.
    const QStringList lines = status.split('\n');
    ASSERT_EQ(lines.size(), 3) << status.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QString::fromUtf8("Das geprüfte Paket liegt unter ")));
    const QString package = lines[0].mid(QString::fromUtf8("Das geprüfte Paket liegt unter ").size());
    EXPECT_TRUE(package.endsWith(QString("/") + test::DEB_ASSET)) << package.toStdString();
    EXPECT_EQ(test::read_file(package), test::debian_package()) << "the verified package stays for the operator";
    EXPECT_TRUE(lines[2].startsWith("sudo /bin/sh -c '")) << lines[2].toStdString();
    // file_sha256 recomputes the digest of the kept file, which must be the command's last
    // argument.
    EXPECT_TRUE(
        lines[2].endsWith(" sh '" + package + "' " + QString::fromStdString(file_sha256(package.toStdString()))))
        << "it checks a root-owned copy against the signed SHA-256: " << lines[2].toStdString();
    // This outcome is not shown in the error colour.
    EXPECT_NE(text_colour(dialog.status_label()), QColor(ERROR));
    EXPECT_TRUE(dialog.status_label()->textInteractionFlags() & Qt::TextSelectableByMouse)
        << "the command can be copied";
    EXPECT_EQ(dialog.later_button()->text(), QString::fromUtf8("Schließen"));
    EXPECT_FALSE(dialog.install_button()->isEnabled());
    // Only assets for this platform are requested.
    for (const auto& r : host->requests()) {
        EXPECT_EQ(r.target.find("Windows"), std::string::npos) << "no Windows package on Linux: " << r.target;
    }
}

// Escape during a stalled download rejects the dialog and lets go of its download. A later
// dialog's download still completes.
TEST(UpdateDialogTest, ClosingDuringADownloadCancelsItAndTheNextOneRuns) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    test::serve_release(*host, std::string(100000, 'r'));
    host->add_asset("slow.zip", test::asset_of("slow"));
    test::sign_on_host(*host, {{test::DEB_ASSET, std::string(100000, 'r')}, {"slow.zip", "slow"}});
    // Holds the slow.zip request for 30 s, so only a cancel can end it within the 10 s bound
    // below.
    host->add_fault({"", "/assets/slow.zip", 0, 30000});
    const UpdateEnvironment env = test::env_for(*host, temp.path());
    test::StdoutCapture quiet;
    QElapsedTimer since_cancel;
    {
        // Builds an UpdateInfo for slow.zip, whose sum is in the signed list.
        UpdateDialog stalled(test::signed_update(*host, "slow.zip"), nullptr, env);
        stalled.show();
        QTest::mouseClick(stalled.install_button(), Qt::LeftButton);
        // Waits until the host has seen a request, so the cancel hits a download in flight.
        ASSERT_TRUE(wait_until([&] { return !host->requests().empty(); }));
        QTest::keyClick(&stalled, Qt::Key_Escape);
        since_cancel.start();
        EXPECT_FALSE(stalled.isVisible());
        EXPECT_EQ(stalled.result(), QDialog::Rejected);
        EXPECT_EQ(stalled.download_thread(), nullptr) << "the dialog let go of its download";
    }
    // The next dialog's download waits for the cancelled one to end, then runs.
    UpdateDialog next(found_by_check(env), nullptr, env);
    next.show();
    QTest::mouseClick(next.install_button(), Qt::LeftButton);
    // Allows up to 60 s because this download first waits for the cancelled one to end.
    ASSERT_TRUE(wait_until([&] { return next.later_button()->isEnabled(); }, 60000));
    // The cancelled transfer ended at the cancel, not when the host would
    // have answered it (30 s).
    EXPECT_LT(since_cancel.elapsed(), 10000);
    // The served 'r' bytes are no installable package, so this attempt ends in the same install
    // failure.
    EXPECT_EQ(next.status_label()->text(), "Installation fehlgeschlagen. Bitte manuell aktualisieren.");
}
