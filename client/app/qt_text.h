#pragma once
// The program's texts are UTF-8 views; Qt code takes them as QString through this one door.

#include <QString>
#include <string_view>

namespace vorna::app {

// Qt drops a byte-order mark at the start of UTF-8 text; here it is a character of the text,
// as it is anywhere else in it.
inline QString toQString(std::string_view text) {
    QString out = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    if (text.substr(0, 3) == "\xEF\xBB\xBF") out.prepend(QChar(0xFEFF));
    return out;
}

}  // namespace vorna::app
