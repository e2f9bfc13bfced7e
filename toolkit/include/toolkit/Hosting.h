// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "toolkit/toolkit_export.h"

#include <QHash>
#include <QVariant>
#include <QWidget>

namespace toolkit {

// Named values a host stores for a control. Reading a name that is not stored
// gives the default; writing a value equal to its default stores nothing, so
// that defaults can change later.
class TOOLKIT_EXPORT PropertyBag
{
public:
    QVariant ReadProperty(const QString &name, const QVariant &defaultValue = QVariant()) const;
    void WriteProperty(const QString &name, const QVariant &value,
                       const QVariant &defaultValue = QVariant());
    bool contains(const QString &name) const { return m_values.contains(name); }
    // The names in the order they were first written.
    QStringList names() const { return m_order; }

private:
    QHash<QString, QVariant> m_values;
    QStringList m_order;
};

// The base of a control that a host places on a window. The host places and
// sizes it in twips and reads the placement back (snapped to whole pixels);
// it creates it either fresh (InitProperties) or from stored properties
// (ReadProperties), saves it (WriteProperties), and hears from it, by the
// stored name, when a persistent property changed.
//
// A placement in twips lands on whole pixels (twipsToWholePixels) and reads
// back as that pixel times 15: a left of -20000 twips is placed at -1333 px
// and reads back as -19995.
//
// Properties and methods are reachable by name through Qt's meta-object
// system (Q_PROPERTY, Q_INVOKABLE); descriptions are Q_CLASSINFO entries
// named "Description:<member>".
class TOOLKIT_EXPORT HostedControl : public QWidget
{
    Q_OBJECT
public:
    explicit HostedControl(QWidget *parent = nullptr);

    void setPlacement(float leftTwips, float topTwips, float widthTwips, float heightTwips);
    float placementLeft() const;
    float placementTop() const;
    float placementWidth() const;
    float placementHeight() const;
    void setPlacementLeft(float twips);
    void setPlacementTop(float twips);
    void setPlacementWidth(float twips);
    void setPlacementHeight(float twips);

    virtual void InitProperties() = 0;
    virtual void ReadProperties(const PropertyBag &bag) = 0;
    virtual void WriteProperties(PropertyBag &bag) const = 0;

    // The description a designer shows for a property or method, or "".
    QString description(const char *member) const;

Q_SIGNALS:
    void propertyChanged(const QString &storedName);

protected:
    void PropertyChanged(const QString &storedName) { Q_EMIT propertyChanged(storedName); }
};

// Calls a property or method by name, as a host does. Throws ToolkitError when
// the member does not exist (or a value does not convert to the property's
// type); exceptions thrown by the control pass through, since the call goes
// straight to the control's moc-generated qt_metacall with no Qt frame between.
// Inside a QObject, call these qualified (toolkit::setProperty), or
// QObject::setProperty hides them.
TOOLKIT_EXPORT QVariant getProperty(QObject *control, const char *name);
TOOLKIT_EXPORT void setProperty(QObject *control, const char *name, const QVariant &value);
TOOLKIT_EXPORT void invoke(QObject *control, const char *method);

} // namespace toolkit
