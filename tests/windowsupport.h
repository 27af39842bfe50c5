// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-ins for the person in front of the window: a presenter that records
// every message box instead of blocking, a file chooser that hands in a
// prepared selection, and a keyboard and a mouse that deliver their input
// where the platform does.
#pragma once

#include "messages.h"
#include "opendialog.h"

#include <QApplication>
#include <QGuiApplication>
#include <QList>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <functional>

class RecordingMessages final : public MessagePresenter {
public:
    MessageButton show(QWidget *, const MessageRequest &request) override
    {
        shown << request;
        if (onShow)
            onShow(request);
        return answer ? answer(request) : request.buttons.first();
    }
    QStringList texts() const
    {
        QStringList out;
        for (const MessageRequest &r : shown)
            out << r.text;
        return out;
    }

    QList<MessageRequest> shown;
    std::function<void(const MessageRequest &)> onShow;
    std::function<MessageButton(const MessageRequest &)> answer;
};

class ScriptedChooser final : public FileChooser {
public:
    std::optional<QByteArrayList> choose(QWidget *, const QString &title, const QString &filterLabel,
                                         const QString &initialDir, const QString &) override
    {
        lastTitle = title;
        lastFilter = filterLabel;
        lastInitialDir = initialDir;
        return next;
    }
    std::optional<QByteArray> chooseFolder(QWidget *, const QString &title, const QString &initialDir) override
    {
        lastFolderTitle = title;
        lastInitialDir = initialDir;
        return nextFolder;
    }

    std::optional<QByteArrayList> next;
    std::optional<QByteArray> nextFolder;
    QString lastFolderTitle;
    QString lastTitle;
    QString lastFilter;
    QString lastInitialDir;
};


// Input as the platform delivers it: through the window, never to an inner
// widget directly. Keys go to the window that has the keyboard focus, which
// hands them to its focus widget (QApplication::focusWidget()); a click goes
// to the window at a point, which hands it to the widget under that point.
// Sending to a widget's inner parts can pass where a real keyboard fails: an
// editable combo box, for one, is the focus widget and passes keys on to its
// line edit without the line edit's event filters seeing them.
namespace input {

// Shows the window and makes it the active one, so that it takes keys.
[[nodiscard]] inline bool showActive(QWidget &window)
{
    window.show();
    QApplication::setActiveWindow(&window);
    return QTest::qWaitForWindowActive(&window);
}

// One key pressed and released on the keyboard.
inline void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWindow *window = QGuiApplication::focusWindow();
    QTEST_ASSERT(window);
    QTest::keyClick(window, key, modifiers);
}

// One key pressed and released while `window` is where the keyboard's keys
// go. Qt may hold no window as having the keyboard then: the offscreen
// platform holds none once a menu has closed, and X without a window manager
// none until the window is first clicked; yet X gives each key to the window
// under the pointer, and Qt hands it to that window's focus widget. A window
// that has the keyboard (an open menu, say) takes the key as with key().
inline void keyInto(QWidget &window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWindow *target = QGuiApplication::focusWindow();
    if (!target)
        target = window.windowHandle();
    QTEST_ASSERT(target);
    QTest::keyClick(target, key, modifiers);
}

// Types `text`, one key per character (Shift with the capitals).
inline void type(const QString &text)
{
    for (const QChar c : text) {
        QWindow *window = QGuiApplication::focusWindow();
        QTEST_ASSERT(window);
        const char ascii = c.toLatin1();
        QTEST_ASSERT(ascii >= 0x20 && ascii < 0x7f);
        const Qt::KeyboardModifiers modifiers = c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier;
        QTest::sendKeyEvent(QTest::Click, window, QTest::asciiToKey(ascii), QString(c), modifiers);
    }
}

// Clicks `control` at `at` (its own coordinates) where it stands in its
// window. False, with nothing clicked, when something else is under that
// point (the control is hidden, covered or outside the window).
[[nodiscard]] inline bool click(QWidget *control, QPoint at, Qt::MouseButton button = Qt::LeftButton)
{
    QWidget *window = control->window();
    QWindow *handle = window->windowHandle();
    if (!handle || !window->isVisible())
        return false;
    const QPoint inWindow = control->mapTo(window, at);
    QWidget *under = window->childAt(inWindow);
    if (!under && window->rect().contains(inWindow))
        under = window; // a window with no child there, a menu's item, say
    if (under != control && !control->isAncestorOf(under))
        return false;
    QTest::mouseClick(handle, button, Qt::NoModifier, inWindow);
    return true;
}

// Clicks the middle of `control`.
[[nodiscard]] inline bool click(QWidget *control, Qt::MouseButton button = Qt::LeftButton)
{
    return click(control, control->rect().center(), button);
}

// The control that has the keyboard focus: QApplication::focusWidget(), or
// the control whose focus it holds for it (a spin box hands its focus to its
// line edit; an editable combo box keeps the focus itself).
inline QWidget *focusedControl()
{
    QWidget *focus = QApplication::focusWidget();
    while (focus && focus->parentWidget() && focus->parentWidget()->focusProxy() == focus)
        focus = focus->parentWidget();
    return focus;
}

} // namespace input
