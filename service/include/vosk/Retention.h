// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

namespace vosk {

// What becomes of a notification once it has been delivered: whether the
// instance keeps it in its history, which joiners and reconnecting
// connections are brought up to date from.
enum class Retention : quint8 {
    // An event of the moment: delivered to those connected, never replayed.
    Transient = 0,
    // Part of the instance's history: every one is kept and replayed to
    // joiners, with the sender's writes that led up to it.
    History = 1,
    // Announces a state: only the last one per sender, key and value is kept.
    Latest = 2,
};

} // namespace vosk
