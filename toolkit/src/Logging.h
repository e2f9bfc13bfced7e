// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The toolkit's messages: QT_LOGGING_RULES="vistrel.toolkit.debug=true" shows them all.
Q_DECLARE_LOGGING_CATEGORY(lcToolkit)
