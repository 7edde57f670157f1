#pragma once
// Numbers of the settings files. A value read from a file is text (or, written as
// "@ByteArray(...)", bytes), and the variant's own conversion reads it in 64 bits and keeps the
// low 32: "4294967297" would read as 1 and "4294972296" as 5000, in range where the number is
// far out of it. Here a text reads as the string conversion reads it, except that a number
// past the type's range keeps its side: it reads as the type's largest or smallest value, as
// the standard conversions give it, so a limit or a check of the range further on sees it out
// of range. Any other text that names no number reads 0, as before. A wider number the file
// stores as such (a "@Variant(...)" of a 64-bit or floating-point number) is held to the range
// the same way; values of other kinds convert as the variant converts them.

#include <QString>
#include <QVariant>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorna::app {
namespace settings_number {

// +1 or -1 for a text that is nothing but a decimal number (blanks around it, a sign before
// it), however many digits it has; 0 for any other text.
inline int wholeNumberSign(const QString& text) {
    const QString trimmed = text.trimmed();
    int sign = 1;
    int at = 0;
    if (!trimmed.isEmpty() && (trimmed[0] == QLatin1Char('+') || trimmed[0] == QLatin1Char('-'))) {
        sign = trimmed[0] == QLatin1Char('-') ? -1 : 1;
        at = 1;
    }
    if (at == trimmed.size()) return 0;
    for (; at < trimmed.size(); ++at) {
        if (trimmed[at] < QLatin1Char('0') || trimmed[at] > QLatin1Char('9')) return 0;
    }
    return sign;
}

template <typename T>
T fromText(const QString& text) {
    constexpr T kLeast = std::numeric_limits<T>::min();
    constexpr T kMost = std::numeric_limits<T>::max();
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (ok) {
        return value < kLeast ? kLeast : value > static_cast<qlonglong>(kMost) ? kMost : T(value);
    }
    const int sign = wholeNumberSign(text);  // past 64 bits as well
    return sign > 0 ? kMost : sign < 0 ? kLeast : T{0};
}

template <typename T>
T fromWide(const QVariant& value, T (QVariant::*convert)(bool*) const) {
    const double wide = value.toDouble();
    if (std::isnan(wide)) return T{0};
    if (wide <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (wide >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return (value.*convert)(nullptr);
}

// A setting's value as a T (int32_t or uint32_t).
template <typename T>
T number(const QVariant& value) {
    constexpr bool kSigned = std::numeric_limits<T>::is_signed;
    T (QVariant::*convert)(bool*) const;
    if constexpr (kSigned) {
        convert = &QVariant::toInt;
    } else {
        convert = &QVariant::toUInt;
    }
    switch (value.type()) {
        case QVariant::String:
            return fromText<T>(value.toString());
        case QVariant::ByteArray:
            return fromText<T>(QString::fromLatin1(value.toByteArray()));
        case QVariant::Int:
        case QVariant::UInt:
            // The type's own kind converts as the variant converts it; the other is wider.
            if ((value.type() == QVariant::Int) == kSigned) return (value.*convert)(nullptr);
            return fromWide<T>(value, convert);
        case QVariant::LongLong:
        case QVariant::ULongLong:
        case QVariant::Double:
            return fromWide<T>(value, convert);
        default:
            return (value.*convert)(nullptr);
    }
}

}  // namespace settings_number

inline int32_t settingsInt(const QVariant& value) {
    return settings_number::number<int32_t>(value);
}

inline uint32_t settingsUInt(const QVariant& value) {
    return settings_number::number<uint32_t>(value);
}

}  // namespace vorna::app
