// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QSet>
#include <QSlider>
#include <QWidget>
#include <memory>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollBar;
class ShDictCanvas;
class frmOverview;

namespace app {

// A slider that reports a click: the user pressed the mouse on it and released
// it, wherever the press moved the slider (a drag of the handle or a page
// step on the groove). Keyboard changes are no click.
class ClickableSlider : public QSlider
{
    Q_OBJECT
public:
    using QSlider::QSlider;

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};

} // namespace app

// The main window: the participant's canvas under a fixed viewport, its two
// scrollbars, and the connection settings that drive the canvas and the
// overview window's control.
class frmMain : public QWidget
{
    Q_OBJECT
public:
    // Makes the window and its elements with their design-time settings.
    explicit frmMain(QWidget *parent = nullptr);
    ~frmMain() override;

    // The start-up sequence; run it once before showing the window.
    void load();

    // The one overview window, made and loaded at its first use (again after
    // the user closed it).
    frmOverview *overviewWindow();
    ShDictCanvas *Canvas1() const { return m_canvas; }
    // What the window last asked of the controls.
    bool isConnected() const { return m_connected; }

protected:
    void closeEvent(QCloseEvent *event) override;
    // Each option group is one Tab stop, on its selected option.
    bool focusNextPrevChild(bool next) override;

private:
    void createElements();
    void setFocusOrder();

    void connectClicked();
    void connectControls();
    void disconnectControls();
    void closeControlsQuietly();
    void colourClicked(int index);
    void connectionTypeClicked();
    void privacyClicked();
    void scrollHorizontally(int position);
    void scrollVertically(int position);

    void setSettingsEnabled(bool enabled);
    // The title tells while a control's connection is trying to come back.
    void showReconnecting(const QObject *control, bool reconnecting);
    QString connectionType() const;

    ShDictCanvas *m_canvas = nullptr;
    QScrollBar *m_hScroll = nullptr;
    QScrollBar *m_vScroll = nullptr;
    QGroupBox *m_settingsFrame = nullptr;
    QLineEdit *m_txtName = nullptr;
    QLineEdit *m_txtPicture = nullptr;
    QLineEdit *m_txtDictName = nullptr;
    QLineEdit *m_txtLocation = nullptr;
    QButtonGroup *m_colourGroup = nullptr;
    QRadioButton *m_optColour[4] = {};
    QRadioButton *m_optClient = nullptr;
    QRadioButton *m_optServer = nullptr;
    QPushButton *m_cmdConnect = nullptr;
    app::ClickableSlider *m_privacySlider = nullptr;

    std::unique_ptr<frmOverview> m_overview;
    // The user closed the overview window; it is made anew at its next use.
    bool m_overviewUnloaded = false;
    bool m_connected = false;
    QSet<const QObject *> m_reconnecting;
};
