// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "frmOverview.h"

#include "UserMessages.h"
#include <toolkit/Placement.h>

#include <toolkit/Hosting.h>
#include <toolkit/Twips.h>
#include <vistrelkit/Vistrel.h>

#include <workspace/Strokes.h>

#include <QCloseEvent>
#include <QKeySequence>
#include <QShortcut>

namespace {

constexpr double Scale = 4.0;

} // namespace

frmOverview::frmOverview(QWidget *parent)
    : QWidget(parent, frmOverview::WindowFlags)
{
    setObjectName(QStringLiteral("frmOverview"));
    setWindowTitle(QStringLiteral("Vistrel"));
    // The client area's place on the screen and its size when the window is made.
    setGeometry(toolkit::twipsToPixelRect(10125, 1875, 6240, 3765));
    m_outerPixels = size();

    // No stored property but its size: every persistent property takes its default.
    m_vistrel = new Vistrel(this);
    m_vistrel->setObjectName(QStringLiteral("Vistrel1"));
    m_vistrel->InitProperties();
    m_vistrel->setPlacement(-120, -120, 2775, 2175);

    // Keeping the picture: no visible element, only the usual key for saving.
    auto *save = new QShortcut(QKeySequence::Save, this);
    save->setObjectName(QStringLiteral("savePictureShortcut"));
    connect(save, &QShortcut::activated, this, &frmOverview::savePicture);
}

frmOverview::~frmOverview() = default;

void frmOverview::load(const toolkit::HostedControl &canvas)
{
    toolkit::setProperty(m_vistrel, "scaleX", Scale);
    toolkit::setProperty(m_vistrel, "scaleY", Scale);

    // Divide in double precision, then round to the float the window takes.
    const double scaleY = toolkit::getProperty(m_vistrel, "scaleY").toDouble();
    setOuterHeightTwips(float(double(canvas.placementHeight()) / scaleY));
    const double scaleX = toolkit::getProperty(m_vistrel, "scaleX").toDouble();
    setOuterWidthTwips(float(double(canvas.placementWidth()) / scaleX));

    // The control takes the size the window reports, not the computed quotient.
    m_vistrel->setPlacementHeight(outerHeightTwips());
    m_vistrel->setPlacementWidth(outerWidthTwips());
}

void frmOverview::savePicture()
{
    const QString fileName = app::askSaveFileName(this, tr("Save the Workspace's Picture"),
        tr("PNG pictures (*.png)"), QStringLiteral("png"));
    if (fileName.isEmpty())
        return; // cancelled
    workspace::PictureWriter writer(fileName);
    if (!writer.write(m_vistrel->strokePicture()))
        app::reportFailure(this, tr("Could not save the picture.") + QStringLiteral("\n\n")
                + writer.errorString());
}

float frmOverview::outerWidthTwips() const
{
    return float(toolkit::pixelsToTwips(frameGeometry().width()));
}

float frmOverview::outerHeightTwips() const
{
    return float(toolkit::pixelsToTwips(frameGeometry().height()));
}

void frmOverview::setOuterWidthTwips(float twips)
{
    m_outerPixels.setWidth(toolkit::twipsToWholePixels(twips));
    applyOuterSize();
}

void frmOverview::setOuterHeightTwips(float twips)
{
    m_outerPixels.setHeight(toolkit::twipsToWholePixels(twips));
    applyOuterSize();
}

QMargins frmOverview::frameMargins() const
{
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
        outer.right() - inner.right(), outer.bottom() - inner.bottom());
}

void frmOverview::applyOuterSize()
{
    m_appliedMargins = frameMargins();
    const int width = m_outerPixels.width() - m_appliedMargins.left() - m_appliedMargins.right();
    const int height = m_outerPixels.height() - m_appliedMargins.top() - m_appliedMargins.bottom();
    resize(qMax(1, width), qMax(1, height));
}

bool frmOverview::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Paint:
        // The window manager frames the window only after it is shown, and
        // some tell nothing but a repaint; correct the size once that is done.
        if (!m_correctionPending && frameMargins() != m_appliedMargins) {
            m_correctionPending = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_correctionPending = false;
                    if (frameMargins() != m_appliedMargins)
                        applyOuterSize();
                },
                Qt::QueuedConnection);
        }
        break;
    default:
        break;
    }
    return handled;
}

void frmOverview::closeEvent(QCloseEvent *event)
{
    // Closing is never refused; a failing close is told and the window goes.
    app::runHandler(this, tr("Could not close the overview's connection."),
        [this] { toolkit::invoke(m_vistrel, "CloseConnection"); });
    event->accept();
    Q_EMIT unloaded();
}
