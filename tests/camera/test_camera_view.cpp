#include "camera/camera_view.h"
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

using namespace tarn;

namespace {

FaceDetection face(int top, int right, int bottom, int left, const char* status, const char* name = "",
                   const char* uid = "") {
    return {top, right, bottom, left, status, name, uid};
}

// A 1280x720 frame in a 640x400 view: the picture is 640x360 at y 20.
struct ViewFixture {
    CameraView view;
    cv::Mat frame{720, 1280, CV_8UC3, cv::Scalar(30, 30, 30)};
    ViewFixture() {
        view.resize(640, 400);
        view.show();
    }
    QImage picture() const { return view.picture_widget()->grab().toImage(); }
};

bool near(const QColor& a, const QColor& b, int tol = 40) {
    return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
           std::abs(a.blue() - b.blue()) <= tol;
}

}  // namespace

TEST(CameraViewTest, PlaceholderThenPicture) {
    ViewFixture f;
    f.view.setStyleSheet(QSS());  // the window's, which the view has in the product
    // Above where the picture will be.
    auto margin = [&] { return f.view.grab().toImage().pixelColor(320, 10); };
    EXPECT_EQ(f.view.text(), "Kamera wird gestartet...");
    EXPECT_GT(margin().alpha(), 0) << "the placeholder's box";
    EXPECT_EQ(f.view.minimumSize(), QSize(580, 340));
    f.view.update_frame(f.frame);
    EXPECT_EQ(f.picture().size(), QSize(640, 360));
    EXPECT_EQ(f.view.pix_offset(), QPoint(0, 20));
    EXPECT_EQ(margin().alpha(), 0) << "no box around the picture";
    EXPECT_TRUE(f.view.pix_boxes().empty());
}

TEST(CameraViewTest, BoxesTagsAndBadge) {
    ViewFixture f;
    f.view.set_detections({face(200, 600, 400, 400, "recognized", "Anna", "u1"),  // tag above
                           face(10, 1000, 210, 800, "passive", "Ben", "u2"),      // tag inside
                           face(400, 300, 600, 100, "unknown")});
    f.view.update_frame(f.frame);
    ASSERT_EQ(f.view.pix_boxes().size(), 3u);
    EXPECT_EQ(f.view.pix_boxes()[0], QRect(200, 100, 100, 100));
    const QImage pic = f.picture();
    EXPECT_TRUE(near(pic.pixelColor(200, 150), CameraView::status_color("recognized"))) << "box edge in blue";
    EXPECT_TRUE(near(pic.pixelColor(50, 250), CameraView::status_color("unknown"))) << "box edge in red";
    // Anna's tag above her box, Ben's inside his (his box starts at y 5).
    EXPECT_TRUE(near(pic.pixelColor(250, 90), CameraView::status_color("recognized")));
    EXPECT_TRUE(near(pic.pixelColor(450, 12), CameraView::status_color("passive"), 30));
    // No tag for the unknown face: above its box is the frame itself.
    EXPECT_TRUE(near(pic.pixelColor(100, 190), QColor(30, 30, 30), 10));
    // Mode badge in the top-right corner, slate; amber in lip mode.
    EXPECT_TRUE(near(pic.pixelColor(640 - 14, 14), QColor(100, 116, 139), 40));
    f.view.set_detection_mode("Spracherkennung");
    f.view.update_frame(f.frame);
    EXPECT_TRUE(near(f.picture().pixelColor(640 - 14, 14), QColor(245, 158, 11), 40));
}

TEST(CameraViewTest, ClicksHitBoxesByPosition) {
    ViewFixture f;
    f.view.set_detections({face(200, 600, 400, 400, "recognized", "Anna", "u1"), face(250, 700, 450, 500, "unknown")});
    f.view.update_frame(f.frame);
    QSignalSpy clicks(&f.view, &CameraView::face_clicked);
    // Box 0 is x 200..300, y 100..200 in the picture; the picture starts at y 20.
    QTest::mouseClick(&f.view, Qt::LeftButton, {}, QPoint(200, 120));  // on the left edge
    QTest::mouseClick(&f.view, Qt::LeftButton, {}, QPoint(270, 170));  // overlap: the first face wins
    QTest::mouseClick(&f.view, Qt::RightButton, {}, QPoint(250, 170));
    QTest::mouseClick(&f.view, Qt::LeftButton, {}, QPoint(250, 10));  // letterbox margin
    ASSERT_EQ(clicks.count(), 2);
    const auto first = clicks[0][0].value<FaceClickInfo>();
    EXPECT_EQ(first.status, "recognized");
    EXPECT_EQ(first.name, "Anna");
    EXPECT_EQ(clicks[1][0].value<FaceClickInfo>().uid, "u1");

    // The list got shorter since the picture: a box without record is "unknown".
    f.view.set_detections({});
    QTest::mouseClick(&f.view, Qt::LeftButton, {}, QPoint(250, 150));
    ASSERT_EQ(clicks.count(), 3);
    EXPECT_EQ(clicks[2][0].value<FaceClickInfo>().status, "unknown");
    EXPECT_EQ(clicks[2][0].value<FaceClickInfo>().name, "");
}

TEST(CameraViewTest, OverrideFaceName) {
    CameraView view;
    view.set_detections({face(0, 10, 10, 0, "unknown"), face(0, 10, 10, 0, "passive", "Ben", "u2"),
                         face(0, 10, 10, 0, "recognized", "Ben", "u2"),
                         face(0, 10, 10, 0, "recognized", "Cleo", "u3")});
    view.override_face_name("Anna", "");
    EXPECT_EQ(view.detections()[0].name, "Anna");
    EXPECT_EQ(view.detections()[0].status, "recognized");
    EXPECT_EQ(view.detections()[0].uid, "");
    EXPECT_EQ(view.detections()[1].name, "Ben");
    view.override_face_name("Dora", "u2");
    EXPECT_EQ(view.detections()[1].status, "recognized");
    EXPECT_EQ(view.detections()[1].name, "Dora");
    EXPECT_EQ(view.detections()[2].name, "Dora");
    EXPECT_EQ(view.detections()[3].name, "Cleo");
}
