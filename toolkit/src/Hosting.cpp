// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "toolkit/Hosting.h"

#include "toolkit/Placement.h"
#include "toolkit/ToolkitError.h"
#include "toolkit/Twips.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace toolkit {

// Its one home for the type information that a catch in any library matches.
ToolkitError::~ToolkitError() = default;

// --- PropertyBag ---------------------------------------------------------

QVariant PropertyBag::ReadProperty(const QString &name, const QVariant &defaultValue) const
{
    const auto it = m_values.constFind(name);
    return it == m_values.constEnd() ? defaultValue : it.value();
}

void PropertyBag::WriteProperty(
    const QString &name, const QVariant &value, const QVariant &defaultValue)
{
    if (value == defaultValue) {
        // A value left at its default is not stored; one stored earlier goes,
        // so that reading gives the default again.
        if (m_values.remove(name))
            m_order.removeOne(name);
        return;
    }
    if (!m_values.contains(name))
        m_order.append(name);
    m_values.insert(name, value);
}

// --- HostedControl -------------------------------------------------------

// The placement is kept by the widget itself, in whole pixels: a position in
// twips is placed on the nearest pixel (twipsToWholePixels) and reads back as
// that pixel times 15. A left of -20000 twips is placed at -1333 px and reads
// back as -19995 twips.

HostedControl::HostedControl(QWidget *parent)
    : QWidget(parent)
{
}

void HostedControl::setPlacement(
    float leftTwips, float topTwips, float widthTwips, float heightTwips)
{
    placeTwips(this, leftTwips, topTwips, widthTwips, heightTwips);
}

float HostedControl::placementLeft() const
{
    return float(pixelsToTwips(x()));
}

float HostedControl::placementTop() const
{
    return float(pixelsToTwips(y()));
}

float HostedControl::placementWidth() const
{
    return float(pixelsToTwips(width()));
}

float HostedControl::placementHeight() const
{
    return float(pixelsToTwips(height()));
}

void HostedControl::setPlacementLeft(float twips)
{
    move(twipsToWholePixels(twips), y());
}

void HostedControl::setPlacementTop(float twips)
{
    move(x(), twipsToWholePixels(twips));
}

void HostedControl::setPlacementWidth(float twips)
{
    resize(std::max(0, twipsToWholePixels(twips)), height());
}

void HostedControl::setPlacementHeight(float twips)
{
    resize(width(), std::max(0, twipsToWholePixels(twips)));
}

QString HostedControl::description(const char *member) const
{
    const QByteArray key = QByteArrayLiteral("Description:") + member;
    const QMetaObject *meta = metaObject();
    const int index = meta->indexOfClassInfo(key.constData());
    return index < 0 ? QString() : QString::fromUtf8(meta->classInfo(index).value());
}

// --- Calls by name -------------------------------------------------------

// Properties and methods are reached through the control's own qt_metacall,
// which moc generates in the control's translation unit and which calls the
// getter, setter or method directly. Going through QMetaProperty::read/write
// or QMetaMethod::invoke would put Qt's frames between the control and the
// caller; calling qt_metacall ourselves keeps only frames compiled with
// exceptions between them, so whatever the control throws reaches the caller
// intact.

namespace {

    int propertyIndex(QObject *control, const char *name)
    {
        const int index = control->metaObject()->indexOfProperty(name);
        if (index < 0)
            throw ToolkitError(QStringLiteral("The control %1 has no property \"%2\".")
                                   .arg(QString::fromLatin1(control->metaObject()->className()),
                                       QString::fromUtf8(name)));
        return index;
    }

