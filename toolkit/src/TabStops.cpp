// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "toolkit/TabStops.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QWidget>

#include <algorithm>

namespace toolkit {

namespace {

    bool takesTabFocus(const QWidget *widget, const QWidget *window)
    {
        // isVisibleTo asks whether the widget would show once the window does, so this also works
        // before the window is shown.
        return widget->window() == window && (widget->focusPolicy() & Qt::TabFocus)
            && widget->isEnabled() && widget->isVisibleTo(window) && !widget->focusProxy();
    }

    // The options that `button` is exclusive with, itself included.
    QList<QAbstractButton *> groupOf(const QAbstractButton *button)
    {
        // A button group takes precedence over autoExclusive; a non-exclusive one yields an empty
        // list, so none of its buttons is passed over.
        if (QButtonGroup *group = button->group())
            return group->exclusive() ? group->buttons() : QList<QAbstractButton *> {};
        if (!button->autoExclusive() || !button->parentWidget())
            return {};
        QList<QAbstractButton *> siblings;
        const auto children
            = button->parentWidget()->findChildren<QAbstractButton *>(Qt::FindDirectChildrenOnly);
        for (QAbstractButton *sibling : children) {
            // Siblings in a button group of their own are exclusive there, not with these.
            if (sibling->autoExclusive() && sibling->isCheckable() && !sibling->group())
                siblings.append(sibling);
        }
        return siblings;
    }

} // namespace

// An unchecked option gives way only to a checked one that Tab can reach. If that one is disabled
// or hidden, or none is checked, the unchecked options stay stops, so the group remains reachable
// by keyboard.
bool passedOverByTab(const QWidget *widget)
{
    const auto *button = qobject_cast<const QAbstractButton *>(widget);
    if (!button || !button->isCheckable() || button->isChecked())
        return false;
    const QWidget *window = button->window();
    const QList<QAbstractButton *> group = groupOf(button);
    return std::any_of(group.cbegin(), group.cend(), [&](const QAbstractButton *other) {
        return other != button && other->isChecked() && takesTabFocus(other, window);
    });
}

bool focusNextTabStop(QWidget *window, bool next)
{
    QWidget *start = QApplication::focusWidget();
    if (!start || start->window() != window)
        start = window;
    QWidget *candidate = start;
    // The focus chain is a ring, so the walk ends back at the start. The start is tested last: a
    // lone tab stop gets the focus again and the result is true.
    do {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (takesTabFocus(candidate, window) && !passedOverByTab(candidate)) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    } while (candidate != start);
    return false;
}

} // namespace toolkit
