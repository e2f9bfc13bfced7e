// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/vosk_export.h"

#include <QMetaType>
#include <QString>
#include <cstdint>
#include <variant>

namespace vosk {

// A typed value as the shared dictionary stores it. The type travels with the
// value end to end: a 16-bit integer written by one connection reads back as a
// 16-bit integer on every other one.
//
// Conversions (all throw vosk::Error on failure):
//  - Empty converts to 0, 0.0 or "".
//  - A string converts to a number only if it reads as one.
//  - A number out of range for the target type fails.
//  - A float becoming an integer is rounded to nearest, halves to even.
class VOSK_EXPORT Value
{
public:
    enum class Type : quint8 { Empty = 0, String = 1, Int16 = 2, Int32 = 3, Float32 = 4 };

    Value() = default;
    Value(const QString &s) : m_data(s) { }
    Value(const char *s) : m_data(QString::fromUtf8(s)) { }
    Value(qint16 v) : m_data(v) { }
    Value(qint32 v) : m_data(v) { }
    Value(float v) : m_data(v) { }

    Type type() const { return static_cast<Type>(m_data.index()); }
    bool isEmpty() const { return type() == Type::Empty; }
    bool isNumber() const;

    QString toString() const;
    qint16 toInt16() const;
    qint32 toInt32() const;
    float toFloat() const;
    double toDouble() const;

    // Readable form for tools and logs, e.g. int16:3, float:1.5, string:"a".
    QString describe() const;
    static QString typeName(Type type);

    bool operator==(const Value &other) const { return m_data == other.m_data; }
    bool operator!=(const Value &other) const { return !(*this == other); }

private:
    std::variant<std::monostate, QString, qint16, qint32, float> m_data;
};

// Round to nearest, halves to even, as every float-to-integer conversion in
// the system does. Throws vosk::Error when the result does not fit in 32 bits.
VOSK_EXPORT qint32 roundHalfEvenToInt32(double v);

} // namespace vosk

Q_DECLARE_METATYPE(vosk::Value)
