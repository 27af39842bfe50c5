// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <initializer_list>

// For a loop that changes some controls after every item and lets the event
// loop run after every item: the controls take every change at once, but
// repaint only once per frame. Repainting a long list for every file costs a
// hundred times what patching that file does, and no screen shows more than
// a frame at a time anyway.
//
// A frame comes at most every `interval`, and less often where painting is
// slow, so that painting takes at most a twentieth of the loop's time.
//
// The event loop itself runs at most every few milliseconds, not after every
// item: on a real window system one look at the pending events costs as much
// as the system calls of a small file's patch. Input, other controls and
// closing are handled within those few milliseconds (plus one item's work),
// far below what a person notices.
class PacedRepaint {
public:
    // `beforeFrame` runs right before each frame (and before showNow()):
    // work that only matters to what is painted, such as scrolling a list
    // to its current entry, waits for it.
    // `beforeEvents` runs right before the event loop runs (and before
    // showNow()): changes that only someone looking at the controls can
    // see, such as the current entry and the bar's position, are made then,
    // once, instead of after every item.
    PacedRepaint(std::initializer_list<QWidget *> widgets, std::chrono::milliseconds interval,
                 std::function<void()> beforeFrame = {}, std::function<void()> beforeEvents = {});
    // The controls paint again, showing what they hold at the end.
    ~PacedRepaint();
    PacedRepaint(const PacedRepaint &) = delete;
    PacedRepaint &operator=(const PacedRepaint &) = delete;

    // The event-processing step, after an item: the event loop runs when
    // it has not run for a few milliseconds (always the first time), and the
    // controls repaint in it when a frame is due (always in the first one).
    void processEvents();
    // Lets the controls paint as soon as events are processed, for instance by
    // a message box that waits for the user.
    void showNow();

private:
    void hold(bool held);

    QList<QPointer<QWidget>> m_widgets;
    std::function<void()> m_beforeFrame;
    std::function<void()> m_beforeEvents;
    qint64 m_intervalNs;
    qint64 m_frameCostNs = 0;
    QElapsedTimer m_sinceFrame;
    QElapsedTimer m_sinceEvents;
    bool m_held = false;
};
