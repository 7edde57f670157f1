#include "client/app/window_frame_metrics.h"

#include <QApplication>
#include <QStyle>
#include <gtest/gtest.h>

using vorna::app::windowFrameHeight;

TEST(WindowFrameMetrics, ComeFromTheWidgetStyleWhenThereIsOne) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(windowFrameHeight(), 0);

    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "client_app_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const QStyle* style = QApplication::style();
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(windowFrameHeight(),
              style->pixelMetric(QStyle::PM_TitleBarHeight) - style->pixelMetric(QStyle::PM_LayoutLeftMargin));
}
