// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The drawing canvas: one participant's view of the shared workspace.
//
// The canvas fills itself with a drawing surface. It publishes its
// participant's state (picture file name, colour, viewport, privacy) under
// keys that carry its connection's identity, captures strokes from the left
// mouse button and publishes them as segments, publishes the pointer on every
// move, and draws every segment announced by the service - its own included,
// only once the service echoes it back - in its own participant's colour.
//
// Properties and methods are reachable by name (Q_PROPERTY / Q_INVOKABLE).
// Failures of the service reach the caller of a property set or method as
// vosk::Error; what was done before the failing call stays done.

#include "sketchwell/sketchwell_export.h"
#include "toolkit/Hosting.h"
#include "vosk/Subscriber.h"

#include <QColor>
#include <QString>
#include <memory>

namespace toolkit {
class DrawingSurface;
}
namespace vosk {
class SharedDictionary;
}

class ShDictCanvasPrivate;

class SKETCHWELL_EXPORT ShDictCanvas : public toolkit::HostedControl, public IVoskShDictSubscriber
{
    Q_OBJECT
    Q_CLASSINFO("Description:DictionaryName",
        "This is used to describe the name of the shared dictionary instance to connect to.")
    Q_CLASSINFO("Description:DictionaryLocation",
        "This is a machine name (ip or machine/domain) that the desired shared dictionary "
        "resides on.")
    Q_CLASSINFO(
        "Description:CloseConnection", "Closes an established connection to a dictionary object.")
    Q_CLASSINFO("Description:ConnectToDictionary",
        "Connect to a shared dictionary using the name and location stored in local properties.")
    Q_CLASSINFO("Description:XLocation", "Top left location of object in form")
    Q_CLASSINFO("Description:YLocation", "Top left location of object in form")
    Q_CLASSINFO("Description:ViewableWidth", "Width of viewable canvas on a form.")
    Q_CLASSINFO("Description:ViewableHeight", "Height of viewable canvas on a form.")
    Q_CLASSINFO(
        "Description:privacy", "The higher the value the more privacy there is for a workspace")
    Q_CLASSINFO("Description:Colour",
        "The colour of the user's actions (telepointer, lines, space rectangle)")
    Q_CLASSINFO("Description:Picture",
        "the file name of a picture that represents the user, for the workspace overview to load")

    // Refused (silently) while connected.
    Q_PROPERTY(QString BaseKey READ BaseKey WRITE setBaseKey)
    Q_PROPERTY(QString DictionaryName READ DictionaryName WRITE setDictionaryName)
    Q_PROPERTY(QString DictionaryLocation READ DictionaryLocation WRITE setDictionaryLocation)
    // Published while connected.
    Q_PROPERTY(qint32 XLocation READ XLocation WRITE setXLocation)
    Q_PROPERTY(qint32 YLocation READ YLocation WRITE setYLocation)
    Q_PROPERTY(qint32 ViewableWidth READ ViewableWidth WRITE setViewableWidth)
    Q_PROPERTY(qint32 ViewableHeight READ ViewableHeight WRITE setViewableHeight)
    Q_PROPERTY(qint16 privacy READ privacy WRITE setPrivacy)
    Q_PROPERTY(qint16 Colour READ Colour WRITE setColour)
    Q_PROPERTY(QString Picture READ Picture WRITE setPicture)

public:
    explicit ShDictCanvas(QWidget *parent = nullptr);
    // Closes the connection (removing this participant's keys) before releasing it.
    ~ShDictCanvas() override;

    QString BaseKey() const;
    void setBaseKey(const QString &value);
    QString DictionaryName() const;
    void setDictionaryName(const QString &value);
    QString DictionaryLocation() const;
    void setDictionaryLocation(const QString &value);

    // Does nothing, and touches no service, when not connected.
    Q_INVOKABLE void CloseConnection();
    Q_INVOKABLE void ConnectToDictionary();

    qint32 XLocation() const;
    void setXLocation(qint32 value);
    qint32 YLocation() const;
    void setYLocation(qint32 value);
    qint32 ViewableWidth() const;
    void setViewableWidth(qint32 value);
    qint32 ViewableHeight() const;
    void setViewableHeight(qint32 value);
    qint16 privacy() const;
    void setPrivacy(qint16 value);
    qint16 Colour() const;
    void setColour(qint16 value);
    QString Picture() const;
    void setPicture(const QString &value);

    // Persistence, in the stored order: DictionaryName, DictionaryLocation,
    // BaseKey, XLocation, YLocation, ViewableWidth, ViewableHeight, Privacy,
    // Colour, Picture.
    void InitProperties() override;
    void ReadProperties(const toolkit::PropertyBag &bag) override;
    void WriteProperties(toolkit::PropertyBag &bag) const override;

    // Read-only views for hosts and tests.
    toolkit::DrawingSurface *surface() const;
    // The connection's participant identity; "" when it was never opened.
    QString identity() const;
    // The colour every segment is drawn in: that of Colour.
    QColor lineColour() const;
    bool strokeActive() const;

    // IVoskShDictSubscriber: only OnNotify acts.
    void OnAdd(
        vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value) override;
    void OnChange(
        vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value) override;
    void OnRemove(vosk::SharedDictionary *ShDict, const QString &Key) override;
    void OnNotify(vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value,
        const QString &Who) override;

Q_SIGNALS:
    // The connection went away without CloseConnection (the server stopped,
    // or cut this participant off): nothing is published until the next
    // ConnectToDictionary. `reason` is a sentence for the user.
    void connectionLost(const QString &reason);
    // The connection broke and is trying to come back by itself; strokes
    // made meanwhile reach nobody.
    void reconnecting(const QString &reason);
    // Back, under a new identity; the full state has been published anew.
    void reconnected();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    bool connected() const;
    void publishFullState();
    void drawSegmentOf(const QString &who);

    void mouseDown(qint16 button, float x, float y);
    void mouseMove(qint16 buttons, float x, float y);
    void mouseUp(qint16 button);

    // The data, behind a pointer: a member added later does not change the
    // size or layout of the class that hosts compiled against.
    std::unique_ptr<ShDictCanvasPrivate> d;
};
