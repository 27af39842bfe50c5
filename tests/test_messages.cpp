// SPDX-License-Identifier: GPL-3.0-or-later
// The real message box (DialogMessagePresenter) on the offscreen platform:
// its details part and how it shows long paths. Each case acts on the box
// from within its own modal loop, as the person in front of it would.
#include "messages.h"
#include "windowsupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>

#include <functional>

namespace {

const QChar kBreak(0x200B);

// Runs `script` on the box once it is up and active; the box is closed
// afterwards if the script left it open (a failed check), so nothing hangs.
void whenBoxShows(std::function<void(QMessageBox &)> script)
{
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, script] {
        QPointer<QMessageBox> box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        QApplication::setActiveWindow(box);
        if (QTest::qWaitForWindowActive(box))
            script(*box);
        else
            QTest::qFail("the box did not become active", __FILE__, __LINE__);
        if (box && box->isVisible())
            box->reject();
    });
    timer->start();
}

QAbstractButton *detailsButton(QMessageBox &box)
{
    for (QAbstractButton *button : box.buttons())
        if (box.buttonRole(button) == QMessageBox::ActionRole)
            return button;
    return nullptr;
}

// The lines the label's text falls into at the label's width, wrapped as a
// label wraps (at the places the line-breaking rules allow), each with its
// natural width; the breaks the box put in are taken out of the texts.
struct Line {
    QString text;
    qreal width;
};
QList<Line> wrappedLines(const QLabel &label)
{
    QList<Line> lines;
    const int width = label.contentsRect().width();
    for (const QString &paragraph : label.text().split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, label.font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines << Line{paragraph.mid(line.textStart(), line.textLength()).remove(kBreak), line.naturalTextWidth()};
        }
        layout.endLayout();
    }
    return lines;
}

QString pathOf(const QString &start, const QString &folder, int length, const QString &name)
{
    QString path = start;
    while (path.size() + folder.size() + name.size() + 1 <= length)
        path += folder;
    // The last folder's name grows to make up the length.
    path += QString(length - path.size() - name.size() - 1, QLatin1Char('0'));
    return path + QLatin1Char('/') + name;
}

} // namespace

class TestMessages : public QObject {
    Q_OBJECT
private slots:
    // The details stand behind "Show Details...", whole, and can be selected
    // and copied with the keys; the box's own text is the one given. One
    // line per file of a long run is made into the box's text while the box
    // is already up, yet whatever the person does first already finds it all.
    void detailsBehindTheirButton_data()
    {
        QTest::addColumn<int>("lines");
        QTest::newRow("two files") << 2;
        QTest::newRow("a run over 20,000 files") << 20000;
    }
    void detailsBehindTheirButton()
    {
        QFETCH(int, lines);
        MessageRequest request;
        request.kind = MessageKind::Information;
        request.title = QStringLiteral("Velmora - Done");
        request.text = QStringLiteral("Patched 1 out of 2 video file(s).");
        request.details = QStringLiteral("/rec/a.avi: patched\r\n/rec/b b.avi: could not write to the file");
        QString details = QStringLiteral("/rec/a.avi: patched\n/rec/b b.avi: could not write to the file");
        for (int i = 2; i < lines; ++i) {
            const QString line = QStringLiteral("\npatched: /rec/2024/05/03/%1.avi (\"qIVG\" at byte 112 -> \"MJPG\")").arg(i);
            request.details += line;
            details += line;
        }

        QGuiApplication::clipboard()->clear();
        bool acted = false;
        whenBoxShows([&](QMessageBox &box) {
            QCOMPARE(box.text(), request.text);
            auto *edit = box.findChild<QTextEdit *>();
            QVERIFY(edit);
            QVERIFY(!edit->isVisible());
            QAbstractButton *show = detailsButton(box);
            QVERIFY(show);
            QVERIFY(input::click(show));
            QTRY_VERIFY(edit->isVisible());
            QCOMPARE(edit->toPlainText(), details);
            QCOMPARE(box.detailedText(), details);
            QVERIFY(edit->isReadOnly());
            QCOMPARE(edit->font(), box.findChild<QTextEdit *>()->document()->defaultFont());
            input::key(Qt::Key_A, Qt::ControlModifier);
            input::key(Qt::Key_C, Qt::ControlModifier);
            QCOMPARE(QGuiApplication::clipboard()->text(), details);
            acted = true;
            QVERIFY(input::click(box.button(QMessageBox::Ok)));
        });
        DialogMessagePresenter presenter;
        QCOMPARE(presenter.show(nullptr, request), MessageButton::Ok);
        QVERIFY(acted);
    }

    // Left alone, a long run's box takes in its details by itself.
    void longDetailsArriveWithoutInput()
    {
        MessageRequest request;
        request.kind = MessageKind::Information;
        request.title = QStringLiteral("Velmora - Done");
        request.text = QStringLiteral("Patched 20000 out of 20000 video file(s).");
        for (int i = 0; i < 20000; ++i)
            request.details += QStringLiteral("patched: /rec/%1.avi (\"qIVG\" at byte 112 -> \"MJPG\")\n").arg(i);
        bool acted = false;
        whenBoxShows([&](QMessageBox &box) {
            QTRY_COMPARE(box.detailedText(), request.details);
            acted = true;
            box.accept();
        });
        DialogMessagePresenter presenter;
        presenter.show(nullptr, request);
        QVERIFY(acted);
    }

