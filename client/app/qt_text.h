#pragma once
// The program's fixed texts are UTF-8 views; Qt code takes them as QString through this one door.

#include <QString>
#include <string_view>

namespace vorna::app {

inline QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace vorna::app
