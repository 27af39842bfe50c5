// SPDX-License-Identifier: GPL-3.0-or-later
#include "unit1.h"

#include "backup/backup.h"
#include "codeboxes.h"
#include "convert/ffmpeglocation.h"
#include "droppaths.h"
#include "entryhints.h"
#include "run/filejob.h"
#include "glyphs.h"
#include "avi/fourcc.h"
#include "avi/patch.h"
#include "intake/filenames.h"
#include "messages.h"
#include "pacedrepaint.h"
#include "avi/riff.h"
#include "run/stopsignals.h"
#include "system/uniquefd.h"
#include "versioncaption.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QListWidgetItem>
#include <QMimeData>
#include <QScreen>
#include <QStringDecoder>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

namespace {

const QString kApplicationTitle = QStringLiteral("Velmora");

// Long hints, set when the window is created.
const QString kHintMjpeg = QStringLiteral(
    "Quick Setting and fix for Foscam or QNAP Surveillance Station Recordings.\n\nThis \"patches\" a QNAP "
    "Surveillance Station or Foscam AVI recording file \nto be compatible with applications like VLC "
    "(VideoLAN).\n\nThis is for OLDER MJPEG recordings, like from older Foscam models.\n=> This trick might not "
    "work with QuickTime Player!");
const QString kHintMp4 = QStringLiteral(
    "Quick Setting for Foscam or QNAP Surveillance Station Recordings.\n\nThis \"patches\" a QNAP Surveillance "
    "Station or Foscam AVI recording file \nto be compatible with applications like VLC (VideoLAN).\n\nThis is "
    "for newer MP4 recordings, like from newer Foscam HD models.\n=> Audio might NOT work with this patch.");
const QString kHintMp4Audio = QStringLiteral(
    "Quick Setting for Foscam or QNAP Surveillance Station Recordings. \n\nThis \"patches\" a Foscam or QNAP "
    "Surveillance Station AVI recording file\nto be compatible with applications like VLC (VideoLAN).\n\nThis "
    "is for newer MP4 recordings, like from newer Foscam HD models.\n=> Audio will be converted with this fix "
    "(requires ffmpeg).");
const QString kHintSelectFiles = QStringLiteral(
    "Select one or more AVI files you'd like to modify ...\n\nDrag and Drop, on the application window, can be "
    "used as well.\nLinux: Drag and Drop from sources that have not been mounted might not work.\nMac OS X: Drag "
    "and Drop on the Dock Icon works as well.\n\nCAUTION: Files WILL be modified!\nConsider making a backup "
    "before clicking then \"Change FourCC\" or any of the \"Fix\" buttons.");
const QString kHintChangeFourCC = QStringLiteral(
    "Change the FourCC code of the AVI files in the list on the right\nThe original files WILL be modified - "
    "consider pressing \"Make a Backup\" first!");

const QString kInfoText = QStringLiteral(
    "Velmora was originally written to \"fix\" QNAP Surveillance recordings.\n\nThe AVI files of these "
    "recordings, use a rather uncommon FourCC/Codec called \"qIVG\" and most media players cannot play this "
    "format.\n\nA well known application under Windows (called FourCC Changer) allows you to change the FourCC "
    "(codec) code. Since qIVG seems compatible with Motion JPEG (MJPG), changing the FourCC code to MJPG will "
    "make these AVI's playable in applications like VideoLAN VLC.\n\nNote: Newer IP-Cameras and QNAP NVRs use "
    "MPEG4 (q264), which is compatible with H264, so it works for newer recording formats as well.\n\n"
    "Unfortunately, FourCC Changer is only available under the Windows platform, so I decided to write my own "
    "program to \"fix\" my QNAP recordings.\n\nAs you can see, I went a little further and this application now "
    "allows changing FourCC codes on other platforms as well.\n\nPlease be aware that this application will "
    "modify the selected file - making a backup is recommended before clicking the \"Change FourCC\" or any of "
    "the \"Fix QNAP\" buttons.\n\nUse this application at your own risk!");

// The size the stored layout was drawn for; anchored controls keep their
// distance to the right and bottom edges of this size.
constexpr int kDesignWidth = 594;
constexpr int kDesignHeight = 463;

QString displayPath(const QByteArray &path) { return QString::fromUtf8(path); }
QString displayPath(const std::string &path) { return displayPath(QByteArray::fromStdString(path)); }

// True when something that can be reached stands at `path`; a link whose
// target is gone counts as nothing.
bool somethingAt(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    return !name.isEmpty() && ::stat(name.constData(), &st) == 0;
}

// The files a line of a closing box is about, one per line: the first ten,
// then how many more.
QString namedFiles(const QStringList &names)
{
    constexpr int kNamesShown = 10;
    QString text;
    for (int i = 0; i < names.size() && i < kNamesShown; ++i)
        text += QLatin1Char('\n') + names[i];
    if (names.size() > kNamesShown)
        text += QStringLiteral("\n... and %1 more").arg(names.size() - kNamesShown);
    return text;
}

// The lines of the closing box for files that kept their old audio (or, for
// the last kind, are no longer at their place), with their names; a
// conversion left beside its recording is named as left there.
QString notConvertedLines(velmora::ConversionOutcome outcome, const QByteArrayList &paths)
{
    const std::string_view reason = velmora::conversionFailureReason(outcome);
    const QString what = outcome == velmora::ConversionOutcome::SwapFailedSetAside
                             ? QStringLiteral("were not converted and are missing")
                             : QStringLiteral("were not converted");
    QStringList names;
    for (const QByteArray &path : paths) {
        QString name = displayPath(path);
        if (velmora::conversionLeftBeside(outcome))
            name += QStringLiteral(" (converted copy left there as %1)")
                        .arg(displayPath(velmora::outputName(path.toStdString())));
        names << name;
    }
    return QStringLiteral("%1 file(s) %2: %3.")
               .arg(paths.size())
               .arg(what, QString::fromUtf8(reason.data(), qsizetype(reason.size())))
        + namedFiles(names);
}

// The line of the closing box for files whose header window did not hold
// the code the run looked for, and which preset fits the ones whose video
// stream carries a recorder's code.
QString notHoldingLine(const QByteArrayList &paths, const velmora::FourCC &current, const QString &currentText)
{
    QMap<QString, int> fitting; // button caption -> files
    for (const QByteArray &path : paths) {
        const velmora::RiffReport report = velmora::readStreamCodes(path.toStdString());
        for (const velmora::StreamCodes &stream : report.streams) {
            if (!stream.format || *stream.format == current)
                continue;
            if (const velmora::Preset *preset = velmora::presetFixing(*stream.format)) {
                ++fitting[QString::fromUtf8(preset->caption.data(), qsizetype(preset->caption.size()))];
                break;
            }
        }
    }
    QString line = QStringLiteral("%1 file(s) did not hold \"%2\" in their header.").arg(paths.size()).arg(currentText);
    for (auto it = fitting.cbegin(); it != fitting.cend(); ++it)
        line += QStringLiteral(" \"%1\" fits %2 of them.").arg(it.key()).arg(it.value());
    return line;
}

// The closing text of a backup run. It says "created of your file(s)" only
// when every copy was newly made. Otherwise it counts the new copies, gives
// one line per cause for files whose earlier backup was kept, and names the
// files left without a backup, the first few of a long list.
QString backupSummary(int listed, int created, const std::map<velmora::BackupOutcome, int> &kept,
                      const QByteArrayList &notBackedUp)
{
    if (created == listed)
        return QStringLiteral("Backup(s) have been created of your file(s).");
    QString text = QStringLiteral("Backup(s) have been created of %1 out of %2 file(s).").arg(created).arg(listed);
    QStringList causes;
    for (const auto &[outcome, count] : kept)
        causes << QString::fromStdString(velmora::backupCauseLine(outcome, count));
    if (!causes.isEmpty())
        text += QStringLiteral("\n\n") + causes.join(QLatin1Char('\n'));
    if (notBackedUp.isEmpty())
        return text;
    QStringList names;
    for (const QByteArray &path : notBackedUp)
        names << displayPath(path);
    return text + QStringLiteral("\n\nThese file(s) could not be backed up:") + namedFiles(names);
}

} // namespace

