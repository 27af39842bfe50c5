// SPDX-License-Identifier: GPL-3.0-or-later
#include "unit1.h"

#include "backup/backup.h"
#include "codeboxes.h"
#include "convert/ffmpeglocation.h"
#include "droppaths.h"
#include "entryhints.h"
#include "intake/intake.h"
#include "listmenu.h"
#include "recovery/restore.h"
#include "work/leftovers.h"
#include "run/filejob.h"
#include "run/listrun.h"
#include "run/presets.h"
#include "run/runsummary.h"
#include "system/processors.h"
#include "system/names.h"
#include "system/programfolder.h"
#include "glyphs.h"
#include "avi/fourcc.h"
#include "avi/patch.h"
#include "intake/filenames.h"
#include "messages.h"
#include "pacedrepaint.h"
#include "showinfolder.h"
#include "workprogress.h"
#include "avi/riff.h"
#include "run/stopsignals.h"
#include "system/uniquefd.h"
#include "versioncaption.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QListWidgetItem>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QStringDecoder>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <set>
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

const QString kNoFilesText =
    QStringLiteral("You have not added any files. Please add one or more files to the list and try again.");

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
QString notConvertedLines(velmora::ConversionOutcome outcome, const std::vector<std::string> &paths)
{
    const std::string_view reason = velmora::conversionFailureReason(outcome);
    const QString what = outcome == velmora::ConversionOutcome::SwapFailedSetAside
                             ? QStringLiteral("were not converted and are missing")
                             : QStringLiteral("were not converted");
    QStringList names;
    for (const std::string &path : paths) {
        QString name = displayPath(path);
        if (velmora::conversionLeftBeside(outcome))
            name += QStringLiteral(" (converted copy left there as %1)").arg(displayPath(velmora::outputName(path)));
        names << name;
    }
    return QStringLiteral("%1 file(s) %2: %3.")
               .arg(qsizetype(paths.size()))
               .arg(what, QString::fromUtf8(reason.data(), qsizetype(reason.size())))
        + namedFiles(names);
}

// The line of the closing box for files whose header window did not hold
// the code the run looked for, and which preset fits the ones whose video
// stream carries a recorder's code.
QString notHoldingLine(const velmora::RunSummary &summary, const velmora::FourCC &current, const QString &currentText)
{
    // The job read each such file's video stream header already: its code
    // names the preset that fits, without reading the files again.
    const std::vector<std::string> &paths = summary.notHolding();
    QMap<QString, int> fitting; // button caption -> files
    for (const std::optional<velmora::FourCC> &format : summary.notHoldingFormats()) {
        if (!format || *format == current)
            continue;
        if (const velmora::Preset *preset = velmora::presetFixing(*format))
            ++fitting[QString::fromUtf8(preset->caption.data(), qsizetype(preset->caption.size()))];
    }
    QString line =
        QStringLiteral("%1 file(s) did not hold \"%2\" in their header.").arg(qsizetype(paths.size())).arg(currentText);
    for (auto it = fitting.cbegin(); it != fitting.cend(); ++it)
        line += QStringLiteral(" \"%1\" fits %2 of them.").arg(it.key()).arg(it.value());
    return line;
}

// The closing text of a backup run: the core's sentences, then the files
// left without a backup, the first few of a long list.
QString backupSummary(const velmora::RunSummary &summary)
{
    QString text = QString::fromStdString(summary.backupText());
    if (summary.notBackedUp().empty())
        return text;
    QStringList names;
    for (const std::string &path : summary.notBackedUp())
        names << displayPath(path);
    return text + QStringLiteral("\n\nThese file(s) could not be backed up:") + namedFiles(names);
}

// Files worked on at once by the window's runs: copies and patches overlap
// their waits for the disk; conversions keep one processor busy each.
constexpr unsigned kFilesAtOnce = 16;

// How often the bars and the hints follow the work inside the files in hand:
// about ten times a second, which reads as moving and costs nothing.
constexpr qint64 kWorkShownEveryMs = 100;

