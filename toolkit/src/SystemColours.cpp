// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "toolkit/SystemColours.h"

#include <QGuiApplication>
#include <QPalette>

namespace toolkit {

QColor titleBarText()
{
    return QColor(255, 255, 255);
}

QColor windowText()
{
    return QGuiApplication::palette().color(QPalette::WindowText);
}

} // namespace toolkit
