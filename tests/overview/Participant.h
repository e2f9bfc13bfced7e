// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// A participant played through a plain connection to the shared dictionary:
// it publishes keys and sends codes the way a canvas does, so that a real
// overview can be driven key by key.

#include "vosk/SharedDictionary.h"
#include "vosk/Subscriber.h"
#include "workspace/Protocol.h"

#include <QList>
#include <QString>

struct ParticipantState
{
    QString picture;
    qint16 colour = 0;
    qint32 x = 0;
    qint32 y = 0;
    qint32 width = 8295;
    qint32 height = 7935;
    qint16 privacy = 0;
};

class Participant : public IVoskShDictSubscriber
{
public:
    explicit Participant(const QString &prefix = QString())
        : base(prefix)
    {
    }
    ~Participant() override { close(); }

    void open(const QString &name, const QString &location)
    {
        m_dict.Subscriptions(this).Add(workspace::NewOverviewKey);
        m_dict.Open(name, vosk::Value(location));
        m_dict.Activate();
    }
    void close()
    {
        m_dict.setSubscriptions(this, nullptr);
        m_dict.Close();
    }
    QString who() const { return m_dict.Identity(); }
    // Operations sent that the server has not yet sequenced.
    qsizetype pending() const { return m_dict.pendingOperations(); }

    // Writes the full state in the canvas's order and ends with code 6.
    void publish(const ParticipantState &published)
    {
        state = published;
        write(workspace::PicturePrefix, workspace::FilenameField, published.picture);
        write(workspace::CanvasPrefix, workspace::ColourField, published.colour);
        write(workspace::LocationPrefix, workspace::XField, published.x);
        write(workspace::LocationPrefix, workspace::YField, published.y);
        write(workspace::LocationPrefix, workspace::WidthField, published.width);
        write(workspace::LocationPrefix, workspace::HeightField, published.height);
        write(workspace::PrivacyPrefix, workspace::ValueField, published.privacy);
        notify(workspace::CanvasChangeKey, workspace::ParticipantState);
    }
    void moveViewport(qint32 x, qint32 y)
    {
        write(workspace::LocationPrefix, workspace::XField, x);
        write(workspace::LocationPrefix, workspace::YField, y);
        notify(workspace::LocationChangeKey, workspace::ViewportMoved);
    }
    void setPrivacy(qint16 level)
    {
        write(workspace::PrivacyPrefix, workspace::ValueField, level);
        notify(workspace::PrivacyChangeKey, workspace::PrivacyChanged);
    }
    void movePointer(float x, float y, const QString &notificationKey = workspace::MouseChangeKey)
    {
        write(workspace::MousePrefix, workspace::XField, x);
        write(workspace::MousePrefix, workspace::YField, y);
        notify(notificationKey, workspace::PointerMoved);
    }
    // Writes a segment's two points and sends `code` (1 segment, 2 start).
    void segment(
        float oldX, float oldY, float newX, float newY, qint16 code = workspace::StrokeSegment)
    {
        write(workspace::CanvasPrefix, workspace::OldXField, oldX);
        write(workspace::CanvasPrefix, workspace::OldYField, oldY);
        write(workspace::CanvasPrefix, workspace::NewXField, newX);
        write(workspace::CanvasPrefix, workspace::NewYField, newY);
        notify(workspace::CanvasChangeKey, code);
    }
    void write(const QString &prefix, const QString &field, const vosk::Value &value)
    {
        m_dict.setItem(workspace::key(prefix, who(), field, base), value);
    }
    void notify(const QString &key, qint16 code) { m_dict.Notify(base + key, vosk::Value(code)); }

    // Codes heard on "/newoverview"; a canvas answers each with its full state.
    QList<qint16> requests;
    bool answerRequests = true;

    void OnAdd(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnChange(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnRemove(vosk::SharedDictionary *, const QString &) override { }
    void OnNotify(vosk::SharedDictionary *, const QString &key, const vosk::Value &value,
        const QString &) override
    {
        if (key != workspace::NewOverviewKey)
            return;
        requests.append(value.toInt16());
        if (answerRequests && value.toInt16() == workspace::OverviewRequest)
            publish(state);
    }

    ParticipantState state;
    // Put in front of every key written or notified, to play another workspace.
    QString base;

private:
    vosk::SharedDictionary m_dict;
};
