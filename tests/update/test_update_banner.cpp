/*
 * An UpdateBanner inside a shown window starts hidden at height 38, and show_update makes it
 * visible with the version in its label. Its install button emits install_clicked once without
 * hiding it. The close button hides it until the next show_update.
 */
#include "update/update_banner.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

using namespace tarn;

TEST(UpdateBannerTest, ShowHideAndInstall) {
    QWidget window;
    UpdateBanner banner(&window);
    window.show();
    EXPECT_FALSE(banner.isVisible());
    EXPECT_EQ(banner.height(), 38);
    banner.show_update("1.8.0");
    EXPECT_TRUE(banner.isVisible());
    EXPECT_EQ(banner.label()->text(), QString::fromUtf8("Update verfügbar: v1.8.0"));
    QSignalSpy install(&banner, &UpdateBanner::install_clicked);
    QTest::mouseClick(banner.install_button(), Qt::LeftButton);
    EXPECT_EQ(install.count(), 1);
    EXPECT_TRUE(banner.isVisible()) << "installing does not hide it";
    QTest::mouseClick(banner.close_button(), Qt::LeftButton);
    EXPECT_FALSE(banner.isVisible());
    banner.show_update("1.8.0");
    EXPECT_TRUE(banner.isVisible());
}
