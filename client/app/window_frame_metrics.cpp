#include "client/app/window_frame_metrics.h"

#include <QApplication>
#include <QStyle>

namespace vorna::app {

int windowFrameHeight() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return 0;
    }
    const QStyle* style = QApplication::style();
    return style ? style->pixelMetric(QStyle::PM_TitleBarHeight) -
                       style->pixelMetric(QStyle::PM_LayoutVerticalSpacing)
                 : 0;
}

}  // namespace vorna::app