TVelmoraForm::RunGuard::RunGuard(TVelmoraForm &form) : m_form(form) { m_form.setRunning(true); }
TVelmoraForm::RunGuard::~RunGuard()
{
    m_form.setRunning(false);
    m_form.endIfClosed();
}

TVelmoraForm::TVelmoraForm(MessagePresenter *messages, FileChooser *chooser, QWidget *parent)
    : QWidget(parent), m_messages(messages), m_chooser(chooser)
{
    if (!m_messages) {
        m_ownMessages = std::make_unique<DialogMessagePresenter>();
        m_messages = m_ownMessages.get();
    }
    if (!m_chooser) {
        m_ownChooser = std::make_unique<QtFileChooser>();
        m_chooser = m_ownChooser.get();
    }
    setupUi(this);
    setObjectName(QStringLiteral("VelmoraForm"));
    // The glyphs are drawn on magenta, which is keyed out when they load.
    Image1->setPixmap(QPixmap(QStringLiteral(":/images/logo.png")));
    const QList<std::pair<QPushButton *, const char *>> glyphs = {
        {btnSelectFiles, ":/images/glyph-filmstrip.png"}, {btnBackupFiles, ":/images/glyph-backup.png"},
        {btnClearFileList, ":/images/glyph-broom.png"},   {btnRemoveFile, ":/images/glyph-remove.png"},
        {BitBtn1, ":/images/glyph-info.png"}};
    for (const auto &[button, resource] : glyphs) {
        button->setIcon(velmora::glyphIcon(QString::fromLatin1(resource)));
        button->setIconSize(QSize(16, 16));
    }

    // Editable boxes keep their lists as they are: nothing typed is ever
    // added, and the toolkit's own completion stays off.
    for (QComboBox *box : {cbCurrentFourCC, cbNewFourCC}) {
        box->setInsertPolicy(QComboBox::NoInsert);
        box->setCompleter(nullptr);
        setDropDownRowHeight(box, 19);
    }
    enableEndOfLineCompletion(cbNewFourCC);

    const auto anchor = [this](QWidget *w, bool right, bool bottom, bool stretch = false) {
        m_anchored.append({w, w->geometry(), right, bottom, stretch});
    };
    anchor(FileList, false, false, true);
    anchor(btnClearFileList, false, true);
    anchor(btnRemoveFile, false, true);
    anchor(FileCountLabel, false, true);
    anchor(BitBtn1, true, true);
    new EntryHints(FileList, [this](int row) { return entryPath(row); }); // owned by the list

    connectHandlers();
    FormCreate();
}