// The bar and the hints of a run follow how far the work in hand has got,
// at most every kWorkShownEveryMs.
class WorkShown {
public:
    explicit WorkShown(std::function<void()> show) : m_show(std::move(show)) {}
    void tick()
    {
        if (m_since.isValid() && m_since.elapsed() < kWorkShownEveryMs)
            return;
        m_since.start();
        m_show();
    }

private:
    std::function<void()> m_show;
    QElapsedTimer m_since;
};

// Takes the results of a run of copies (backups, MP4 copies) in list order
// while the window goes on serving events between them; `take` is handed
// each one with its place in the list and returns false to end the run there.
void followCopies(velmora::ListRun &run, int count, const std::atomic<bool> &stop, WorkProgress &work,
                  WorkShown &shown, const std::function<bool(int, const velmora::FileResult &)> &take)
{
    for (int i = 0; i < count && !stop;) {
        const std::optional<velmora::FileResult> r = run.next(std::chrono::milliseconds(4));
        if (!r) {
            if (run.done())
                break;
            shown.tick();
            QCoreApplication::processEvents();
            continue;
        }
        work.finished(r->path);
        if (!take(i, *r))
            break;
        ++i;
        shown.tick();
        QCoreApplication::processEvents();
    }
}

} // namespace

TVelmoraForm::RunGuard::RunGuard(TVelmoraForm &form) : m_form(form) { m_form.setRunning(true); }
TVelmoraForm::RunGuard::~RunGuard()
{
    m_form.setRunning(false);
    m_form.endIfClosed();
}

TVelmoraForm::ShownWork::ShownWork(TVelmoraForm &form, WorkProgress &work, StepProgressBar *bar)
    : m_form(form), m_bar(bar)
{
    m_form.m_work = &work;
}

TVelmoraForm::ShownWork::~ShownWork()
{
    m_form.m_work = nullptr;
    m_bar->setShownPart(std::nullopt);
    m_form.m_entryHints->refresh();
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
    m_entryHints = new EntryHints( // owned by the list
        FileList, [this](int row) { return entryPath(row); },
        [this](int row) { return m_work ? m_work->line(entryPath(row).toStdString()) : QString(); });

    createListMenu();
    connectHandlers();
    FormCreate();
}

TVelmoraForm::~TVelmoraForm() = default;

void TVelmoraForm::createListMenu()
{
    // Each item has a letter of its own; the buttons' captions stay as they
    // are (trailing blanks and all), the items carry them without the blanks.
    pmFileList = new QMenu(this);
    pmFileList->setObjectName(QStringLiteral("pmFileList"));
    const auto item = [this](QAction *&action, const char *name, const QString &text) {
        action = pmFileList->addAction(text);
        action->setObjectName(QLatin1String(name));
    };
    item(miSelectFiles, "miSelectFiles", QStringLiteral("&Select Video Files"));
    item(miBackupFiles, "miBackupFiles", QStringLiteral("Make a &Backup"));
    pmFileList->addSeparator();
    item(miChangeFourCC, "miChangeFourCC", QStringLiteral("&Change FourCC"));
    item(miFixQNAPMJPEG, "miFixQNAPMJPEG", QStringLiteral("M&JPEG (old)"));
    item(miFixQNAPMP4wAudio, "miFixQNAPMP4wAudio", QStringLiteral("&MP4 (new w/audio)"));
    item(miPlayableCopy, "miPlayableCopy", QStringLiteral("Ma&ke a Playable Copy (MP4)"));
    pmFileList->addSeparator();
    item(miRemoveFile, "miRemoveFile", QStringLiteral("Remo&ve"));
    item(miClearFileList, "miClearFileList", QStringLiteral("C&lear List"));
    pmFileList->addSeparator();
    item(miRestoreFromBackup, "miRestoreFromBackup", QStringLiteral("&Restore from Backup"));
    item(miShowInFolder, "miShowInFolder", QStringLiteral("Show in &Folder"));
    item(miCopyPath, "miCopyPath", QStringLiteral("Copy &Path"));
    pmFileList->addSeparator();
    item(miInfo, "miInfo", QStringLiteral("&Info"));

    // Ctrl+O and F1 from anywhere in the window; Delete only in the list, so
    // that in the code boxes it edits the text.
    miSelectFiles->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    miInfo->setShortcut(QKeySequence(Qt::Key_F1));
    miRemoveFile->setShortcut(QKeySequence(Qt::Key_Delete));
    for (QAction *action : {miSelectFiles, miInfo}) {
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
    }
    miRemoveFile->setShortcutContext(Qt::WidgetShortcut);
    FileList->addAction(miRemoveFile);
    new ListMenu(FileList, pmFileList, [this] { updateListMenu(); }); // owned by the list
}

