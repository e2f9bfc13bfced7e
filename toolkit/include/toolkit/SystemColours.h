// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "toolkit/toolkit_export.h"

#include <QColor>

namespace toolkit {

// The platform colours the controls take from the user's colour scheme.

// The colour of text on a title bar: the background of the canvas surface.
// Qt has no palette role for it; it is white (255, 255, 255) in the usual scheme.
TOOLKIT_EXPORT QColor titleBarText();

// The colour of text in windows, from the application palette (black in the
// usual scheme): the outline of the telepointer and the viewport rectangle.
TOOLKIT_EXPORT QColor windowText();

} // namespace toolkit