TVelmoraForm::~TVelmoraForm() = default;

void TVelmoraForm::connectHandlers()
{
    connect(btnSelectFiles, &QPushButton::clicked, this, [this] { guarded([this] { btnSelectFilesClick(btnSelectFiles); }); });
    connect(btnRemoveFile, &QPushButton::clicked, this, [this] { guarded([this] { btnRemoveFileClick(btnRemoveFile); }); });
    connect(btnClearFileList, &QPushButton::clicked, this,
            [this] { guarded([this] { btnClearFileListClick(btnClearFileList); }); });
    connect(btnBackupFiles, &QPushButton::clicked, this,
            [this] { guarded([this] { btnBackupFilesClick(btnBackupFiles); }); });
    connect(btnChangeFourCC, &QPushButton::clicked, this,
            [this] { guarded([this] { btnChangeFourCCClick(btnChangeFourCC); }); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { guarded([this] { BitBtn1Click(BitBtn1); }); });
    connect(btnFixQNAPMJPEG, &QPushButton::clicked, this,
            [this] { guarded([this] { btnFixQNAPMJPEGClick(btnFixQNAPMJPEG); }); });
    connect(btnFixQNAPMP4, &QPushButton::clicked, this,
            [this] { guarded([this] { btnFixQNAPMP4Click(btnFixQNAPMP4); }); });
    connect(btnFixQNAPMP4wAudio, &QPushButton::clicked, this,
            [this] { guarded([this] { btnFixQNAPMP4wAudioClick(btnFixQNAPMP4wAudio); }); });
}

// An error that escapes a handler ends that handler and is shown in the
// application's error box, from which the user goes on or ends the program.
template <typename Handler> void TVelmoraForm::guarded(Handler &&handler)
{
    QString error;
    try {
        handler();
        return;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    if (m_closing)
        return; // the window is gone: nobody to ask
    if (messages().show(this, unhandledErrorMessage(kApplicationTitle, error)) == MessageButton::Abort)
        std::_Exit(EXIT_FAILURE);
}

MessagePresenter &TVelmoraForm::messages() { return *m_messages; }

void TVelmoraForm::showMessage(MessageKind kind, const QString &title, const QString &text)
{
    if (m_closing)
        return; // no box after the window has closed

    MessageRequest request;
    request.kind = kind;
    request.title = title;
    request.text = text;
    messages().show(this, request);
}

void TVelmoraForm::showError(const QString &title, const QString &text)
{
    showMessage(MessageKind::Error, title, text);
}

void TVelmoraForm::showInformation(const QString &title, const QString &text)
{
    showMessage(MessageKind::Information, title, text);
}

void TVelmoraForm::FormCreate()
{
    // 1. An empty list.
    FileList->clear();

    // 2. The catalogue is stored once, with the first box; the second gets a
    //    copy without repeats (texts compared without regard to case).
    cbNewFourCC->clear();
    QStringList seen;
    for (int i = 0; i < cbCurrentFourCC->count(); ++i) {
        const QString text = cbCurrentFourCC->itemText(i);
        if (!seen.contains(text, Qt::CaseInsensitive)) {
            seen << text;
            cbNewFourCC->addItem(text);
        }
    }

    // 3. The long hints.
    btnFixQNAPMJPEG->setToolTip(kHintMjpeg);
    btnFixQNAPMP4->setToolTip(kHintMp4);
    btnFixQNAPMP4wAudio->setToolTip(kHintMp4Audio);
    btnSelectFiles->setToolTip(kHintSelectFiles);
    btnChangeFourCC->setToolTip(kHintChangeFourCC);

    // 4. The codes for older recorder files.
    cbCurrentFourCC->setEditText(QStringLiteral("qIVG"));
    cbNewFourCC->setEditText(QStringLiteral("MJPG"));

    // 5. The count label.
    updateCountLabel();

    // 6. The dialog starts in the platform's default folder.
    OpenDialog.InitialDir.clear();
    OpenDialog.FileName.clear();

    // 7. The caption, from the version block in the program's own file;
    //    empty when that cannot be read.
    setWindowTitle(QString::fromStdString(velmora::GetCaptionText("2014", "", false, false)));

    // 8. ffmpeg is delivered beside the program's own executable; a copied program finds the system's.
    const QByteArray argv0 = QFile::encodeName(QCoreApplication::arguments().value(0));
    FFmpegPath = QFile::decodeName(QByteArray::fromStdString(velmora::findFfmpeg(argv0.toStdString())));
}

// ---------------------------------------------------------------------------
// The file list

int TVelmoraForm::entryCount() const { return FileList->count(); }

QByteArray TVelmoraForm::entryPath(int index) const
{
    const QListWidgetItem *item = FileList->item(index);
    if (!item)
        return {};
    const QVariant exact = item->data(Qt::UserRole);
    return exact.isValid() ? exact.toByteArray() : item->text().toUtf8();
}

void TVelmoraForm::appendEntry(const QByteArray &path)
{
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString text = decode(path);
    auto *item = new QListWidgetItem(text);
    // Names that are not valid UTF-8 are shown as well as they can be, and
    // kept byte for byte for the work on the file.
    if (decode.hasError())
        item->setData(Qt::UserRole, path);
    FileList->addItem(item);
    // The text follows every single addition. Its width is fitted once the
    // whole intake has ended (nothing is painted in between): measuring the
    // text costs more than the rest of an addition together.
    setCountLabelText();
}

void TVelmoraForm::updateCountLabel()
{
    setCountLabelText();
    fitCountLabel();
}

void TVelmoraForm::setCountLabelText()
{
    FileCountLabel->setText(QStringLiteral("File Count: ") + QString::number(FileList->count()));
}

void TVelmoraForm::fitCountLabel()
{
    // The label grows with its text, as labels that size themselves do.
    const int width = qMax(FileCountLabel->sizeHint().width(), 74);
    if (width != FileCountLabel->width())
        FileCountLabel->resize(width, FileCountLabel->height());
}

void TVelmoraForm::FormDropFiles(QObject *Sender, const QByteArrayList &FileNames)
{
    Q_UNUSED(Sender);
    if (m_running) {
        m_deferredIntake += FileNames;
        return;
    }
    std::vector<std::string> paths;
    for (const QByteArray &path : FileNames)
        paths.push_back(path.toStdString());
    velmora::filesFromPaths(paths, [this](std::string &&file) { appendEntry(QByteArray::fromStdString(file)); });
    fitCountLabel();
}

void TVelmoraForm::AddFolderFiles(const QByteArray &Folder)
{
    const std::string folder = Folder.toStdString();
    velmora::filesFromPaths(std::span(&folder, 1),
                            [this](std::string &&file) { appendEntry(QByteArray::fromStdString(file)); });
    fitCountLabel();
}

void TVelmoraForm::handOverFiles(const QByteArrayList &paths)
{
    if (paths.isEmpty())
        return;
    // Handed over before the window is up: wait until it shows and the event
    // loop runs.
    QTimer::singleShot(0, this, [this, paths] {
        if (isVisible())
            guarded([&] { FormDropFiles(this, paths); });
        else
            m_deferredIntake += paths;
    });
}

void TVelmoraForm::btnSelectFilesClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (m_running)
        return;
    const std::optional<QByteArrayList> chosen = OpenDialog.Execute(this, *m_chooser, messages());
    if (!chosen)
        return;
    for (const QByteArray &path : *chosen)
        appendEntry(path);
    fitCountLabel();
}

void TVelmoraForm::btnRemoveFileClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (m_running)
        return;
    // The entries to go are decided before any of them goes: taking an entry
    // out makes the list select another one, which must stay.
    QList<int> rows;
    for (const QListWidgetItem *item : FileList->selectedItems())
        rows << FileList->row(item);
    if (rows.isEmpty())
        return;
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (const int row : std::as_const(rows))
        delete FileList->takeItem(row);
    updateCountLabel();
}