void TVelmoraForm::updateListMenu()
{
    // An item does what its button does, and is there only while its button
    // can be seen; what is done to one entry needs a selected entry.
    const QList<std::pair<QAction *, QPushButton *>> mirrored = {
        {miSelectFiles, btnSelectFiles},   {miBackupFiles, btnBackupFiles},
        {miChangeFourCC, btnChangeFourCC}, {miFixQNAPMJPEG, btnFixQNAPMJPEG},
        {miFixQNAPMP4wAudio, btnFixQNAPMP4wAudio}, {miRemoveFile, btnRemoveFile},
        {miClearFileList, btnClearFileList}, {miInfo, BitBtn1}};
    for (const auto &[action, button] : mirrored) {
        action->setVisible(!button->isHidden());
        action->setEnabled(button->isEnabled());
    }
    miPlayableCopy->setEnabled(!m_running);
    const bool entry = !m_running && selectedRow() >= 0;
    for (QAction *action : {miRestoreFromBackup, miShowInFolder, miCopyPath})
        action->setEnabled(entry);
}

int TVelmoraForm::selectedRow() const
{
    const QList<QListWidgetItem *> selected = FileList->selectedItems();
    return selected.isEmpty() ? -1 : FileList->row(selected.first());
}

void TVelmoraForm::connectHandlers()
{
    // A button and its menu item run the same handler, with the button as
    // the sender: the button is what makes the MP4 preset convert.
    const auto wire = [this](QPushButton *button, QAction *action, auto handler) {
        const auto run = [this, button, handler] { guarded([this, button, handler] { (this->*handler)(button); }); };
        connect(button, &QPushButton::clicked, this, run);
        if (action)
            connect(action, &QAction::triggered, this, run);
    };
    wire(btnSelectFiles, miSelectFiles, &TVelmoraForm::btnSelectFilesClick);
    wire(btnRemoveFile, miRemoveFile, &TVelmoraForm::btnRemoveFileClick);
    wire(btnClearFileList, miClearFileList, &TVelmoraForm::btnClearFileListClick);
    wire(btnBackupFiles, miBackupFiles, &TVelmoraForm::btnBackupFilesClick);
    wire(btnChangeFourCC, miChangeFourCC, &TVelmoraForm::btnChangeFourCCClick);
    wire(BitBtn1, miInfo, &TVelmoraForm::BitBtn1Click);
    wire(btnFixQNAPMJPEG, miFixQNAPMJPEG, &TVelmoraForm::btnFixQNAPMJPEGClick);
    wire(btnFixQNAPMP4, nullptr, &TVelmoraForm::btnFixQNAPMP4Click);
    wire(btnFixQNAPMP4wAudio, miFixQNAPMP4wAudio, &TVelmoraForm::btnFixQNAPMP4wAudioClick);
    connect(miRestoreFromBackup, &QAction::triggered, this,
            [this] { guarded([this] { miRestoreFromBackupClick(miRestoreFromBackup); }); });
    connect(miShowInFolder, &QAction::triggered, this, [this] { guarded([this] { miShowInFolderClick(miShowInFolder); }); });
    connect(miCopyPath, &QAction::triggered, this, [this] { guarded([this] { miCopyPathClick(miCopyPath); }); });
    connect(miPlayableCopy, &QAction::triggered, this, [this] { guarded([this] { miPlayableCopyClick(miPlayableCopy); }); });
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

void TVelmoraForm::showMessage(MessageKind kind, const QString &title, const QString &text, const QString &details)
{
    if (m_closing)
        return; // no box after the window has closed

    MessageRequest request;
    request.kind = kind;
    request.title = title;
    request.text = text;
    request.details = details;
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
    listFilesOf(paths);
}

void TVelmoraForm::AddFolderFiles(const QByteArray &Folder)
{
    const std::string folder = Folder.toStdString();
    listFilesOf(std::span(&folder, 1));
}

void TVelmoraForm::listFilesOf(std::span<const std::string> paths)
{
    // A path that is not there is listed as given when it has an AVI name:
    // the run then says it could not be opened.
    velmora::IntakeHooks hooks;
    hooks.onFile = [this](std::string &&file, std::optional<velmora::ListedIdentity>) {
        appendEntry(QByteArray::fromStdString(file));
    };
    velmora::gatherFiles(paths, hooks);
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

void TVelmoraForm::dropEntries(std::vector<int> rows)
{
    // What a run removed as an interrupted run's leftover leaves the list
    // with it; the details say so.
    if (rows.empty())
        return;
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (const int row : rows)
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
    updateListMenu(); // the keys of the items follow the buttons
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
    if (FileList->count() == 0) {
        showError(QStringLiteral("Velmora - ERROR!"), kNoFilesText);
        return;
    }
    // The bar's maximum and the loop's count are the number of entries,
    // taken once.
    const int count = FileList->count();
    ProgressBar->setMax(count);

    RunGuard guard(*this);
    m_stopRun = false;
    // The end of the desktop session, a kill or Ctrl-C in a terminal stop
    // the run like a close does; the signal is passed on once the copies in
    // hand have removed their hidden files.
    velmora::StopSignals stopSignals(m_stopRun);
    velmora::JobSettings settings;
    settings.backup = true;
    settings.stop = &m_stopRun;
    // The bar moves with the bytes copied of the files in hand.
    WorkProgress work;
    settings.backupProgress = [&work](const std::string &path, std::uint64_t copied, std::uint64_t total) {
        work.copying(path, copied, total);
    };
    int filesDone = 0;
    WorkShown workShown([this, &filesDone, count] { showWorkInHand(ProgressBar, filesDone, count); });
    velmora::RunSummary summary;
    QString details;
    std::vector<int> leftoverRows;
    const std::vector<std::string> paths = listedPaths();
    {
        // The copies overlap on threads of their own while this thread goes
        // on serving the window; they end (a copy in hand broken off and
        // removed) before the run object is gone. What an interrupted run
        // left around the listed files is put right first and told of in
        // the details, as every run does.
        // Once the run is over the bar stands where its files have brought it.
        const ShownWork shownWork(*this, work, ProgressBar);
        velmora::ListRun run(paths, kFilesAtOnce, settings, velmora::JobMode::Work);
        followCopies(run, count, m_stopRun, work, workShown, [&](int i, const velmora::FileResult &r) {
            summary.add(r);
            details += QString::fromStdString(velmora::describeFile(r));
            if (r.leftover)
                leftoverRows.push_back(i);
            filesDone = i + 1;
            ProgressBar->setPosition(filesDone);
            return true;
        });
    }
    // The work is over: a stop signal from here on (while the closing box
    // waits, say) ends the program as it would any other time, and one that
    // came during the run ends it now, unless someone else handles it.
    if (stopSignals.passOn())
        return;
    if (m_closing || m_stopRun)
        return; // the window was closed: say nothing more
    dropEntries(leftoverRows);
    if (summary.anyFailed())
        showMessage(MessageKind::Error, QStringLiteral("Velmora - Error"), backupSummary(summary), details);
    else
        showMessage(MessageKind::Information, QStringLiteral("Velmora - Done!"), backupSummary(summary), details);
    ProgressBar->setPosition(0);
}

std::vector<std::string> TVelmoraForm::listedPaths() const
{
    std::vector<std::string> paths;
    paths.reserve(std::size_t(FileList->count()));
    for (int i = 0; i < FileList->count(); ++i)
        paths.push_back(entryPath(i).toStdString());
    return paths;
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
    if (FileList->count() == 0) {
        showError(QStringLiteral("Velmora - ERROR!"), kNoFilesText);
        return;
    }
    ProgressBar4cc->setPosition(0);
    ProgressBar4cc->setMax(FileList->count() - 1);

    const std::string currentText = cbCurrentFourCC->currentText().toUtf8().toStdString();
    const std::string newText = cbNewFourCC->currentText().toUtf8().toStdString();
    switch (velmora::codeProblem(currentText, newText)) {
    case velmora::CodeProblem::None: break;
    case velmora::CodeProblem::BlankNew:
        showError(QStringLiteral("Velmora - ERROR!"),
                  QStringLiteral("The NEW FourCC code cannot be empty. Please correct."));
        return;
    case velmora::CodeProblem::NewLonger:
        showError(QStringLiteral("Velmora - ERROR!"),
                  QStringLiteral("The NEW FourCC code cannot be longer than the CURRENT FourCC. Please correct."));
        return;
    }
    const velmora::FourCC current = velmora::fourccFromText(currentText);
    const velmora::FourCC replacement = velmora::fourccFromText(newText);

    velmora::JobSettings settings;
    settings.from = current;
    settings.to = replacement;
    settings.stop = &m_stopRun;
    // Only the preset with audio conversion has each file rewritten first,
    // one ffmpeg per processor.
    const bool convertFirst = Sender == btnFixQNAPMP4wAudio;
    // A conversion moves the bar with ffmpeg's position in the recordings
    // in hand.
    WorkProgress work;
    int filesDone = 0;
    if (convertFirst) {
        settings.ffmpeg = QFile::encodeName(FFmpegPath).toStdString();
        settings.conversionProgress = [&work](const std::string &path, std::chrono::microseconds done,
                                              std::chrono::microseconds length) { work.converting(path, done, length); };
    }

    RunGuard guard(*this);
    m_stopRun = false;
    // A stop signal ends the run as a close does: the files in hand are
    // finished, then the signal takes its course.
    velmora::StopSignals stopSignals(m_stopRun);
    // The list and the bar change after every file; they are repainted at
    // most once per frame. The list scrolls to its current entry only for a
    // frame: every scroll of a list asks the window system where the pointer
    // is, a round trip to the display server that costs more than a file.
    FileList->setAutoScroll(false);
    const std::unique_ptr<QListWidget, void (*)(QListWidget *)> scrollAgain(FileList, [](QListWidget *list) {
        list->setAutoScroll(true);
    });
    // The entry and the bar follow the run only when someone can look: each
    // change of the current entry costs the list more than a file's patch.
    int reachedRow = -1;
    const auto showReached = [this, &reachedRow] {
        if (reachedRow < 0 || (FileList->currentRow() == reachedRow && ProgressBar4cc->Position() == reachedRow))
            return;
        FileList->setCurrentRow(reachedRow);
        ProgressBar4cc->setPosition(reachedRow);
    };
    PacedRepaint paced({FileList, ProgressBar4cc}, std::chrono::milliseconds(40),
                       [this] {
                           if (FileList->currentRow() >= 0)
                               selectAndReveal(FileList->currentRow());
                       },
                       showReached);
    velmora::RunSummary summary;
    std::string details;
    std::vector<int> leftoverRows;
    std::string ffmpegError;
    const int count = FileList->count();
    WorkShown workShown([this, &filesDone, count] { showWorkInHand(ProgressBar4cc, filesDone, count); });
    {
        // Once the run is over the bar stands where its files have brought it.
        std::optional<ShownWork> shownWork;
        if (convertFirst)
            shownWork.emplace(*this, work, ProgressBar4cc);
        velmora::ListRun run(listedPaths(), convertFirst ? velmora::usableProcessors() : kFilesAtOnce, settings,
                             velmora::JobMode::Work);
        for (int i = 0; i < count;) {
            if (m_closing || m_stopRun)
                break; // the window was closed: the files in hand end, nothing more is said
            const std::optional<velmora::FileResult> step = run.next(std::chrono::milliseconds(4));
            if (!step) {
                if (run.done())
                    break;
                if (convertFirst)
                    workShown.tick();
                paced.processEvents();
                continue;
            }
            work.finished(step->path);
            filesDone = i + 1;
            if (step->ffmpegCouldNotStart) {
                // Nothing was done to the file, and nothing more is started.
                run.stopStarting();
                ffmpegError = step->conversionOutcome == velmora::ConversionOutcome::FfmpegMissing
                                  ? "Executable not found: \"" + settings.ffmpeg + "\""
                                  : std::string("Failed to Fork process");
                break;
            }
            summary.add(*step);
            details += velmora::describeFile(*step);
            if (step->leftover)
                leftoverRows.push_back(i);
            const auto path = [this, i] { return entryPath(i); };
            // Whatever ffmpeg takes, the list and the bar show where the run is.
            if (convertFirst)
                paced.showNow();
            switch (step->patch) {
            case velmora::PatchStep::CouldNotOpen:
                paced.showNow();
                showError(QStringLiteral("Velmora - Error"),
                          QStringLiteral("Could not open file \"") + displayPath(path()) + QStringLiteral("\""));
                break;
            case velmora::PatchStep::CouldNotRead:
                paced.showNow();
                showError(QStringLiteral("Velmora - Error"),
                          QStringLiteral("Could not read file \"") + displayPath(path()) + QStringLiteral("\""));
                break;
            case velmora::PatchStep::ChangedByOther: // another program's update is kept, the file left alone
            case velmora::PatchStep::CouldNotWrite:
                paced.showNow();
                showError(QStringLiteral("Velmora - Error"),
                          QStringLiteral("Could not write to file \"") + displayPath(path()) + QStringLiteral("\""));
                break;
            case velmora::PatchStep::WriteNotUndone:
                paced.showNow();
                showError(QStringLiteral("Velmora - Error"),
                          QStringLiteral("Could not write to file \"") + displayPath(path()) + QStringLiteral("\"")
                              + QStringLiteral("\n\nThe write stopped part-way and could not be undone: "
                                               "the code in its header is partly changed."));
                break;
            default:
                break;
            }
            if (m_closing || m_stopRun)
                break;
            reachedRow = i;
            if (convertFirst)
                workShown.tick();
            paced.processEvents();
            ++i;
        }
    }
    showReached();
    // The work is over: a stop signal from here on (while the closing box
    // waits, say) ends the program as it would any other time, and one that
    // came during the run ends it now, unless someone else handles it.
    if (stopSignals.passOn())
        return;
    if (m_closing)
        return;
    if (!ffmpegError.empty())
        throw std::runtime_error(ffmpegError);
    paced.showNow(); // the closing box shows the list and the bar as the run left them
    ProgressBar4cc->setPosition(0);
    dropEntries(leftoverRows);
    summary.setListed(std::size_t(count));
    QString text = QString::fromStdString(summary.patchLine());
    for (const std::string &line : summary.failureLines())
        text += QLatin1Char('\n') + QString::fromStdString(line);
    if (!summary.notHolding().empty())
        text += QLatin1Char('\n') + notHoldingLine(summary, current, QString::fromStdString(currentText));
    // Which recordings still carry their old audio, so nobody takes them for converted.
    for (const auto &[outcome, paths] : summary.notConverted())
        text += QStringLiteral("\n\n") + notConvertedLines(outcome, paths);
    if (summary.anyFailed())
        showMessage(MessageKind::Error, QStringLiteral("Velmora - Error"), text, QString::fromStdString(details));
    else
        showMessage(MessageKind::Information, QStringLiteral("Velmora - Done"), text, QString::fromStdString(details));
}

// ---------------------------------------------------------------------------
// The presets and the conversion through ffmpeg

void TVelmoraForm::usePreset(std::string_view name, QObject *Sender)
{
    const velmora::Preset *preset = velmora::findPreset(name);
    cbCurrentFourCC->setEditText(QString::fromUtf8(preset->from.data(), qsizetype(preset->from.size())));
    cbNewFourCC->setEditText(QString::fromUtf8(preset->to.data(), qsizetype(preset->to.size())));
    btnChangeFourCCClick(Sender);
}

void TVelmoraForm::btnFixQNAPMJPEGClick(QObject *Sender) { usePreset("mjpeg", Sender); }

void TVelmoraForm::btnFixQNAPMP4Click(QObject *Sender) { usePreset("mp4", Sender); }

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
                                  velmora::blockUntilEnded);
    if (outcome == velmora::ConversionOutcome::FfmpegMissing)
        throw std::runtime_error("Executable not found: \"" + ffmpeg + "\"");
    if (outcome == velmora::ConversionOutcome::NoChild)
        throw std::runtime_error("Failed to Fork process");
    return outcome;
}

