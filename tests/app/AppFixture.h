// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Small helpers shared by the window tests: a loaded main window, a recorder
// of what the user is told, and finding elements by their names.

#include "UserMessages.h"
#include "frmMain.h"
#include "frmOverview.h"

#include <toolkit/Hosting.h>
#include <toolkit/Twips.h>

#include <QRectF>
#include <QSlider>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <memory>

// Records every failure the windows report instead of showing a modal box.
class FailureRecorder
{
public:
    FailureRecorder()
    {
        app::setFailureReporter([this](QWidget *window, const QString &text) {
            windows.append(window);
            texts.append(text);
        });
    }
    ~FailureRecorder() { app::setFailureReporter({}); }
    FailureRecorder(const FailureRecorder &) = delete;
    FailureRecorder &operator=(const FailureRecorder &) = delete;

    QList<QWidget *> windows;
    QStringList texts;
};

// A main window as the program starts it: made, loaded and shown.
inline std::unique_ptr<frmMain> startMainWindow()
{
    auto window = std::make_unique<frmMain>();
    window->load();
    window->show();
    return window;
}

template<typename T = QWidget> T *element(QWidget *window, const char *name)
{
    T *found = window->findChild<T *>(QLatin1String(name));
    if (!found)
        qWarning("no element named %s", name);
    return found;
}

// The twips a length lands on when a widget is placed on whole pixels.
inline double snappedTwips(double twips)
{
    return toolkit::pixelsToTwips(toolkit::twipsToWholePixels(twips));
}

inline QVariant prop(QObject *control, const char *name)
{
    return toolkit::getProperty(control, name);
}

// Where the slider's handle is, to click it without moving it.
inline QPoint sliderHandleCentre(QSlider *slider)
{
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.tickPosition = slider->tickPosition();
    option.tickInterval = slider->tickInterval();
    option.upsideDown = false;
    option.direction = slider->layoutDirection();
    return slider->style()
        ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider)
        .center();
}
