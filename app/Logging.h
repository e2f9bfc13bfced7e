// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The program's own messages: QT_LOGGING_RULES="vistrel.app.debug=true" shows them all.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
