// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The workspace overview control: shows the whole shared workspace scaled
// down, with every participant's picture in a frame of the participant's
// colour, its telepointer, its shaded viewport rectangle and every stroke.
//
// The control holds its own connection to the shared dictionary. A host sets
// the scales, the connection type and the dictionary's name and location, and
// calls ConnectToDictionary; the control then subscribes to the canvases'
// notification keys, asks every canvas to publish its state, and builds its
// display from what the canvases publish.

#include "toolkit/Elements.h"
#include "toolkit/Hosting.h"
#include "vistrelkit/vistrelkit_export.h"
#include "vosk/Subscriber.h"
#include "vosk/Value.h"

#include <QImage>
#include <QString>
#include <memory>

namespace toolkit {
class DrawingSurface;
}
namespace vosk {
class SharedDictionary;
}

class VistrelPrivate;

class VISTRELKIT_EXPORT Vistrel : public toolkit::HostedControl, public IVoskShDictSubscriber
{
    Q_OBJECT
    // Properties and methods in the order of the control's dispatch interface.
    Q_PROPERTY(QString BaseKey READ BaseKey WRITE setBaseKey)
    Q_PROPERTY(QString DictionaryName READ DictionaryName WRITE setDictionaryName)
    Q_PROPERTY(QString DictionaryLocation READ DictionaryLocation WRITE setDictionaryLocation)
    Q_PROPERTY(double scaleX READ scaleX WRITE setScaleX)
    Q_PROPERTY(double scaleY READ scaleY WRITE setScaleY)
    Q_PROPERTY(QString ClientORServer READ ClientORServer WRITE setClientORServer)
    Q_CLASSINFO("Description:DictionaryName",
        "This is used to describe the name of the shared dictionary instance to connect to.")
    Q_CLASSINFO("Description:DictionaryLocation",
        "This is a machine name (ip or machine/domain) that the desired shared dictionary "
        "resides on.")
    Q_CLASSINFO(
        "Description:CloseConnection", "Closes an established connection to a dictionary object.")
    Q_CLASSINFO("Description:ConnectToDictionary",
        "Connect to a shared dictionary using the name and location stored in local properties.")
    Q_CLASSINFO("Description:ClientORServer", "If the overview acts as a client or server")

public:
    explicit Vistrel(QWidget *parent = nullptr);
    ~Vistrel() override;

    // Prefix of every key the overview subscribes to or reads. A set is
    // refused silently while connected.
    QString BaseKey() const;
    void setBaseKey(const QString &baseKey);
    QString DictionaryName() const;
    void setDictionaryName(const QString &name);
    QString DictionaryLocation() const;
    void setDictionaryLocation(const QString &location);

    // Unsubscribes and closes, connected or not. Registry and display stay:
    // the participants shown freeze where they are.
    Q_INVOKABLE void CloseConnection();
    // Subscribes, opens ("Server" exactly: on this machine, without a
    // location; anything else: at DictionaryLocation), activates, and asks
    // every canvas to publish its state. Failures of the service pass through.
    Q_INVOKABLE void ConnectToDictionary();

    // A workspace x is shown at x / scaleX, a y at y / scaleY.
    double scaleX() const;
    void setScaleX(double scale);
    double scaleY() const;
    void setScaleY(double scale);
    QString ClientORServer() const;
    void setClientORServer(const QString &type);

    // Persistence through the host.
    void InitProperties() override;
    void ReadProperties(const toolkit::PropertyBag &bag) override;
    void WriteProperties(toolkit::PropertyBag &bag) const override;

    // Calls from the service.
    void OnAdd(
        vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value) override;
    void OnChange(
        vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value) override;
    void OnRemove(vosk::SharedDictionary *ShDict, const QString &Key) override;
    void OnNotify(vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value,
        const QString &Who) override;

    // Read-only inspection for hosts and tests.
    toolkit::DrawingSurface *surface() const;
    const toolkit::ElementArray<toolkit::ShapeElement> &colourLine() const;
    const toolkit::ElementArray<toolkit::ImageElement> &picPerson() const;
    const toolkit::ElementArray<toolkit::ShapeElement> &pointer() const;
    const toolkit::ElementArray<toolkit::ShapeElement> &space() const;
    // Number of participant slots handed out so far; never decreases.
    qint16 personCount() const;
    // Slot of a registered identity, 0 for one without an entry.
    qint16 personSlot(const QString &who) const;
    // Whether the service reports this control's connection open, asked now.
    bool connected() const;

    // The workspace at full size (one pixel per 15 twips, as large as a
    // canvas that spans the workspace) on the canvas's white, with every
    // stroke this control has drawn so far, in the colour it drew it in, each
    // line as a canvas draws it. For the host's saving of the picture; not
    // part of the control's dispatch interface.
    QImage strokePicture() const;

Q_SIGNALS:
    // The connection broke and is trying to come back by itself.
    void reconnecting(const QString &reason);
    // Back, and the canvases have been asked to publish again.
    void reconnected();
    // The connection broke and did not come back: the display stays as it was.
    void connectionLost(const QString &reason);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void handleUserLeave(const QString &who);
    void registerParticipant(const QString &who);
    void changePrivacy(const QString &who);
    void moveViewport(const QString &who);
    void movePointer(const QString &who);
    void drawSegment(const QString &who);

    qint16 slotOf(const QString &who) const;
    QString keyOf(const QString &prefix, const QString &who, const QString &field) const;
    vosk::Value item(const QString &key) const;
    float scaledX(const vosk::Value &value) const;
    float scaledY(const vosk::Value &value) const;

    // The data, behind a pointer: a member added later does not change the
    // size or layout of the class that hosts compiled against.
    std::unique_ptr<VistrelPrivate> d;
};
