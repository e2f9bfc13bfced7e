// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/SharedDictionary.h"

#include <QString>
#include <functional>
#include <vector>

// A subscriber that writes down every call, and can run a hook inside it.
struct Event
{
    QString kind; // add, change, remove, notify
    QString key;
    // Default-constructed for a remove, which brings no value.
    vosk::Value value;
    // Filled for notify only; the other kinds leave it a null string.
    QString who;
};

// Each callback turns its arguments into an Event and hands it to record(), so events holds the
// calls in the order they came.
class Recorder : public IVoskShDictSubscriber
{
public:
    std::vector<Event> events;
    // May be left empty; otherwise it runs before the callback returns.
    std::function<void(const Event &)> hook;

    void OnAdd(vosk::SharedDictionary *, const QString &key, const vosk::Value &value) override
    {
        record({ QStringLiteral("add"), key, value, QString() });
    }
    void OnChange(vosk::SharedDictionary *, const QString &key, const vosk::Value &value) override
    {
        record({ QStringLiteral("change"), key, value, QString() });
    }
    void OnRemove(vosk::SharedDictionary *, const QString &key) override
    {
        record({ QStringLiteral("remove"), key, vosk::Value(), QString() });
    }
    void OnNotify(vosk::SharedDictionary *, const QString &key, const vosk::Value &value,
        const QString &who) override
    {
        record({ QStringLiteral("notify"), key, value, who });
    }

    // Matches the whole kind exactly, so a misspelt one gives 0.
    int count(const QString &kind) const
    {
        return int(std::count_if(
            events.begin(), events.end(), [&](const Event &e) { return e.kind == kind; }));
    }

private:
    void record(const Event &e)
    {
        // Stored before the hook runs, so the hook finds this event last in events. The hook gets
        // the caller's own object, not the vector's element, so it stays valid if a nested
        // callback makes the vector grow.
        events.push_back(e);
        if (hook)
            hook(e);
    }
};
