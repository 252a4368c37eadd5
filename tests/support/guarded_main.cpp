// Test entry for the application window: the product's guarded application
// on Qt's offscreen platform.
#include "app/guarded_application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#if defined(__SANITIZE_ADDRESS__)
    // A video source that cannot be opened is offered by OpenCV to gphoto2
    // as well, whose USB scan leaks inside libusb and in camera drivers it
    // loads and unloads again: not ours, and the window tests open such
    // sources on purpose.
    qputenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0");
#endif
    tarn::GuardedApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
