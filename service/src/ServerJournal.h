// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// How the server gets the journal of each instance. Internal to the library:
// the program sets it up through DictionaryServer's own options, the tests
// that link the service's objects call it directly.

#include <QString>
#include <functional>
#include <memory>

namespace vosk {

class DictionaryServer;

namespace journal {
    class JournalStore;
}

// Makes the store of a new instance's journal, on the server's thread. The
// default keeps every journal in memory (MemoryJournalStore).
using JournalFactory
    = std::function<std::unique_ptr<journal::JournalStore>(const QString &instance)>;

// Applies to instances created from now on; an empty factory restores the
// default.
void setJournalFactory(DictionaryServer &server, JournalFactory factory);

} // namespace vosk