void TVelmoraForm::btnClearFileListClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (m_running)
        return;
    FileList->clear();
    updateCountLabel();
}

void TVelmoraForm::setRunning(bool running)
{
    m_running = running;
    for (QWidget *w : std::initializer_list<QWidget *>{btnSelectFiles, btnBackupFiles, btnRemoveFile,
                                                      btnClearFileList, btnChangeFourCC, btnFixQNAPMJPEG,
                                                      btnFixQNAPMP4wAudio, BitBtn1})
        w->setEnabled(!running);
    setAcceptDrops(!running);
    if (!running && !m_deferredIntake.isEmpty() && !m_closing) {
        const QByteArrayList deferred = std::exchange(m_deferredIntake, {});
        QTimer::singleShot(0, this, [this, deferred] { guarded([&] { FormDropFiles(this, deferred); }); });
    }
}

// ---------------------------------------------------------------------------
// The backup run

void TVelmoraForm::btnBackupFilesClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (m_running || m_closing)
        return;
    // The bar's maximum and the loop's count are the number of entries,
    // taken once.
    const int count = FileList->count();
    ProgressBar->setMax(count);

    RunGuard guard(*this);
    m_stopBackup = false;
    // The end of the desktop session, a kill or Ctrl-C in a terminal stop
    // the run like a close does; the signal is passed on once the copy in
    // hand has removed its hidden file.
    velmora::StopSignals stopSignals(m_stopBackup);
    int created = 0;
    std::map<velmora::BackupOutcome, int> kept;
    QByteArrayList notBackedUp;
    for (int i = 0; i < count && !m_stopBackup; ++i) {
        const QByteArray path = entryPath(i);
        const std::string source = path.toStdString();
        const velmora::BackupOutcome outcome = backUpServingEvents(source, velmora::backupName(source));
        if (outcome == velmora::BackupOutcome::Cancelled)
            break;
        if (outcome == velmora::BackupOutcome::Copied)
            ++created;
        else if (velmora::isBackedUp(outcome))
            ++kept[outcome];
        else
            notBackedUp << path;
        ProgressBar->setPosition(i + 1);
        QCoreApplication::processEvents();
    }
    if (stopSignals.caught()) {
        stopSignals.passOn(); // ends the program, unless someone else handles the signal
        return;
    }
    if (m_closing || m_stopBackup)
        return; // the window was closed: say nothing more
    showInformation(QStringLiteral("Velmora - Done!"), backupSummary(count, created, kept, notBackedUp));
    ProgressBar->setPosition(0);
}

