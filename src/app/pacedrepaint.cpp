// SPDX-License-Identifier: GPL-3.0-or-later
#include "pacedrepaint.h"

#include <QCoreApplication>

#include <algorithm>

namespace {
// Painting may take this share of the loop's time, and no more.
constexpr qint64 kTimePerPaintTime = 20;
// The longest the loop goes without looking at pending events.
constexpr qint64 kEventIntervalNs = 4'000'000;
} // namespace

PacedRepaint::PacedRepaint(std::initializer_list<QWidget *> widgets, std::chrono::milliseconds interval,
                           std::function<void()> beforeFrame, std::function<void()> beforeEvents)
    : m_beforeFrame(std::move(beforeFrame)), m_beforeEvents(std::move(beforeEvents)), m_intervalNs(std::chrono::nanoseconds(interval).count())
{
    for (QWidget *w : widgets)
        m_widgets << w;
}

PacedRepaint::~PacedRepaint() { hold(false); }

void PacedRepaint::processEvents()
{
    if (m_sinceEvents.isValid() && m_sinceEvents.nsecsElapsed() < kEventIntervalNs)
        return;
    if (m_beforeEvents)
        m_beforeEvents();
    if (m_held && m_sinceFrame.nsecsElapsed() >= std::max(m_intervalNs, kTimePerPaintTime * m_frameCostNs))
        hold(false); // schedules a repaint of each control with what it holds now
    if (m_held) {
        QCoreApplication::processEvents();
        m_sinceEvents.start();
        return;
    }
    if (m_beforeFrame)
        m_beforeFrame();
    QElapsedTimer painting;
    painting.start();
    QCoreApplication::processEvents();
    m_frameCostNs = painting.nsecsElapsed();
    hold(true);
    m_sinceFrame.start();
    m_sinceEvents.start();
}

void PacedRepaint::showNow()
{
    if (m_beforeEvents)
        m_beforeEvents();
    if (m_beforeFrame)
        m_beforeFrame();
    hold(false);
}

void PacedRepaint::hold(bool held)
{
    if (held == m_held)
        return;
    m_held = held;
    for (const QPointer<QWidget> &w : std::as_const(m_widgets))
        if (w)
            w->setUpdatesEnabled(!held);
}
