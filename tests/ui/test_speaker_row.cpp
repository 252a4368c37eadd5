#include "common/portrait.h"
#include "common/thread_retire.h"
#include "standin/standin_server.h"
#include "support/jpeg_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/test_support.h"
#include "ui/photo_fetch.h"
#include "ui/speaker_avatar_row.h"
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

#include <functional>

using namespace tarn;
using test::margins_photo;
using test::png_of;
using test::wait_until;

namespace {

// Lets every photo download end and delivers what they handed back.
void finish_fetches() {
    // An ASSERT inside a helper returns only from the helper, so on a timeout the failure is
    // recorded and the calling test goes on to its own checks. The wait for zero running threads
    // comes before sendPostedEvents because a result posted by a thread that has not yet ended
    // would otherwise be left in the queue.
    ASSERT_TRUE(wait_until([] { return retired_threads_running() == 0; }, 15000));
    // With no receiver given, this flushes the posted events of every object on the main thread,
    // not just those of one row.
    QCoreApplication::sendPostedEvents();
}

}  // namespace

// The cases expect the first letters of at most the first two words, in upper case, with runs of
// spaces ignored. So three words give two letters, one word gives one letter, an empty name gives
// none, and lower-case or non-ASCII first letters are raised.
TEST(SpeakerRow, Initials) {
    const std::pair<const char*, const char*> cases[] = {
        {"Anna Maria Berger", "AM"}, {"Cher", "C"}, {"lena hoffmann", "LH"}, {"", ""}, {"  Zoë   Ünal ", "ZÜ"}};
    for (const auto& [name, initials] : cases) EXPECT_EQ(SpeakerAvatarRow::initials(QString::fromUtf8(name)), initials);
}

TEST(SpeakerRow, RoundPhotoIsTheCentredSquare) {
    // A corner of a 44 by 44 square lies outside the inscribed circle, so pixel (0, 0) must be
    // transparent. Pixel (3, 22), near the left edge halfway down, lies just inside the circle and
    // shows whether the margins were cropped before scaling.
    const QImage round = round_photo(margins_photo(), 44).toImage();
    EXPECT_EQ(round.size(), QSize(44, 44));
    EXPECT_EQ(round.pixelColor(0, 0).alpha(), 0) << "corners transparent";
    const QColor edge = round.pixelColor(3, 22);
    EXPECT_GT(edge.green(), 150) << "the red margins were cut away";
    EXPECT_LT(edge.red(), 60);
}

TEST(SpeakerRow, ActiveLookAppliesOnce) {
    QWidget window;
    window.setStyleSheet(QSS());
    SpeakerAvatarRow row("u1", "Anna Berger", QString(), &window);
    window.show();
    EXPECT_FALSE(row.is_active());
    const QImage inactive = row.grab().toImage();
    // The inactive name is pinned at weight 500, on the same scale as the QFont::Bold expected
    // once the row is active.
    EXPECT_EQ(row.name_label()->font().weight(), 500);
    // Setting the state the row already has must leave the rendering identical pixel for pixel.
    row.set_active(false);
    EXPECT_EQ(row.grab().toImage(), inactive);
    row.set_active(true);
    EXPECT_EQ(row.name_label()->font().weight(), QFont::Bold);
    EXPECT_NE(row.grab().toImage(), inactive);
    row.set_detected(true);
    // The badge holds an optional, so the row passing true shows up as an engaged optional rather
    // than a plain bool.
    EXPECT_EQ(row.badge()->detected(), std::optional<bool>(true));
    EXPECT_EQ(row.badge()->size(), QSize(20, 20));
}

