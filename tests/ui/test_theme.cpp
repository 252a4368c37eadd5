/*
 * Tests the theme widgets by rendering them with grab() and then reading single pixels or
 * comparing whole images. It covers the gradient background's corner colours, the button variants
 * and their disabled looks, the card's style and shadow, the status dot's colours and phase
 * animation, the loading overlay's message, logo and animation, and the detection badge's three
 * states. The helpers pixel and near let colour checks absorb small rendering differences.
 */
#include "common/paths.h"
#include "ui/status_widgets.h"
#include "ui/theme.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QTest>

using namespace tarn;
using test::wait_until;

namespace {

// Renders the whole widget on every call, so each read reflects the widget's state at that moment,
// at the cost of one grab per pixel.
QColor pixel(QWidget& w, int x, int y) { return w.grab().toImage().pixelColor(x, y); }

// Alpha is ignored. With the default tolerance of 3 per channel, (233, 241, 255) still counts as
// near (235, 240, 255), which allows for rounding in gradients and antialiasing.
bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace

TEST(Theme, BackgroundRunsCornerToCorner) {
    GradientBackground bg;
    bg.resize(400, 200);
    EXPECT_TRUE(near(pixel(bg, 0, 0), QColor(235, 240, 255)));
    EXPECT_TRUE(near(pixel(bg, 399, 199), QColor(215, 255, 245)));
    // After widening to 800 pixels, the end colour must sit at x = 799, so the gradient is worked
    // out from the current size rather than fixed when the widget is built.
    bg.resize(800, 200);
    EXPECT_TRUE(near(pixel(bg, 799, 199), QColor(215, 255, 245))) << "the diagonal follows the size";
}

TEST(Theme, ButtonsAndCards) {
    QWidget window;
    window.setStyleSheet(QSS());
    window.show();
    auto look = [](GradientButton& b) { return b.grab().toImage(); };
    GradientButton primary("X", "primary", &window);
    GradientButton odd("X", "sparkly", &window);
    EXPECT_EQ(odd.variant, "sparkly");
    // An unknown variant keeps its name but renders exactly like primary.
    EXPECT_EQ(look(odd), look(primary));
    EXPECT_EQ(odd.minimumHeight(), 42);
    EXPECT_EQ(odd.cursor().shape(), Qt::PointingHandCursor);

    // Only primary, secondary and warning have a disabled look.
    for (const char* v : {"primary", "secondary", "warning", "ghost", "icon", "danger"}) {
        GradientButton on("X", v, &window), off("X", v, &window);
        off.setEnabled(false);
        // For ghost, icon and danger, the enabled and disabled grabs must be identical.
        const bool own = QString(v) == "primary" || QString(v) == "secondary" || QString(v) == "warning";
        EXPECT_EQ(look(on) != look(off), own) << v;
    }

    GradientButton start("X", "primary", &window), stop("X", "danger", &window);
    // Switching variants on an existing button must restyle it to match a freshly built button of
    // that variant, and switching back must restore primary exactly.
    start.set_variant("danger");
    EXPECT_EQ(look(start), look(stop));
    EXPECT_NE(look(start), look(primary));
    start.set_variant("primary");
    EXPECT_EQ(look(start), look(primary));

    std::unique_ptr<QWidget> card(make_card());
    EXPECT_EQ(card->objectName(), "card");
    // The card's look lives in its own style sheet, so these are checked as substrings of that
    // sheet.
    EXPECT_TRUE(card->styleSheet().contains("rgba(255,255,255,0.82)"));
    EXPECT_TRUE(card->styleSheet().contains("border-radius: 16px"));
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(card->graphicsEffect());
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->blurRadius(), 20);
    EXPECT_EQ(shadow->offset(), QPointF(0, 4));
    EXPECT_EQ(shadow->color(), QColor(59, 133, 245, 25));
}

TEST(StatusDotTest, ColoursAndBreathing) {
    StatusDot dot;
    // An unknown status falls back to the muted colour.
    dot.set_status("no such state");
    EXPECT_EQ(StatusDot::color_for(dot.status()), QColor(TARN_MUTED));
    QImage idle = dot.grab().toImage();
    // Pixel (5, 5) lies inside the dot and pixel (1, 5) lies outside it, where only a halo could
    // paint.
    EXPECT_EQ(idle.pixelColor(5, 5).rgb(), QColor(TARN_MUTED).rgb());
    const QColor no_halo = idle.pixelColor(1, 5);
    EXPECT_NE(no_halo.rgb(), QColor(TARN_MUTED).rgb()) << "nothing painted outside the dot";

    dot.set_status("active");
    // The test expects the phase to start above zero once active and to stay below 6.28 while it
    // advances.
    ASSERT_TRUE(wait_until([&] { return dot.phase() > 0.0; }));
    EXPECT_LT(dot.phase(), 6.28);
    EXPECT_NE(dot.grab().toImage().pixelColor(1, 5), no_halo) << "halo while active";
    const double phase = dot.phase();
    dot.set_status("idle");
    // Waiting 200 ms gives any timer time to tick, so an unchanged phase shows the animation is
    // paused, not reset to zero.
    QTest::qWait(200);
    EXPECT_EQ(dot.phase(), phase) << "the phase rests outside active";
    EXPECT_EQ(StatusDot::color_for("connecting"), QColor(WARNING));
    EXPECT_EQ(StatusDot::color_for("error"), QColor(ERROR));
}

TEST(LoadingOverlayTest, MessagesLogoAndDots) {
    // A missing file yields an empty optional rather than an empty image.
    EXPECT_FALSE(LoadingOverlay::render_logo("/nonexistent/tarn_logo.svg"));
    const auto logo = LoadingOverlay::render_logo(QDir(resource_dir()).filePath("tarn_logo.svg"));
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->size(), QSize(90, 24));

    QWidget window;
    LoadingOverlay overlay(&window);
    EXPECT_EQ(overlay.message_label()->text(), "Please wait");
    overlay.show_loading("Lade Kameraquellen");
    // A second call replaces the first message instead of queuing behind it.
    overlay.show_loading("Lade Speaker");
    ASSERT_TRUE(wait_until([&] { return overlay.message_label()->text().startsWith("Lade Speaker"); }));
    const QString first = overlay.message_label()->text();
    // The dots after the message change over time while the message prefix stays the same.
    ASSERT_TRUE(wait_until([&] { return overlay.message_label()->text() != first; })) << "the dots move";
    EXPECT_TRUE(overlay.message_label()->text().startsWith("Lade Speaker"));
    const double angle = overlay.angle();
    overlay.hide_loading();
    EXPECT_TRUE(wait_until([&] { return overlay.angle() != angle; })) << "the animation runs while hidden";
}

TEST(DetectionBadgeTest, ShowsTickOrQuestionMark) {
    DetectionBadge badge;
    // A new badge has no detection state and stays hidden. Either true or false shows it, and
    // nullopt hides it again.
    EXPECT_FALSE(badge.isVisibleTo(nullptr));
    badge.set_detected(false);
    EXPECT_TRUE(badge.isVisibleTo(nullptr));
    // Pixel (1, 11) lies on the ring, whose dominant channel tells false (red) from true (green).
    const QColor red_ring = badge.grab().toImage().pixelColor(1, 11);
    EXPECT_GT(red_ring.red(), red_ring.green());
    badge.set_detected(true);
    const QColor green_ring = badge.grab().toImage().pixelColor(1, 11);
    EXPECT_GT(green_ring.green(), green_ring.red());
    badge.set_detected(std::nullopt);
    EXPECT_FALSE(badge.isVisibleTo(nullptr));
}