// One copy on a thread of its own, while this thread goes on serving the
// window: it repaints, and a close or a stop signal ends the copy within one
// chunk.
velmora::BackupOutcome TVelmoraForm::backUpServingEvents(const std::string &source, const std::string &destination)
{
    QEventLoop loop;
    std::atomic<bool> done{false};
    velmora::BackupOutcome outcome = velmora::BackupOutcome::Cancelled;
    std::thread worker([&] {
        outcome = velmora::copyForBackup(source, destination, &m_stopBackup);
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // The loop also ends when the application quits, and an error may leave
    // it: the copy is then stopped rather than waited for, and always joined.
    struct Join {
        std::thread &worker;
        std::atomic<bool> &done;
        std::atomic<bool> &stop;
        ~Join()
        {
            if (!done)
                stop = true;
            worker.join();
        }
    };
    {
        const Join join{worker, done, m_stopBackup};
        loop.exec();
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// The patch run

void TVelmoraForm::selectAndReveal(int index)
{
    // Revealed before it becomes current: an entry that is not fully visible
    // becomes the top row, and the view's own scrolling to its current entry
    // (one row at a time) then has nothing left to do. Only the height
    // counts: a path wider than the list is still a visible row.
    QListWidgetItem *item = FileList->item(index);
    if (item) {
        const QRect row = FileList->visualItemRect(item);
        const QRect shown = FileList->viewport()->rect();
        if (row.top() < shown.top() || row.bottom() > shown.bottom())
            FileList->scrollToItem(item, QAbstractItemView::PositionAtTop);
    }
    FileList->setCurrentRow(index);
}

void TVelmoraForm::btnChangeFourCCClick(QObject *Sender)
{
    if (m_running || m_closing)
        return; // a click that arrives after the close starts nothing
    int patched = 0;
    if (FileList->count() == 0) {
        showError(QStringLiteral("Velmora - ERROR!"),
                  QStringLiteral("You have not added any files. Please add one or more files to the list and try again."));
        return;
    }
    ProgressBar4cc->setPosition(0);
    ProgressBar4cc->setMax(FileList->count() - 1);

    const std::string currentText = cbCurrentFourCC->currentText().toUtf8().toStdString();
    const std::string newText = cbNewFourCC->currentText().toUtf8().toStdString();
    if (velmora::newCodeTooLong(currentText, newText)) {
        showError(QStringLiteral("Velmora - ERROR!"),
                  QStringLiteral("The NEW FourCC code cannot be longer than the CURRENT FourCC. Please correct."));
        return;
    }
    const velmora::FourCC current = velmora::fourccFromText(currentText);
    const velmora::FourCC replacement = velmora::fourccFromText(newText);

    // Only the preset with audio conversion has each file rewritten first.
    velmora::ConvertFunction convertFirst;
    if (Sender == btnFixQNAPMP4wAudio)
        convertFirst = [this](const std::string &path) { return ConvertAudio(QByteArray::fromStdString(path)); };
    std::map<velmora::ConversionOutcome, QByteArrayList> notConverted;
    QByteArrayList notHolding;

    RunGuard guard(*this);
    // The list and the bar change after every file; they are repainted at
    // most once per frame. The list scrolls to its current entry only for a
    // frame: every scroll of a list asks the window system where the pointer
    // is, a round trip to the display server that costs more than a file.
    FileList->setAutoScroll(false);
    const std::unique_ptr<QListWidget, void (*)(QListWidget *)> scrollAgain(FileList, [](QListWidget *list) {
        list->setAutoScroll(true);
    });
    PacedRepaint paced({FileList, ProgressBar4cc}, std::chrono::milliseconds(40),
                       [this] {
                           if (FileList->currentRow() >= 0)
                               selectAndReveal(FileList->currentRow());
                       });
    const int count = FileList->count();
    for (int i = 0; i < count; ++i) {
        if (m_closing)
            return;
        const QByteArray path = entryPath(i);
        // Whatever ffmpeg takes, the list and the bar show where the run is.
        if (convertFirst)
            paced.showNow();
        const velmora::FileStepResult step =
            velmora::convertAndPatch(path.toStdString(), current, replacement, convertFirst);
        if (step.conversion && *step.conversion != velmora::ConversionOutcome::Converted
            && *step.conversion != velmora::ConversionOutcome::NotHoldingCode)
            notConverted[*step.conversion] << path;
        switch (step.patch.value_or(velmora::PatchOutcome::CouldNotOpen)) {
        case velmora::PatchOutcome::Patched:
            ++patched;
            break;
        case velmora::PatchOutcome::NotFound:
        case velmora::PatchOutcome::Empty:
            notHolding << path;
            break;
        case velmora::PatchOutcome::CouldNotOpen:
            paced.showNow();
            showError(QStringLiteral("Velmora - Error"),
                      QStringLiteral("Could not open file \"") + displayPath(path) + QStringLiteral("\""));
            break;
        case velmora::PatchOutcome::CouldNotRead:
            paced.showNow();
            showError(QStringLiteral("Velmora - Error"),
                      QStringLiteral("Could not read file \"") + displayPath(path) + QStringLiteral("\""));
            break;
        case velmora::PatchOutcome::ChangedByOther: // another program's update is kept, the file left alone
        case velmora::PatchOutcome::CouldNotWrite:
            paced.showNow();
            showError(QStringLiteral("Velmora - Error"),
                      QStringLiteral("Could not write to file \"") + displayPath(path) + QStringLiteral("\""));
            break;
        case velmora::PatchOutcome::WriteNotUndone:
            paced.showNow();
            showError(QStringLiteral("Velmora - Error"),
                      QStringLiteral("Could not write to file \"") + displayPath(path) + QStringLiteral("\"")
                          + QStringLiteral("\n\nThe write stopped part-way and could not be undone: "
                                           "the code in its header is partly changed."));
            break;
        }
        if (m_closing)
            return; // the window was closed: stop after a whole file, say nothing more
        FileList->setCurrentRow(i);
        ProgressBar4cc->setPosition(i);
        paced.processEvents();
        if (m_closing)
            return;
    }
    paced.showNow(); // the closing box shows the list and the bar as the run left them
    ProgressBar4cc->setPosition(0);
    QString text = QStringLiteral("Patched %1 out of %2 video file(s).").arg(patched).arg(FileList->count());
    if (!notHolding.isEmpty())
        text += QLatin1Char('\n') + notHoldingLine(notHolding, current, QString::fromStdString(currentText));
    // Which recordings still carry their old audio, so nobody takes them for converted.
    for (const auto &[outcome, paths] : notConverted)
        text += QStringLiteral("\n\n") + notConvertedLines(outcome, paths);
    showInformation(QStringLiteral("Velmora - Done"), text);
}

// ---------------------------------------------------------------------------
// The presets and the conversion through ffmpeg

void TVelmoraForm::btnFixQNAPMJPEGClick(QObject *Sender)
{
    cbCurrentFourCC->setEditText(QStringLiteral("qIVG"));
    cbNewFourCC->setEditText(QStringLiteral("MJPG"));
    btnChangeFourCCClick(Sender);
}

void TVelmoraForm::btnFixQNAPMP4Click(QObject *Sender)
{
    cbCurrentFourCC->setEditText(QStringLiteral("q264"));
    cbNewFourCC->setEditText(QStringLiteral("H264"));
    btnChangeFourCCClick(Sender);
}

void TVelmoraForm::btnFixQNAPMP4wAudioClick(QObject *Sender)
{
    if (somethingAt(FFmpegPath)) {
        // The sender goes on unchanged: it is what makes the run convert.
        btnFixQNAPMP4Click(Sender);
        return;
    }
    showMessage(MessageKind::Plain, QString(),
                QStringLiteral("Error: Cannot find ffmpeg!\r\n\r\nPlease reinstall Velmora."));
}

velmora::ConversionOutcome TVelmoraForm::ConvertAudio(QByteArray Path)
{
    const std::string ffmpeg = QFile::encodeName(FFmpegPath).toStdString();
    const velmora::Preset *preset = velmora::findPreset("mp4-audio");
    const velmora::ConversionOutcome outcome =
        velmora::convertRecording(ffmpeg, Path.toStdString(), velmora::fourccFromText(preset->from),
                                  [this](pid_t pid) { return waitForFfmpeg(pid); });
    if (outcome == velmora::ConversionOutcome::FfmpegMissing)
        throw std::runtime_error("Executable not found: \"" + ffmpeg + "\"");
    if (outcome == velmora::ConversionOutcome::NoChild)
        throw std::runtime_error("Failed to Fork process");
    return outcome;
}

std::optional<int> TVelmoraForm::waitForFfmpeg(pid_t pid)
{
    // The window paints and answers while ffmpeg works: events are handled
    // as they come, and the timer wakes the wait often enough to see the
    // child's end. Once the window is closed nothing more is handled; the
    // file in hand is finished, and the run stops after it.
    QTimer tick;
    tick.start(10);
    for (;;) {
        const velmora::ChildStatus status = velmora::waitForChild(pid, m_closing);
        if (status.ended)
            return status.exitStatus;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void TVelmoraForm::BitBtn1Click(QObject *Sender)
{
    Q_UNUSED(Sender);
    showInformation(QStringLiteral("Velmora - Info"), kInfoText);
}

// ---------------------------------------------------------------------------
// Window events

void TVelmoraForm::dragEnterEvent(QDragEnterEvent *event)
{
    if (!m_running && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TVelmoraForm::dragMoveEvent(QDragMoveEvent *event)
{
    if (!m_running && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TVelmoraForm::dropEvent(QDropEvent *event)
{
    const QByteArrayList paths = droppedPaths(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    guarded([&] { FormDropFiles(this, paths); });
}

void TVelmoraForm::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int dx = width() - kDesignWidth;
    const int dy = height() - kDesignHeight;
    for (const Anchored &a : std::as_const(m_anchored)) {
        QRect r = a.stored;
        if (a.stretch) {
            r.setWidth(r.width() + dx);
            r.setHeight(r.height() + dy);
        } else {
            if (a.right)
                r.moveLeft(r.left() + dx);
            if (a.bottom)
                r.moveTop(r.top() + dy);
            r.setWidth(a.widget->width()); // a label may have grown with its text
        }
        a.widget->setGeometry(r);
    }
}

void TVelmoraForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    if (const QScreen *screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    if (!m_deferredIntake.isEmpty() && !m_running) {
        const QByteArrayList deferred = std::exchange(m_deferredIntake, {});
        QTimer::singleShot(0, this, [this, deferred] { guarded([&] { FormDropFiles(this, deferred); }); });
    }
}

void TVelmoraForm::closeEvent(QCloseEvent *event)
{
    // Closing ends the program; a run in progress stops after its current
    // file, starts no further ffmpeg and shows no further box, and a backup
    // copy in hand is broken off and removed.
    m_closing = true;
    m_stopBackup = true;
    QWidget::closeEvent(event);
    if (!m_running)
        endIfClosed();
}

void TVelmoraForm::endIfClosed()
{
    // The toolkit's own quit on the last window's close does not happen
    // while a run's event processing or a box's loop is open; the program
    // must end all the same.
    if (m_closing)
        emit closeFinished();
}
