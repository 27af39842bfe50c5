// SPDX-License-Identifier: GPL-3.0-or-later
#include "messages.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QMessageBox>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>

#include <memory>
#include <thread>

namespace {

// ZERO WIDTH SPACE: a place where a line may break, with nothing to see.
constexpr QChar kBreak(0x200B);
// A run without blanks this long is most likely a path; shorter ones are
// words and left alone.
constexpr qsizetype kLongRun = 40;
// Even a part with no separator in it (a very long file name) may break
// after this many characters, so that no part is wider than the box may
// grow; shorter names stay whole on one line.
constexpr int kLongestPart = 80;

// The box's label breaks lines only where the Unicode rules allow, and
// they allow none in "/2024/01/01/..." (digits after a '/' stick to it), so
// such a path ran off the right edge. Long runs get a break after each
// separator, and long parts one every kLongestPart characters.
QString withLineBreaks(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype end = i;
        while (end < text.size() && !text[end].isSpace())
            ++end;
        if (end == i) {
            out += text[i++];
            continue;
        }
        const QStringView run = QStringView(text).sliced(i, end - i);
        i = end;
        if (run.size() <= kLongRun) {
            out += run;
            continue;
        }
        int part = 0;
        for (qsizetype k = 0; k < run.size(); ++k) {
            const QChar c = run[k];
            out += c;
            ++part;
            if (k + 1 == run.size() || c.isHighSurrogate() || run[k + 1].isMark())
                continue; // never between the halves of one character
            if (c == QLatin1Char('/') || c == QLatin1Char('\\') || part >= kLongestPart) {
                out += kBreak;
                part = 0;
            }
        }
    }
    return out;
}

// Details longer than this are made into the box's text on a thread of their
// own while the box is shown: one line per file of a long run (20,000 lines)
// takes the text area some 35 ms to take in, time in which the window could
// not even be repainted.
constexpr qsizetype kDetailsMadeAside = 256 * 1024;
// What the text area holds for the moment: the first lines, so that even
// then it holds nothing but the details themselves.
constexpr int kLinesForTheMoment = 100;

// Makes the details' document on a thread of its own and puts it into the
// box's text area when it is ready, and at the latest before any input
// reaches the program: whatever a person reads, selects or copies from the
// box is the whole of the details.
class DetailsMadeAside final : public QObject {
public:
    DetailsMadeAside(QTextEdit &edit, const QString &details) : QObject(&edit), m_edit(&edit)
    {
        QThread *const gui = thread();
        m_maker = std::thread([this, details, gui] {
            auto document = std::make_unique<QTextDocument>();
            document->setUndoRedoEnabled(false);
            document->setPlainText(details);
            document->moveToThread(gui);
            m_made = std::move(document);
            // Dropped unharmed when the box is gone by then.
            QMetaObject::invokeMethod(this, [this] { putInPlace(); }, Qt::QueuedConnection);
        });
        qApp->installEventFilter(this);
    }
    ~DetailsMadeAside() override
    {
        if (m_maker.joinable())
            m_maker.join();
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::InputMethod:
            putInPlace();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void putInPlace()
    {
        if (!m_maker.joinable())
            return;
        m_maker.join(); // at most the rest of the making
        qApp->removeEventFilter(this);
        QTextDocument *const shown = m_edit->document();
        m_made->setDefaultFont(shown->defaultFont());
        m_made->setDefaultTextOption(shown->defaultTextOption());
        m_made->setDocumentMargin(shown->documentMargin());
        QTextDocument *const made = m_made.release();
        made->setParent(m_edit);
        m_edit->setDocument(made); // the one it had goes with its owner
    }

    QTextEdit *m_edit;
    std::unique_ptr<QTextDocument> m_made;
    std::thread m_maker;
};

QMessageBox::StandardButton standardButton(MessageButton button)
{
    switch (button) {
    case MessageButton::Ok: return QMessageBox::Ok;
    case MessageButton::Cancel: return QMessageBox::Cancel;
    case MessageButton::Abort: return QMessageBox::Abort;
    }
    return QMessageBox::Ok;
}
} // namespace

MessageButton DialogMessagePresenter::show(QWidget *parent, const MessageRequest &request)
{
    QMessageBox box(parent);
    switch (request.kind) {
    case MessageKind::Information: box.setIcon(QMessageBox::Information); break;
    case MessageKind::Error: box.setIcon(QMessageBox::Critical); break;
    case MessageKind::Plain: box.setIcon(QMessageBox::NoIcon); break;
    }
    box.setWindowTitle(request.title);
    box.setTextFormat(Qt::PlainText);
    // A carriage return would show as a stray glyph; the line break alone is
    // what the texts mean.
    QString text = request.text;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QString shown = text.contains(kBreak) ? text : withLineBreaks(text);
    box.setText(shown);
    if (shown != text) {
        // What is copied from the label (a selection, or the whole box) is
        // the text without the breaks: a path pasted elsewhere must be the
        // real one. Only text that came from this box is touched.
        QClipboard *clipboard = QGuiApplication::clipboard();
        const auto withoutBreaks = [clipboard, text](QClipboard::Mode mode) {
            const QString copied = clipboard->text(mode);
            if (!copied.contains(kBreak))
                return;
            QString plain = copied;
            plain.remove(kBreak);
            if (text.contains(plain) || plain.contains(text))
                clipboard->setText(plain, mode);
        };
        QObject::connect(clipboard, &QClipboard::dataChanged, &box,
                         [withoutBreaks] { withoutBreaks(QClipboard::Clipboard); });
        QObject::connect(clipboard, &QClipboard::selectionChanged, &box,
                         [withoutBreaks] { withoutBreaks(QClipboard::Selection); });
    }
    if (!request.details.isEmpty()) {
        QString details = request.details;
        details.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        // Read-only and selectable; Ctrl+A and Ctrl+C in the box select and
        // copy it while it shows.
        QTextEdit *edit = nullptr;
        if (details.size() > kDetailsMadeAside) {
            qsizetype cut = 0;
            for (int line = 0; line < kLinesForTheMoment && cut >= 0; ++line)
                cut = details.indexOf(QLatin1Char('\n'), cut + 1);
            box.setDetailedText(details.left(cut));
            edit = box.findChild<QTextEdit *>();
        }
        if (edit)
            new DetailsMadeAside(*edit, details);
        else
            box.setDetailedText(details);
    }
    QMessageBox::StandardButtons buttons;
    for (MessageButton b : request.buttons)
        buttons |= standardButton(b);
    box.setStandardButtons(buttons);
    box.exec();
    const auto clicked = box.standardButton(box.clickedButton());
    for (MessageButton b : request.buttons)
        if (standardButton(b) == clicked)
            return b;
    // Closed by Escape or the window's close button: the least harmful answer.
    return request.buttons.contains(MessageButton::Cancel) ? MessageButton::Cancel : MessageButton::Ok;
}

MessageRequest unhandledErrorMessage(const QString &applicationTitle, const QString &errorText)
{
    QString message = errorText;
    if (!message.endsWith(QLatin1Char('.')))
        message += QLatin1Char('.');
    MessageRequest request;
    request.kind = MessageKind::Error;
    request.title = applicationTitle;
    request.text = QStringLiteral("%1%2Press OK to ignore and risk data corruption.%3Press Abort to kill the program.")
                       .arg(message, QStringLiteral("\n\n"), QStringLiteral("\n"));
    request.buttons = {MessageButton::Ok, MessageButton::Abort};
    return request;
}