void TVelmoraForm::BitBtn1Click(QObject *Sender)
{
    Q_UNUSED(Sender);
    showInformation(QStringLiteral("Velmora - Info"), kInfoText);
}

// ---------------------------------------------------------------------------
// Work on the selected entry, and how far the work in hand has got

void TVelmoraForm::showWorkInHand(StepProgressBar *bar, int filesDone, int files)
{
    if (!m_work || files <= 0)
        return;
    bar->setShownPart((filesDone + m_work->doneInHand()) / files);
    m_entryHints->refresh();
}

void TVelmoraForm::miRestoreFromBackupClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (m_running || m_closing)
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    const QByteArray path = entryPath(row);
    std::optional<velmora::FileResult> done;
    {
        // Putting a large recording back may take a while: the window is
        // served meanwhile, and the list and the runs wait for it. The
        // restore is a run of one file like any other.
        RunGuard guard(*this);
        velmora::JobSettings settings;
        settings.restore = true;
        velmora::ListRun run({path.toStdString()}, 1, settings, velmora::JobMode::Work);
        while (!(done = run.next(std::chrono::milliseconds(10))) && !run.done())
            QCoreApplication::processEvents();
    }
    if (!done || !done->restore) {
        // The work failed inside; what stood there is as it was.
        const QString why = done && !done->fault.empty() ? QString::fromStdString(done->fault)
                                                         : QStringLiteral("it was not begun");
        showMessage(MessageKind::Error, QStringLiteral("Velmora - Error"),
                    QStringLiteral("\"%1\" could not be restored: %2.").arg(displayPath(path.toStdString()), why),
                    done ? QString::fromStdString(velmora::describeFile(*done)) : QString());
        return;
    }
    const velmora::RestoreResult &r = *done->restore;
    const QString file = displayPath(r.path.empty() ? path.toStdString() : r.path);
    const QString details = QString::fromStdString(velmora::describeRestore(r));
    switch (r.outcome) {
    case velmora::RestoreOutcome::Restored: {
        QString text = QStringLiteral("\"%1\" has been restored from its backup \"%2\".").arg(file, displayPath(r.backup));
        if (!r.setAside.empty())
            text += QStringLiteral("\n\nThe file that stood there has been kept as \"%1\".").arg(displayPath(r.setAside));
        showMessage(MessageKind::Information, QStringLiteral("Velmora - Done"), text, details);
        return;
    }
    case velmora::RestoreOutcome::AlreadyRestored:
        showMessage(MessageKind::Information, QStringLiteral("Velmora - Done"),
                    QStringLiteral("\"%1\" holds the same bytes as its backup \"%2\" already: nothing was changed.")
                        .arg(file, displayPath(r.backup)),
                    details);
        return;
    default: break;
    }
    const std::string_view reason = velmora::restoreOutcomeReason(r.outcome);
    QString why = QString::fromUtf8(reason.data(), qsizetype(reason.size()));
    // A step that could not be made comes with the system's reason.
    if (r.error != 0 && why.contains(QStringLiteral("could not")))
        why += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(r.error));
    showMessage(MessageKind::Error, QStringLiteral("Velmora - Error"),
                QStringLiteral("\"%1\" could not be restored: %2.").arg(file, why), details);
}

