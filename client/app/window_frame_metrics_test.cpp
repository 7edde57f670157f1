#include "client/app/window_frame_metrics.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QStyle>

#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

using vorna::app::windowFrameHeight;

TEST(WindowFrameMetrics, TitleBarHeightLessTheVerticalLayoutSpacing) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(windowFrameHeight(), 0);

    // The minimal platform: unlike the offscreen one it releases its screen at exit.
    qputenv("QT_QPA_PLATFORM", "minimal");
    // Without a runtime folder of the session the widget library makes one in TMPDIR and
    // leaves it there.
    vorna::testing::TempFolder runtime("runtime");
    vorna::testing::ScopedEnv runtimeFolder("XDG_RUNTIME_DIR", runtime.str().c_str());
    int argc = 1;
    char name[] = "client_app_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // The metrics by their numbers in the widget library: 26 the title-bar height, 83 the
    // vertical spacing of a layout.
    constexpr auto kTitleBarHeight = static_cast<QStyle::PixelMetric>(26);
    constexpr auto kLayoutVerticalSpacing = static_cast<QStyle::PixelMetric>(83);
    for (const char* styleName : {"Fusion", "Windows"}) {
        SCOPED_TRACE(styleName);
        ASSERT_NE(QApplication::setStyle(QString::fromLatin1(styleName)), nullptr);
        const QStyle* style = QApplication::style();
        EXPECT_EQ(windowFrameHeight(),
                  style->pixelMetric(kTitleBarHeight) - style->pixelMetric(kLayoutVerticalSpacing));
    }
    // Fusion's figures: a 25-pixel title bar and 6 pixels of spacing.
    QApplication::setStyle(QStringLiteral("Fusion"));
    EXPECT_EQ(windowFrameHeight(), 19);
}
