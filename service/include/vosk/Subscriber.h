// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/Value.h"
#include "vosk/vosk_export.h"

namespace vosk {
class SharedDictionary;
}

// The interface through which the service calls a subscriber. All calls come
// on the thread that owns the SharedDictionary, one at a time. A subscriber may
// call the service from inside a callback. An exception thrown by a callback is
// caught and logged by the service.
class VOSK_EXPORT IVoskShDictSubscriber
{
public:
    // Out of line, so that the interface's type information lives in the library alone.
    virtual ~IVoskShDictSubscriber();
    virtual void OnAdd(vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value) = 0;
    virtual void OnChange(vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value) = 0;
    virtual void OnRemove(vosk::SharedDictionary *ShDict, const QString &Key) = 0;
    virtual void OnNotify(vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value,
                          const QString &Who) = 0;
};
