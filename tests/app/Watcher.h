// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// A participant of its own in the test: a real connection to the test's
// dictionary server that records the notifications and departures it sees.

#include <vosk/SharedDictionary.h>
#include <vosk/Subscriber.h>

#include <QObject>
#include <QStringList>
#include <QTest>

class Watcher : public QObject, public IVoskShDictSubscriber
{
    Q_OBJECT
public:
    struct Note
    {
        QString key;
        int code;
        QString who;
    };

    explicit Watcher(const QString &location, const QString &name = QStringLiteral("ShDict"))
    {
        vosk::LocalDictionary &patterns = m_dict.Subscriptions(this);
        for (const char *key : { "/shdictcanvas/change", "/newoverview", "/location/change",
                 "/privacy/change", "/watcher/mark" })
            patterns.Add(QLatin1String(key));
        connect(&m_dict, &vosk::SharedDictionary::OnUserLeave, this,
            [this](const QString &who) { left.append(who); });
        m_dict.Open(name, location);
        m_dict.Activate();
    }
    ~Watcher() override
    {
        m_dict.setSubscriptions(this, nullptr);
        m_dict.Close();
    }

    vosk::Value item(const QString &key) const { return m_dict.Item(key); }

    // The identities that sent `code` on `key`, in the order seen.
    QStringList senders(const QString &key, int code) const
    {
        QStringList who;
        for (const Note &n : notes)
            if (n.key == key && n.code == code)
                who.append(n.who);
        return who;
    }
    int count(const QString &key, int code, const QString &who) const
    {
        return int(senders(key, code).count(who));
    }

    // Everything sent before this call has reached the watcher once the mark echoes back.
    bool sync()
    {
        const int mark = ++m_marks;
        m_dict.Notify(QStringLiteral("/watcher/mark"), qint32(mark));
        return QTest::qWaitFor([&] { return m_seenMark >= mark; }, 10000);
    }

    QList<Note> notes;
    QStringList left;

    void OnAdd(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnChange(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnRemove(vosk::SharedDictionary *, const QString &) override { }
    void OnNotify(vosk::SharedDictionary *, const QString &key, const vosk::Value &value,
        const QString &who) override
    {
        if (key == QLatin1String("/watcher/mark")) {
            m_seenMark = value.toInt32();
            return;
        }
        notes.append({ key, value.toInt32(), who });
    }

private:
    vosk::SharedDictionary m_dict;
    int m_marks = 0;
    int m_seenMark = 0;
};
