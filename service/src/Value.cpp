// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "vosk/Value.h"

#include "vosk/Error.h"

#include <QCoreApplication>
#include <QLocale>
#include <charconv>
#include <cmath>
#include <limits>

namespace vosk {

namespace {

    // Numbers in strings are read the same way on every machine, whatever the
    // user's locale: a dot for decimals and no group separators.
    double parseNumber(const Value &value, const QString &text)
    {
        QLocale c = QLocale::c();
        // The C locale by itself takes "1,234" as 1234. With this option the comma makes the
        // conversion fail, and the throw below reports it.
        c.setNumberOptions(QLocale::RejectGroupSeparator);
        bool ok = false;
        const double v = c.toDouble(text.trimmed(), &ok);
        if (!ok)
            throw Error(QCoreApplication::translate("vosk", "Cannot convert %1 to a number.")
                            .arg(value.describe()));
        return v;
    }

    [[noreturn]] void outOfRange(const Value &value, const char *target)
    {
        throw Error(QCoreApplication::translate("vosk", "The value %1 is out of range for %2.")
                        .arg(value.describe(), QLatin1String(target)));
    }

    // Shortest decimal form that reads back as the very same float.
    QString floatToString(float f)
    {
        // Spelled out here so that the sign bit or payload of a NaN does not show in the text.
        if (std::isnan(f))
            return QStringLiteral("nan");
        if (std::isinf(f))
            return f < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
        // Shortest round trip, plain decimal unless an exponent is shorter.
        char buffer[64];
        // Without a precision argument to_chars writes the fewest digits that single out the
        // float: 0.1f gives "0.1", not the longer digits of its double. It adds no terminating
        // zero, hence the length taken from result.ptr.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, f);
        return QString::fromLatin1(buffer, result.ptr - buffer);
    }

    double roundHalfEven(double v)
    {
        const double lower = std::floor(v);
        const double fraction = v - lower;
        if (fraction > 0.5)
            return lower + 1;
        if (fraction < 0.5)
            return lower;
        // A tie goes to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5, whose floor is -3,
        // gives -2. An infinity also ends up here, its fraction being NaN, and stays infinite, so
        // the callers' range checks refuse it.
        return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
    }

} // namespace

qint32 roundHalfEvenToInt32(double v)
{
    // NaN compares false with both limits below, so it would reach the cast, which is undefined
    // for it.
    if (std::isnan(v))
        throw Error(QCoreApplication::translate("vosk", "Cannot convert nan to a 32-bit integer."));
    // Rounded before the range check: 2147483647.4 becomes 2147483647 and passes, 2147483647.5
    // becomes 2147483648 and throws.
    const double r = roundHalfEven(v);
    if (r < double(std::numeric_limits<qint32>::min())
        || r > double(std::numeric_limits<qint32>::max()))
        throw Error(QCoreApplication::translate(
            "vosk", "The value %1 is out of range for a 32-bit integer.")
                        .arg(QString::number(v, 'g', 17)));
    return qint32(r);
}

bool Value::isNumber() const
{
    const Type t = type();
    return t == Type::Int16 || t == Type::Int32 || t == Type::Float32;
}

QString Value::toString() const
{
    switch (type()) {
    case Type::Empty:
        return QString();
    case Type::String:
        return std::get<QString>(m_data);
    case Type::Int16:
        return QString::number(std::get<qint16>(m_data));
    case Type::Int32:
        return QString::number(std::get<qint32>(m_data));
    case Type::Float32:
        return floatToString(std::get<float>(m_data));
    }
    return QString();
}

double Value::toDouble() const
{
    switch (type()) {
    case Type::Empty:
        return 0.0;
    case Type::String:
        return parseNumber(*this, std::get<QString>(m_data));
    case Type::Int16:
        return std::get<qint16>(m_data);
    case Type::Int32:
        return std::get<qint32>(m_data);
    case Type::Float32:
        return std::get<float>(m_data);
    }
    return 0.0;
}

qint32 Value::toInt32() const
{
    switch (type()) {
    case Type::Empty:
        return 0;
    case Type::Int16:
        return std::get<qint16>(m_data);
    case Type::Int32:
        return std::get<qint32>(m_data);
    case Type::String:
    case Type::Float32: {
        // A double holds each 32-bit integer exactly, so the comparison with the limits is exact.
        // Text rounds as floats do: "2.5" gives 2.
        const double v = toDouble();
        if (std::isnan(v))
            outOfRange(*this, "a 32-bit integer");
        const double r = roundHalfEven(v);
        if (r < double(std::numeric_limits<qint32>::min())
            || r > double(std::numeric_limits<qint32>::max()))
            outOfRange(*this, "a 32-bit integer");
        return qint32(r);
    }
    }
    return 0;
}

qint16 Value::toInt16() const
{
    if (type() == Type::Int16)
        return std::get<qint16>(m_data);
    double r = 0;
    if (type() == Type::Int32) {
        r = std::get<qint32>(m_data);
    } else {
        // Takes the empty value, which gives 0, as well as strings and floats. An Int32 skips
        // this, being whole already, and shares the range check: 40000 throws.
        const double v = toDouble();
        if (std::isnan(v))
            outOfRange(*this, "a 16-bit integer");
        r = roundHalfEven(v);
    }
    if (r < std::numeric_limits<qint16>::min() || r > std::numeric_limits<qint16>::max())
        outOfRange(*this, "a 16-bit integer");
    return qint16(r);
}

float Value::toFloat() const
{
    switch (type()) {
    case Type::Empty:
        return 0.0f;
    case Type::Float32:
        return std::get<float>(m_data);
    case Type::Int16:
        return float(std::get<qint16>(m_data));
    case Type::Int32:
        return float(std::get<qint32>(m_data));
    case Type::String: {
        const double v = toDouble();
        // Checked while still a double, since narrowing a finite value beyond the float range is
        // undefined. Text for an infinity or NaN passes, as a float can hold those.
        if (std::isfinite(v) && std::fabs(v) > double(std::numeric_limits<float>::max()))
            outOfRange(*this, "a 32-bit float");
        return float(v);
    }
    }
    return 0.0f;
}

QString Value::describe() const
{
    switch (type()) {
    case Type::Empty:
        return QStringLiteral("empty");
    case Type::String: {
        QString s = std::get<QString>(m_data);
        // Backslashes go first: the other way round, the ones put before quotes would be doubled
        // too. The text a"b becomes a\"b.
        s.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('"'), QLatin1String("\\\""));
        return QStringLiteral("string:\"%1\"").arg(s);
    }
    // Numbers read as type and content, such as int16:5.
    default:
        return typeName(type()) + QLatin1Char(':') + toString();
    }
}

QString Value::typeName(Type type)
{
    switch (type) {
    case Type::Empty:
        return QStringLiteral("empty");
    case Type::String:
        return QStringLiteral("string");
    case Type::Int16:
        return QStringLiteral("int16");
    case Type::Int32:
        return QStringLiteral("int32");
    case Type::Float32:
        return QStringLiteral("float");
    }
    return QStringLiteral("unknown");
}

} // namespace vosk