void TVelmoraForm::miShowInFolderClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (const int row = selectedRow(); row >= 0)
        showInFolder(entryPath(row));
}

void TVelmoraForm::miPlayableCopyClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (m_running || m_closing)
        return;
    if (FileList->count() == 0) {
        showError(QStringLiteral("Velmora - ERROR!"), kNoFilesText);
        return;
    }
    if (!somethingAt(FFmpegPath)) {
        showMessage(MessageKind::Plain, QString(),
                    QStringLiteral("Error: Cannot find ffmpeg!\r\n\r\nPlease reinstall Velmora."));
        return;
    }
    // The bar under the presets moves once per file and with ffmpeg's
    // position inside the files in hand, as in a conversion.
    const int count = FileList->count();
    ProgressBar4cc->setMax(count);
    ProgressBar4cc->setPosition(0);

    RunGuard guard(*this);
    m_stopRun = false;
    // A stop signal or a close ends ffmpeg and removes the hidden file of
    // each copy in hand; the signal then takes its course.
    velmora::StopSignals stopSignals(m_stopRun);
    velmora::JobSettings settings;
    settings.playableCopyFfmpeg = QFile::encodeName(FFmpegPath).toStdString();
    settings.stop = &m_stopRun;
    WorkProgress work;
    settings.conversionProgress = [&work](const std::string &path, std::chrono::microseconds done,
                                          std::chrono::microseconds length) { work.copyingToMp4(path, done, length); };
    int filesDone = 0;
    WorkShown workShown([this, &filesDone, count] { showWorkInHand(ProgressBar4cc, filesDone, count); });
    velmora::RunSummary summary;
    std::string details;
    std::string ffmpegError;
    std::vector<int> leftoverRows;
    {
        const ShownWork shownWork(*this, work, ProgressBar4cc);
        velmora::ListRun run(listedPaths(), velmora::usableProcessors(), settings, velmora::JobMode::Work);
        followCopies(run, count, m_stopRun, work, workShown, [&](int i, const velmora::FileResult &r) {
            if (r.ffmpegCouldNotStart) {
                // Nothing was made, and nothing more is started.
                run.stopStarting();
                ffmpegError = r.copyResult && r.copyResult->outcome == velmora::PlayableCopyOutcome::FfmpegMissing
                                  ? "Executable not found: \"" + settings.playableCopyFfmpeg + "\""
                                  : std::string("Failed to Fork process");
                return false;
            }
            summary.add(r);
            details += velmora::describeFile(r);
            if (r.leftover)
                leftoverRows.push_back(i);
            filesDone = i + 1;
            ProgressBar4cc->setPosition(filesDone);
            return true;
        });
    }
    // The work is over: a stop signal from here on (while the closing box
    // waits, say) ends the program as it would any other time, and one that
    // came during the run ends it now, unless someone else handles it.
    if (stopSignals.passOn())
        return;
    if (m_closing || m_stopRun)
        return; // the window was closed: say nothing more
    if (!ffmpegError.empty()) {
        ProgressBar4cc->setPosition(0);
        throw std::runtime_error(ffmpegError);
    }
    dropEntries(leftoverRows);
    summary.setListed(std::size_t(count));
    QStringList lines;
    for (const std::string &line : summary.copyLines())
        lines << QString::fromStdString(line);
    if (summary.anyFailed())
        showMessage(MessageKind::Error, QStringLiteral("Velmora - Error"), lines.join(QLatin1Char('\n')),
                    QString::fromStdString(details));
    else
        showMessage(MessageKind::Information, QStringLiteral("Velmora - Done"), lines.join(QLatin1Char('\n')),
                    QString::fromStdString(details));
    ProgressBar4cc->setPosition(0);
}

void TVelmoraForm::miCopyPathClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (const int row = selectedRow(); row >= 0)
        QGuiApplication::clipboard()->setText(QFile::decodeName(entryPath(row)));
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
    m_stopRun = true;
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