    // The range of an integer property type, or nothing for other types.
    std::optional<std::pair<double, double>> integerRange(QMetaType type)
    {
        const auto range = [](auto zero) {
            using T = decltype(zero);
            return std::make_pair(
                double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max()));
        };
        switch (type.id()) {
        case QMetaType::Char:
            return range(char());
        case QMetaType::SChar:
            return range((signed char)0);
        case QMetaType::UChar:
            return range((unsigned char)0);
        case QMetaType::Short:
            return range(short());
        case QMetaType::UShort:
            return range((unsigned short)0);
        case QMetaType::Int:
            return range(int());
        case QMetaType::UInt:
            return range(0u);
        case QMetaType::Long:
            return range(0l);
        case QMetaType::ULong:
            return range(0ul);
        case QMetaType::LongLong:
            return range(0ll);
        case QMetaType::ULongLong:
            return range(0ull);
        default:
            return std::nullopt;
        }
    }

    bool isNumber(const QVariant &value)
    {
        switch (value.typeId()) {
        case QMetaType::Double:
        case QMetaType::Float:
            return true;
        default:
            return integerRange(value.metaType()).has_value();
        }
    }

    // Converts a value to a property's type. A number that becomes an integer is
    // rounded to the nearest, halves to the even neighbour, and must fit: Qt's own
    // conversion would round halves away from zero and wrap what does not fit.
    QVariant convertForProperty(const QVariant &value, QMetaType type, const char *name)
    {
        const auto fail = [&](const char *why) {
            return ToolkitError(
                QStringLiteral("The property \"%1\" cannot take the value %2: %3.")
                    .arg(QString::fromUtf8(name), value.toString(), QLatin1String(why)));
        };
        const auto range = integerRange(type);
        if (range && isNumber(value) && value.metaType() != type) {
            const double rounded = std::nearbyint(value.toDouble()); // to nearest, ties to even
            if (!std::isfinite(rounded) || rounded < range->first || rounded > range->second)
                throw fail("overflow");
            QVariant converted
                = rounded < 0 ? QVariant(qlonglong(rounded)) : QVariant(qulonglong(rounded));
            converted.convert(type);
            return converted;
        }
        QVariant converted = value;
        if (converted.metaType() != type && !converted.convert(type))
            throw fail("type mismatch");
        return converted;
    }

} // namespace

QVariant getProperty(QObject *control, const char *name)
{
    const int index = propertyIndex(control, name);
    const QMetaProperty property = control->metaObject()->property(index);
    if (!property.isReadable())
        throw ToolkitError(
            QStringLiteral("The property \"%1\" cannot be read.").arg(QString::fromUtf8(name)));

    const QMetaType type = property.metaType();
    const bool isVariant = type == QMetaType::fromType<QVariant>();
    QVariant value = isVariant ? QVariant() : QVariant(type);
    int status = -1;
    void *argv[] = { isVariant ? static_cast<void *>(&value) : value.data(), &value, &status };
    control->qt_metacall(QMetaObject::ReadProperty, index, argv);
    return value;
}

void setProperty(QObject *control, const char *name, const QVariant &value)
{
    const int index = propertyIndex(control, name);
    const QMetaProperty property = control->metaObject()->property(index);
    if (!property.isWritable())
        throw ToolkitError(
            QStringLiteral("The property \"%1\" cannot be set.").arg(QString::fromUtf8(name)));

    const QMetaType type = property.metaType();
    const bool isVariant = type == QMetaType::fromType<QVariant>();
    QVariant converted = isVariant ? value : convertForProperty(value, type, name);
    int status = -1;
    int flags = 0;
    void *argv[] = { isVariant ? static_cast<void *>(&converted) : converted.data(), &converted,
        &status, &flags };
    control->qt_metacall(QMetaObject::WriteProperty, index, argv);
}

void invoke(QObject *control, const char *method)
{
    const QByteArray signature = QByteArray(method) + "()";
    const int index = control->metaObject()->indexOfMethod(signature.constData());
    if (index < 0)
        throw ToolkitError(QStringLiteral("The control %1 has no method \"%2\".")
                               .arg(QString::fromLatin1(control->metaObject()->className()),
                                   QString::fromUtf8(method)));
    // The result, if any, is dropped: moc skips storing it for a null slot.
    void *argv[] = { nullptr };
    control->qt_metacall(QMetaObject::InvokeMetaMethod, index, argv);
}

} // namespace toolkit
