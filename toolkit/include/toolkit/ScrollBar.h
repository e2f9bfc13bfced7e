// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "toolkit/toolkit_export.h"

#include <QScrollBar>

namespace toolkit {

// A scrollbar whose arrow keys move the thumb the way they point.
//
// QScrollBar turns its controls round (invertedControls) so that the wheel
// scrolls the way a page does. QAbstractSlider applies that same flag to the
// Left and Right keys, so on a horizontal bar Right moves the thumb towards
// the start. This bar takes Left and Right itself: Right moves the thumb
// right on the screen (towards the end, or towards the start where the
// layout runs right to left), Left the other way. The wheel and every other
// key keep Qt's handling.
class TOOLKIT_EXPORT ScrollBar : public QScrollBar
{
    Q_OBJECT
public:
    explicit ScrollBar(Qt::Orientation orientation, QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

} // namespace toolkit
