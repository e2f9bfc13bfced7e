// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "toolkit/toolkit_export.h"

class QWidget;

namespace toolkit {

// Tab and Shift+Tab with option groups as single stops: a group of options
// (exclusive buttons sharing a QButtonGroup, or auto-exclusive ones sharing a
// parent) takes the focus on its selected option, and the keys pass over the
// others; the arrow keys move between the options. A group with no selected
// option that can take the focus keeps a stop on every option.
//
// Moves the focus inside `window` to the next (or previous) stop and returns
// true; returns false when there is none, so that the caller can fall back to
// QWidget::focusNextPrevChild.
TOOLKIT_EXPORT bool focusNextTabStop(QWidget *window, bool next);

// Whether Tab passes over `widget` because it is an option whose group has
// another option selected.
TOOLKIT_EXPORT bool passedOverByTab(const QWidget *widget);

} // namespace toolkit
