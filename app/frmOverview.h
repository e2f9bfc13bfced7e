// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QMargins>
#include <QSize>
#include <QWidget>
#include <Qt>

class Vistrel;

namespace toolkit {
class HostedControl;
}

// The overview window: holds the overview control Vistrel1, which shows the
// whole workspace scaled down by 4, sizes itself to the scaled workspace and
// closes the control's connection when it is closed.
class frmOverview : public QWidget
{
    Q_OBJECT
public:
    // Makes the window with its design-time geometry; load() sizes it.
    // Both windows: a title, a close and a minimise button, no maximise button.
    static constexpr Qt::WindowFlags WindowFlags = Qt::Window | Qt::WindowTitleHint
        | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

    explicit frmOverview(QWidget *parent = nullptr);
    ~frmOverview() override;

    // The load sequence: sets the scales and sizes the window and Vistrel1
    // from the size of the main window's canvas.
    void load(const toolkit::HostedControl &canvas);

    Vistrel *Vistrel1() const { return m_vistrel; }

    // Ctrl+S: asks for a file name and saves the workspace's picture at full
    // size, with the strokes Vistrel1 has drawn so far; a failure is told.
    void savePicture();

    // The window's outer size, title bar and borders included, in twips.
    float outerWidthTwips() const;
    float outerHeightTwips() const;
    void setOuterWidthTwips(float twips);
    void setOuterHeightTwips(float twips);

Q_SIGNALS:
    // The window was closed and its control's connection closed.
    void unloaded();

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    QMargins frameMargins() const;
    void applyOuterSize();

    Vistrel *m_vistrel = nullptr;
    // The outer size asked for, in pixels. The frame is known only once the
    // window manager has framed the window, so the client size is corrected
    // whenever the frame's margins change.
    QSize m_outerPixels;
    QMargins m_appliedMargins;
    bool m_correctionPending = false;
};