TEST(SpeakerRow, PhotoArrivesOffTheGuiThreadAndFailuresKeepInitials) {
    // Of the three URLs, missing.png is never added and text.png has a body that is not an image,
    // so only the first row can get a photo. The fourth row has no URL at all.
    standin::StandinServer server(nlohmann::json::object());
    server.add_photo("anna.png", png_of(margins_photo()), "image/png");
    server.add_photo("text.png", "not an image", "text/plain");
    ASSERT_GT(server.start(), 0);
    const QString base = QString::fromStdString(server.origin()) + "/photos/";

    SpeakerAvatarRow ok("u1", "Anna Berger", base + "anna.png");
    SpeakerAvatarRow missing("u2", "Ben", base + "missing.png");
    SpeakerAvatarRow text("u3", "Cleo", base + "text.png");
    SpeakerAvatarRow none("u4", "Dora");
    EXPECT_EQ(ok.avatar()->text(), "AB") << "initials until the photo is there";
    // Waiting for all three requests before finish_fetches keeps retired_threads_running from
    // reading zero before any download has begun.
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 3; })) << "no fetch without URL";
    finish_fetches();
    EXPECT_TRUE(ok.has_photo());
    EXPECT_TRUE(ok.avatar()->text().isEmpty());
    EXPECT_FALSE(ok.avatar()->pixmap().isNull());
    for (SpeakerAvatarRow* row : {&missing, &text, &none}) {
        EXPECT_FALSE(row->has_photo()) << row->name.toStdString();
        EXPECT_FALSE(row->avatar()->text().isEmpty());
    }
    // Checked again after the fetches end, so that no retry or late fetch went out.
    EXPECT_EQ(server.requests().size(), 3u);
}

// An avatar decodes a photo as the speaker load does: a scan bomb or a
// picture beyond the bounds is refused before decoding, its row keeps the
// initials and the others get their photos.
TEST(SpeakerRow, AvatarsRefuseWhatTheLoadRefuses) {
    standin::StandinServer server(nlohmann::json::object());
    server.add_photo("anna.png", png_of(margins_photo()), "image/png");
    server.add_photo("scans.jpg", test::jpeg_scan_bomb(4000, 3000, 60000));
    // The huge picture is the valid PNG with only the declared width and height rewritten. The
    // body stays small, so only a check of the declared size, made before decoding, can refuse it.
    std::string huge = png_of(margins_photo());
    huge.replace(16, 8, std::string("\x00\x00\x75\x30\x00\x00\x75\x30", 8));  // IHDR: 30000 x 30000
    server.add_photo("huge.png", huge, "image/png");
    ASSERT_GT(server.start(), 0);
    const QString base = QString::fromStdString(server.origin()) + "/photos/";
    SpeakerAvatarRow scans("u1", "Sven Scan", base + "scans.jpg");
    SpeakerAvatarRow large("u2", "Hugo Huge", base + "huge.png");
    SpeakerAvatarRow ok("u3", "Anna Berger", base + "anna.png");
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 3; }));
    // Decoded, the scan bomb alone would hold a thread for a minute or more.
    finish_fetches();
    // The valid photo still arrives even though the other two downloads were refused.
    EXPECT_TRUE(ok.has_photo());
    for (SpeakerAvatarRow* row : {&scans, &large}) {
        EXPECT_FALSE(row->has_photo()) << row->name.toStdString();
        EXPECT_FALSE(row->avatar()->text().isEmpty()) << row->name.toStdString();
    }
}

TEST(SpeakerRow, PhotoCallbackNeverRunsAfterItsContextDied) {
    standin::StandinServer server(nlohmann::json::object());
    for (const char* name : {"anna.png", "eva.png"}) {
        server.add_photo(name, png_of(margins_photo()), "image/png");
        server.add_fault({"GET", std::string("/photos/") + name, 0, 300});
    }
    ASSERT_GT(server.start(), 0);
    const QString url = QString::fromStdString(server.origin()) + "/photos/anna.png";

    int kept_calls = 0, dropped_calls = 0;
    QObject kept;
    auto* dropped = new QObject;
    // Both calls fetch the same URL and differ only in their context. The counters are captured by
    // reference and outlive both contexts, so a wrong call shows up as a count rather than a
    // crash.
    fetch_photo(url, 5000, &kept, [&](const QImage&) { ++kept_calls; });
    fetch_photo(url, 5000, dropped, [&](const QImage&) { ++dropped_calls; });
    // Both downloads are under way when the second context goes.
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2; }));
    // The context is deleted while its download is in flight, which is the case under test.
    delete dropped;
    finish_fetches();
    EXPECT_EQ(kept_calls, 1);
    EXPECT_EQ(dropped_calls, 0);

    // The same for a whole row: deleted while its photo is on the way.
    auto* doomed = new SpeakerAvatarRow("u5", "Eva", QString::fromStdString(server.origin()) + "/photos/eva.png");
    // The third request is the row's own, so the row dies after its fetch has started and before
    // its result is delivered.
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 3; }));
    delete doomed;
    finish_fetches();  // a late update of the deleted row would be a use after free
}

