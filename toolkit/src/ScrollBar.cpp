// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "toolkit/ScrollBar.h"

#include <QKeyEvent>

namespace toolkit {

ScrollBar::ScrollBar(Qt::Orientation orientation, QWidget *parent)
    : QScrollBar(orientation, parent)
{
}

void ScrollBar::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (orientation() != Qt::Horizontal || (key != Qt::Key_Left && key != Qt::Key_Right))
        return QScrollBar::keyPressEvent(event);
    // Towards the end is to the right, unless the layout runs right to left.
    const bool towardsEnd = (key == Qt::Key_Right) != isRightToLeft();
    triggerAction(towardsEnd ? SliderSingleStepAdd : SliderSingleStepSub);
    event->accept();
}

} // namespace toolkit