    void noDetailsNoButton()
    {
        MessageRequest request;
        request.kind = MessageKind::Error;
        request.text = QStringLiteral("Could not open file \"/rec/a.avi\"");
        bool acted = false;
        whenBoxShows([&](QMessageBox &box) {
            QVERIFY(box.detailedText().isEmpty());
            QVERIFY(!detailsButton(box));
            QCOMPARE(box.buttons().size(), 1);
            acted = true;
            QVERIFY(input::click(box.button(QMessageBox::Ok)));
        });
        DialogMessagePresenter presenter;
        QCOMPARE(presenter.show(nullptr, request), MessageButton::Ok);
        QVERIFY(acted);
    }

    // A path of 300 characters in an error box: every line of the label fits
    // its width, the label fits the box and the box the screen, and the
    // file's name stands whole on one line.
    void longPathsWrap_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name"); // seen whole on one line; empty when it is too long for that

        const QString name = QStringLiteral("ch01_20240101_000000.avi");
        // Digits after a '/' stick to it: the text alone has no place to break.
        const QString days = pathOf("/share/Surveillance", "/20240101", 300, name);
        QCOMPARE(days.size(), 300);
        QTest::newRow("a folder per day") << QStringLiteral("Could not write to file \"%1\"").arg(days) << name;
        const QString blanks = pathOf("/media/user", "/Front door cam", 300, name);
        QTest::newRow("blanks in the folders") << QStringLiteral("Could not open file \"%1\"").arg(blanks) << name;
        const QString longName = QStringLiteral("/rec/") + QString(200, QLatin1Char('x')) + QStringLiteral(".avi");
        QTest::newRow("a name longer than a line") << QStringLiteral("Could not read file \"%1\"").arg(longName)
                                                  << QString();
        QTest::newRow("paths one per line")
            << QStringLiteral("Patched 0 out of 2 video file(s).\n\n2 file(s) were not converted: ffmpeg failed.\n%1\n%2")
                   .arg(days, pathOf("/share/Surveillance", "/20240102", 300, "ch02.avi"))
            << QStringLiteral("ch02.avi");
    }
    void longPathsWrap()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        MessageRequest request;
        request.kind = MessageKind::Error;
        request.title = QStringLiteral("Velmora - Error");
        request.text = text;
        const MessageRequest given = request;

        bool acted = false;
        whenBoxShows([&](QMessageBox &box) {
            auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(label);
            // The same text, only with places to break.
            QCOMPARE(QString(label->text()).remove(kBreak), text);

            const QList<Line> lines = wrappedLines(*label);
            QVERIFY(lines.size() > 1);
            for (const Line &line : lines)
                QVERIFY2(line.width <= label->contentsRect().width(), qPrintable(line.text));
            QVERIFY(label->heightForWidth(label->width()) <= label->height());
            QVERIFY(box.rect().contains(label->geometry()));
            QVERIFY(box.screen()->availableGeometry().contains(box.frameGeometry()));
            if (!name.isEmpty()) {
                bool whole = false;
                for (const Line &line : lines)
                    whole = whole || line.text.contains(name);
                QVERIFY(whole);
            }
            acted = true;
            QVERIFY(input::click(box.button(QMessageBox::Ok)));
        });
        DialogMessagePresenter presenter;
        presenter.show(nullptr, request);
        QVERIFY(acted);
        QCOMPARE(request.text, given.text);
    }

    // What is copied from the label is the real text, with no invisible
    // breaks in it; text that another program copies is left alone.
    void copiedPathIsTheRealOne()
    {
        const QString path = pathOf("/share/Surveillance", "/20240101", 300, "ch01.avi");
        MessageRequest request;
        request.kind = MessageKind::Error;
        request.text = QStringLiteral("Could not open file \"%1\"").arg(path);

        bool acted = false;
        whenBoxShows([&](QMessageBox &box) {
            auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(label);
            QVERIFY(label->text().contains(kBreak));
            // The person selects the path with the mouse and presses Ctrl+C.
            const int start = label->text().indexOf(QLatin1Char('/'));
            label->setSelection(start, label->text().size() - 1 - start);
            label->setFocus(Qt::MouseFocusReason);
            QCOMPARE(input::focusedControl(), label);
            input::key(Qt::Key_C, Qt::ControlModifier);
            QCOMPARE(QGuiApplication::clipboard()->text(), path);

            label->setSelection(0, label->text().size());
            input::key(Qt::Key_C, Qt::ControlModifier);
            QCOMPARE(QGuiApplication::clipboard()->text(), request.text);

            const QString elsewhere = QStringLiteral("a") + kBreak + QStringLiteral("b");
            QGuiApplication::clipboard()->setText(elsewhere);
            QCOMPARE(QGuiApplication::clipboard()->text(), elsewhere);
            acted = true;
            QVERIFY(input::click(box.button(QMessageBox::Ok)));
        });
        DialogMessagePresenter presenter;
        presenter.show(nullptr, request);
        QVERIFY(acted);
    }
};

QTEST_MAIN(TestMessages)
#include "test_messages.moc"