TEST(SpeakerRow, ADownloadEndsWhenItsContextDies) {
    standin::StandinServer server(nlohmann::json::object());
    server.add_photo("slow.png", png_of(margins_photo()), "image/png");
    server.add_fault({"GET", "/photos/slow.png", 0, 60000});
    ASSERT_GT(server.start(), 0);
    int calls = 0;
    auto* context = new QObject;
    fetch_photo(QString::fromStdString(server.origin()) + "/photos/slow.png", 60000, context,
                [&](const QImage&) { ++calls; });
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
    delete context;
    // Long before the server answers or the time-out ends it.
    EXPECT_TRUE(wait_until([] { return retired_threads_running() == 0; }));
    QCoreApplication::sendPostedEvents();
    // The thread was ended by the deletion of its context, so nothing was handed back to run the
    // callback.
    EXPECT_EQ(calls, 0);
}

TEST(SpeakerRow, AtMostFourPhotosDownloadAtOnce) {
    standin::StandinServer server(nlohmann::json::object());
    server.add_photo("slow.png", png_of(margins_photo()), "image/png");
    server.add_fault({"GET", "/photos/slow", 0, 60000, std::nullopt, -1, true});
    ASSERT_GT(server.start(), 0);
    std::vector<QObject*> contexts;
    // Six fetches are started, and the check below expects only four threads right after the loop,
    // so the fifth and sixth have to wait for a free slot.
    for (int i = 0; i < 6; ++i) {
        contexts.push_back(new QObject);
        // Different URLs: the cache must not join them.
        fetch_photo(QString::fromStdString(server.origin()) + "/photos/slow.png?" + QString::number(i), 60000,
                    contexts.back(), [](const QImage&) {});
    }
    EXPECT_EQ(retired_threads_running(), 4);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 4; }));
    delete contexts[0];  // its download ends, and the fifth begins
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 5; }));
    // Deleting context 0 lets index 4 start. Context 5 is then deleted before its turn comes, so
    // the server's count stays at five.
    for (int i = 1; i < 6; ++i) delete contexts[i];
    EXPECT_TRUE(wait_until([] { return retired_threads_running() == 0; }));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(server.requests().size(), 5u) << "a photo nobody waits for is never fetched";
}

TEST(SpeakerRow, APhotoIsFetchedOnceForAllItsRows) {
    standin::StandinServer server(nlohmann::json::object());
    server.add_photo("anna.png", png_of(margins_photo()), "image/png");
    ASSERT_GT(server.start(), 0);
    const QString url = QString::fromStdString(server.origin()) + "/photos/anna.png";
    // Before any row asks for it, the URL has no cache entry.
    EXPECT_FALSE(cached_photo(url));
    SpeakerAvatarRow first("u1", "Anna Berger", url);
    ASSERT_TRUE(wait_until([&] { return first.has_photo(); }));
    const auto kept = cached_photo(url);
    ASSERT_TRUE(kept);
    // The cache holds the processed square rather than the downloaded file, so a later row can use
    // it directly.
    EXPECT_EQ(kept->size(), QSize(PORTRAIT_PICTURE_SIDE, PORTRAIT_PICTURE_SIDE)) << "the centred square, reduced";
    SpeakerAvatarRow second("u2", "Anna Berger", url);
    ASSERT_TRUE(wait_until([&] { return second.has_photo(); }));
    // The second row is built only after the first has its photo, so it is served from the cache
    // and adds no request.
    EXPECT_EQ(server.requests().size(), 1u);
}
