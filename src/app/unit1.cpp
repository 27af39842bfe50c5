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
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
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
#include <cerrno>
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

const QString kCannotFindFfmpeg = QStringLiteral("Error: Cannot find ffmpeg!\r\n\r\nPlease reinstall Velmora.");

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
    QStringList names;
    for (const std::string &path : paths) {
        QString name = displayPath(path);
        if (velmora::conversionLeftBeside(outcome))
            name += QStringLiteral(" (converted copy left there as %1)").arg(displayPath(velmora::outputName(path)));
        names << name;
    }
    return QString::fromStdString(velmora::notConvertedSentence(outcome, paths.size())) + namedFiles(names);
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

// The text of the error that ends a run when ffmpeg cannot be started at
// all: nothing stands at its path, or no child process can be made.
std::string ffmpegStartFailure(bool missing, const std::string &ffmpeg)
{
    return missing ? "Executable not found: \"" + ffmpeg + "\"" : std::string("Failed to Fork process");
}

// The first lines of a backup run's details: what became of the files.
std::string backupCount(const velmora::RunSummary &summary)
{
    return std::to_string(summary.backupsMade()) + " copied, " + std::to_string(summary.backupsKept()) +
           " skipped (a backup was there already), " + std::to_string(summary.failed()) + " failed.\n\n";
}

// A step of a restore that the disk could not take.
bool diskFull(const velmora::FileResult &r)
{
    return r.restore && r.restore->outcome == velmora::RestoreOutcome::RestoreFailed &&
           (r.restore->error == ENOSPC || r.restore->error == EDQUOT);
}

// The listed paths, each file once: two entries that lead to one file (the
// same path twice, or a link and its target) give its first.
std::vector<std::string> eachFileOnce(const std::vector<std::string> &paths)
{
    std::vector<std::string> once;
    std::set<std::pair<dev_t, ino_t>> seenFiles;
    std::set<std::string> seenPaths;
    for (const std::string &path : paths) {
        struct stat st {};
        const bool known = ::stat(path.c_str(), &st) == 0;
        if (known ? seenFiles.insert({st.st_dev, st.st_ino}).second : seenPaths.insert(path).second)
            once.push_back(path);
    }
    return once;
}

} // namespace

TVelmoraForm::RunGuard::RunGuard(TVelmoraForm &form, QObject *Sender) : m_form(form)
{
    QWidget *starter = form.m_startedFrom ? form.m_startedFrom : qobject_cast<QWidget *>(Sender);
    if (starter && form.isAncestorOf(starter))
        m_starter = starter;
    m_form.setRunning(true);
}

TVelmoraForm::RunGuard::~RunGuard()
{
    // The buttons come back, and the focus with them: a disabled button
    // gave it away to the next control while the run lasted.
    m_form.setRunning(false);
    if (!m_form.m_closing && m_starter && m_starter->isVisible() && m_starter->isEnabled())
        m_starter->setFocus(Qt::OtherFocusReason);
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

    // What Remove, Delete and the menu act on is the entry the list shows as
    // its current one: the list's own focus, coming in by Tab, makes its
    // first entry current without selecting it.
    connect(FileList, &QListWidget::currentItemChanged, this, [](QListWidgetItem *current) {
        if (current && !current->isSelected())
            current->setSelected(true);
    });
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
    item(miAddFolder, "miAddFolder", QStringLiteral("A&dd Folder..."));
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
    item(miRestoreAllFromBackups, "miRestoreAllFromBackups", QStringLiteral("Restore &All from Backups"));
    item(miShowInFolder, "miShowInFolder", QStringLiteral("Show in &Folder"));
    item(miCopyPath, "miCopyPath", QStringLiteral("Copy &Path"));
    pmFileList->addSeparator();
    item(miInfo, "miInfo", QStringLiteral("&Info"));

    // Ctrl+O and F1 from anywhere in the window; Delete only in the list, so
    // that in the code boxes it edits the text.
    miSelectFiles->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    miAddFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    miInfo->setShortcut(QKeySequence(Qt::Key_F1));
    miRemoveFile->setShortcut(QKeySequence(Qt::Key_Delete));
    for (QAction *action : {miSelectFiles, miAddFolder, miInfo}) {
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
    }
    miRemoveFile->setShortcutContext(Qt::WidgetShortcut);
    FileList->addAction(miRemoveFile);
    new ListMenu(FileList, pmFileList, [this] { updateListMenu(); }); // owned by the list

    // Escape stops a run from anywhere in the window; an open menu or box
    // takes the key for itself. The shortcut is Qt's only while it holds the
    // window active; Escape that comes while it does not is the window's
    // own (keyPressEvent).
    acStopRun = new QAction(this);
    acStopRun->setObjectName(QStringLiteral("acStopRun"));
    acStopRun->setShortcut(QKeySequence(Qt::Key_Escape));
    acStopRun->setShortcutContext(Qt::WindowShortcut);
    acStopRun->setEnabled(false);
    addAction(acStopRun);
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
    miAddFolder->setEnabled(!m_running);
    miRestoreAllFromBackups->setEnabled(!m_running && FileList->count() > 0);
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
            connect(action, &QAction::triggered, this, [this, run] { fromMenu(run); });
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
            [this] { fromMenu([this] { guarded([this] { miRestoreFromBackupClick(miRestoreFromBackup); }); }); });
    connect(miRestoreAllFromBackups, &QAction::triggered, this, [this] {
        fromMenu([this] { guarded([this] { miRestoreAllFromBackupsClick(miRestoreAllFromBackups); }); });
    });
    connect(miAddFolder, &QAction::triggered, this, [this] { guarded([this] { miAddFolderClick(miAddFolder); }); });
    connect(acStopRun, &QAction::triggered, this, [this] { stopRunByKey(); });
    connect(miShowInFolder, &QAction::triggered, this, [this] { guarded([this] { miShowInFolderClick(miShowInFolder); }); });
    connect(miCopyPath, &QAction::triggered, this, [this] { guarded([this] { miCopyPathClick(miCopyPath); }); });
    connect(miPlayableCopy, &QAction::triggered, this,
            [this] { fromMenu([this] { guarded([this] { miPlayableCopyClick(miPlayableCopy); }); }); });
}

// A run started from the list's menu (or its keys) gives the focus back
// to the list when it ends.
template <typename Handler> void TVelmoraForm::fromMenu(Handler &&handler)
{
    QWidget *const before = std::exchange(m_startedFrom, FileList);
    handler();
    m_startedFrom = before;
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
    acStopRun->setEnabled(running);
    setAcceptDrops(!running);
    if (!running && !m_deferredIntake.isEmpty() && !m_closing) {
        const QByteArrayList deferred = std::exchange(m_deferredIntake, {});
        QTimer::singleShot(0, this, [this, deferred] { guarded([&] { FormDropFiles(this, deferred); }); });
    }
}

// ---------------------------------------------------------------------------
// A run over the listed files, and the box that closes it

struct TVelmoraForm::ClosingFacts {
    // The patch run: the code it looked for, as typed.
    velmora::FourCC current{};
    QString currentText;
    // A restore run: how many recordings ended each way, how many met an
    // error the restore did not foresee, and whether the disk was full.
    std::map<velmora::RestoreOutcome, std::size_t> restores;
    std::size_t restoreFaults = 0;
    bool diskFull = false;
};

TVelmoraForm::RunEnd TVelmoraForm::runFiles(std::vector<std::string> paths, RunPlan plan)
{
    RunEnd end;
    const int count = int(paths.size());
    m_stopRun = false;
    m_stoppedByKey = false;
    // The end of the desktop session, a kill or Ctrl-C in a terminal stop
    // the run as a close does; the signal is passed on once the files in
    // hand are over (a backup copy or a conversion broken off and removed).
    velmora::StopSignals stopSignals(m_stopRun);
    velmora::JobSettings &settings = plan.settings;
    settings.stop = &m_stopRun;
    // The bar moves with the bytes copied, or ffmpeg's position, in the
    // files in hand.
    WorkProgress work;
    if (plan.bar) {
        switch (plan.kind) {
        case RunKind::Backup:
            settings.backupProgress = [&work](const std::string &path, std::uint64_t copied, std::uint64_t total) {
                work.copying(path, copied, total);
            };
            break;
        case RunKind::Patch:
            settings.conversionProgress = [&work](const std::string &path, std::chrono::microseconds done,
                                                  std::chrono::microseconds length) { work.converting(path, done, length); };
            break;
        case RunKind::PlayableCopy:
            settings.conversionProgress = [&work](const std::string &path, std::chrono::microseconds done,
                                                  std::chrono::microseconds length) { work.copyingToMp4(path, done, length); };
            break;
        case RunKind::RestoreAll: break;
        }
    }
    // Each file's conversion is ConvertAudio's, on the run's threads; ffmpeg
    // that cannot be started ends the run below.
    if (!settings.ffmpeg.empty())
        settings.convert = [this](const std::string &path, const velmora::FourCC &current,
                                  const velmora::ConversionSettings &conversion) {
            try {
                return ConvertAudio(QByteArray::fromStdString(path), current, conversion);
            } catch (const FfmpegNotStarted &e) {
                return e.outcome();
            }
        };
    int filesDone = 0;
    WorkShown workShown([this, &plan, &filesDone, count] {
        if (plan.bar)
            showWorkInHand(plan.bar, filesDone, count);
    });
    const auto serve = [&] {
        workShown.tick();
        if (plan.serve)
            plan.serve();
        else
            QCoreApplication::processEvents();
    };
    // A close, or a stop signal, ends the taking at once: nothing more is
    // said. Escape lets the run go on to its end, the files not begun coming
    // back as such, for the closing box to tell.
    const auto over = [this] { return m_closing || (m_stopRun && !m_stoppedByKey); };
    {
        // The files are worked on by threads of their own while this one
        // goes on serving the window; the work in hand ends (a copy broken
        // off and removed) before the run object is gone. What an
        // interrupted run left around the listed files is put right first
        // and told of in the details, as every run does. Once the run is
        // over the bar stands where its files have brought it.
        std::optional<ShownWork> shownWork;
        if (plan.bar)
            shownWork.emplace(*this, work, plan.bar);
        velmora::ListRun run(std::move(paths), plan.jobs, settings, velmora::JobMode::Work);
        bool stopping = false;
        for (int i = 0; i < count && !over();) {
            // Escape: what is in hand ends as it ends at a close (a copy or
            // ffmpeg broken off), the rest comes back not begun.
            if (m_stoppedByKey && !stopping) {
                run.stopStarting();
                stopping = true;
            }
            const std::optional<velmora::FileResult> r = run.next(std::chrono::milliseconds(4));
            if (!r) {
                if (run.done())
                    break;
                serve();
                continue;
            }
            work.finished(r->path);
            const int row = i++;
            filesDone = i;
            if (r->ffmpegCouldNotStart) {
                // Nothing was done to the file, and nothing more is started.
                run.stopStarting();
                const bool missing =
                    r->conversionOutcome == velmora::ConversionOutcome::FfmpegMissing ||
                    (r->copyResult && r->copyResult->outcome == velmora::PlayableCopyOutcome::FfmpegMissing);
                end.ffmpegError =
                    ffmpegStartFailure(missing, settings.ffmpeg.empty() ? settings.playableCopyFfmpeg : settings.ffmpeg);
                break;
            }
            end.summary.add(*r);
            if (r->notReached)
                continue;
            end.details += velmora::describeFile(*r);
            if (r->interrupted())
                ++end.brokenOff;
            if (r->leftover)
                end.leftoverRows.push_back(row);
            if (plan.counter)
                plan.counter->setPosition(filesDone);
            const Take next = plan.take ? plan.take(row, *r) : Take::Go;
            if (next == Take::End)
                break;
            if (next == Take::StopStarting)
                run.stopStarting();
            if (over())
                break;
            serve();
        }
    }
    // The work is over: a stop signal from here on (while the closing box
    // waits, say) ends the program as it would any other time, and one that
    // came during the run ends it now, unless someone else handles it.
    end.over = stopSignals.passOn() || m_closing;
    end.stopped = m_stoppedByKey;
    end.summary.setListed(std::size_t(count));
    return end;
}

void TVelmoraForm::showClosingBox(RunKind kind, const RunEnd &end, const ClosingFacts &facts)
{
    const velmora::RunSummary &summary = end.summary;
    QString done = QStringLiteral("Velmora - Done");
    QStringList lines;
    std::string details = end.details;
    switch (kind) {
    case RunKind::Patch: {
        lines << QString::fromStdString(summary.patchLine());
        for (const std::string &line : summary.failureLines())
            lines << QString::fromStdString(line);
        if (!summary.notHolding().empty())
            lines << notHoldingLine(summary, facts.current, facts.currentText);
        // Which recordings still carry their old audio, so nobody takes them for converted.
        for (const auto &[outcome, paths] : summary.notConverted())
            if (!end.stopped || outcome != velmora::ConversionOutcome::Stopped) // said with the stop
                lines << QLatin1Char('\n') + notConvertedLines(outcome, paths);
        break;
    }
    case RunKind::Backup:
        done = QStringLiteral("Velmora - Done!");
        lines << backupSummary(summary);
        details = backupCount(summary) + details;
        break;
    case RunKind::PlayableCopy:
        for (const std::string &line : summary.copyLines(end.stopped)) // a stopped copy is said with the stop
            lines << QString::fromStdString(line);
        break;
    case RunKind::RestoreAll:
        for (const std::string &line : summary.restores().closingLines(false))
            lines << QString::fromStdString(line);
        for (const auto &[outcome, n] : facts.restores) {
            const std::string_view reason = velmora::restoreOutcomeReason(outcome);
            if (outcome == velmora::RestoreOutcome::NoBackup)
                lines << QStringLiteral("%1 file(s) have no backup and were left as they are.").arg(qsizetype(n));
            else if (!reason.empty())
                lines << QStringLiteral("%1 file(s) were not restored: %2.")
                             .arg(qsizetype(n))
                             .arg(QString::fromUtf8(reason.data(), qsizetype(reason.size())));
        }
        if (facts.restoreFaults > 0)
            lines << QStringLiteral("%1 file(s) could not be restored: an unexpected error stopped their restore, "
                                    "and what it had begun was undone.")
                         .arg(qsizetype(facts.restoreFaults));
        if (facts.diskFull)
            lines << QLatin1Char('\n') +
                         (summary.notReached() > 0
                              ? QStringLiteral("The disk is full: the run was stopped, and %1 file(s) were not begun.")
                                    .arg(qsizetype(summary.notReached()))
                              : QStringLiteral("The disk is full: the run was stopped."));
        break;
    }
    if (end.stopped) {
        // What Escape left: the files in hand that were broken off, and
        // those not begun.
        QString stopped = QStringLiteral("\nStopped by Escape.");
        if (end.brokenOff > 0)
            stopped += QStringLiteral(" %1 file(s) in hand were broken off and left as they were.")
                           .arg(qsizetype(end.brokenOff));
        if (summary.notReached() > 0)
            stopped += QStringLiteral(" %1 file(s) were not begun.").arg(qsizetype(summary.notReached()));
        lines << stopped;
    }
    std::size_t restoreFailures = facts.restoreFaults;
    for (const auto &[outcome, n] : facts.restores)
        restoreFailures += outcome == velmora::RestoreOutcome::NoBackup ? 0 : n;
    // A recording without a backup is one that Restore All passes over.
    const bool failed =
        kind == RunKind::RestoreAll ? restoreFailures > 0 || facts.diskFull : summary.anyFailed();
    showMessage(failed ? MessageKind::Error : MessageKind::Information,
                failed ? QStringLiteral("Velmora - Error") : done, lines.join(QLatin1Char('\n')),
                QString::fromStdString(details));
}

bool TVelmoraForm::mayStartRun()
{
    if (m_running || m_closing)
        return false; // a click that arrives after the close starts nothing
    if (FileList->count() == 0) {
        showError(QStringLiteral("Velmora - ERROR!"), kNoFilesText);
        return false;
    }
    return true;
}

// Escape that no control took, where the shortcut did not take it: Qt
// holds no window active, though the keys come to this one. So it is under
// X with no window manager, where nothing makes the window active until it
// is clicked, and a menu that has closed gives the keyboard back to no
// window. An open menu or box has the keys to itself, and none come here.
void TVelmoraForm::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier
        && acStopRun->isEnabled() && !QApplication::activePopupWidget() && !QApplication::activeModalWidget()) {
        stopRunByKey();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TVelmoraForm::stopRunByKey()
{
    if (!m_running || m_closing)
        return;
    m_stoppedByKey = true;
    m_stopRun = true;
}

// ---------------------------------------------------------------------------
// The backup run

void TVelmoraForm::btnBackupFilesClick(QObject *Sender)
{
    if (!mayStartRun())
        return;
    // The bar's maximum and the loop's count are the number of entries,
    // taken once.
    const int count = FileList->count();
    ProgressBar->setMax(count);

    RunGuard guard(*this, Sender);
    RunPlan plan;
    plan.kind = RunKind::Backup;
    plan.jobs = kFilesAtOnce;
    plan.settings.backup = true;
    plan.bar = ProgressBar;
    plan.counter = ProgressBar;
    const RunEnd end = runFiles(listedPaths(), std::move(plan));
    if (end.over)
        return; // the window was closed: say nothing more
    dropEntries(end.leftoverRows);
    showClosingBox(RunKind::Backup, end, {});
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
    if (!mayStartRun())
        return;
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

    RunPlan plan;
    plan.kind = RunKind::Patch;
    plan.settings.from = current;
    plan.settings.to = replacement;
    // Only the preset with audio conversion has each file rewritten first,
    // one ffmpeg per processor; the bar then moves with ffmpeg's position
    // in the recordings in hand.
    const bool convertFirst = Sender == btnFixQNAPMP4wAudio;
    if (convertFirst) {
        plan.settings.ffmpeg = QFile::encodeName(FFmpegPath).toStdString();
        plan.bar = ProgressBar4cc;
    }
    plan.jobs = convertFirst ? velmora::usableProcessors() : kFilesAtOnce;

    RunGuard guard(*this, Sender);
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
    plan.serve = [&paced] { paced.processEvents(); };
    plan.take = [&](int i, const velmora::FileResult &step) {
        const QString path = displayPath(entryPath(i));
        // Whatever ffmpeg takes, the list and the bar show where the run is.
        if (convertFirst)
            paced.showNow();
        const auto error = [&](const QString &text) {
            paced.showNow();
            showError(QStringLiteral("Velmora - Error"), text);
        };
        switch (step.patch) {
        case velmora::PatchStep::CouldNotOpen:
            error(QStringLiteral("Could not open file \"") + path + QStringLiteral("\""));
            break;
        case velmora::PatchStep::CouldNotRead:
            error(QStringLiteral("Could not read file \"") + path + QStringLiteral("\""));
            break;
        case velmora::PatchStep::ChangedByOther: // another program's update is kept, the file left alone
        case velmora::PatchStep::CouldNotWrite:
            error(QStringLiteral("Could not write to file \"") + path + QStringLiteral("\""));
            break;
        case velmora::PatchStep::WriteNotUndone:
            error(QStringLiteral("Could not write to file \"") + path + QStringLiteral("\"") +
                  QStringLiteral("\n\nThe write stopped part-way and could not be undone: "
                                 "the code in its header is partly changed."));
            break;
        default: break;
        }
        reachedRow = i;
        return Take::Go;
    };
    const RunEnd end = runFiles(listedPaths(), std::move(plan));
    showReached();
    if (end.over)
        return;
    if (!end.ffmpegError.empty())
        throw std::runtime_error(end.ffmpegError);
    paced.showNow(); // the closing box shows the list and the bar as the run left them
    ProgressBar4cc->setPosition(0);
    dropEntries(end.leftoverRows);
    ClosingFacts facts;
    facts.current = current;
    facts.currentText = QString::fromStdString(currentText);
    showClosingBox(RunKind::Patch, end, facts);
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
    showMessage(MessageKind::Plain, QString(), kCannotFindFfmpeg);
}

velmora::ConversionOutcome TVelmoraForm::ConvertAudio(QByteArray Path)
{
    const velmora::Preset *preset = velmora::findPreset("mp4-audio");
    return ConvertAudio(Path, velmora::fourccFromText(preset->from), velmora::ConversionSettings{});
}

velmora::ConversionOutcome TVelmoraForm::ConvertAudio(const QByteArray &Path, const velmora::FourCC &current,
                                                      const velmora::ConversionSettings &settings) const
{
    const std::string ffmpeg = QFile::encodeName(FFmpegPath).toStdString();
    const velmora::ConversionOutcome outcome = velmora::convertRecording(ffmpeg, Path.toStdString(), current, settings);
    if (outcome == velmora::ConversionOutcome::FfmpegMissing || outcome == velmora::ConversionOutcome::NoChild)
        throw FfmpegNotStarted(outcome,
                               ffmpegStartFailure(outcome == velmora::ConversionOutcome::FfmpegMissing, ffmpeg));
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
    if (m_running || m_closing)
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    const QByteArray path = entryPath(row);
    std::optional<velmora::FileResult> done;
    // Putting a large recording back may take a while: the window is
    // served meanwhile, and the list and the runs wait for it. The restore
    // is a run of one file like any other.
    RunGuard guard(*this, Sender);
    RunPlan plan;
    plan.kind = RunKind::RestoreAll;
    plan.settings.restore = true;
    plan.take = [&done](int, const velmora::FileResult &r) {
        done = r;
        return Take::Go;
    };
    const RunEnd end = runFiles({path.toStdString()}, std::move(plan));
    if (end.over)
        return;
    if (!done || !done->restore) {
        // The work failed inside, or Escape came first; what stood there is as it was.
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

void TVelmoraForm::miRestoreAllFromBackupsClick(QObject *Sender)
{
    if (!mayStartRun())
        return;
    // Each recording once, however often and under whichever names it is
    // listed: a second restore of it would only find it restored.
    const std::vector<std::string> paths = eachFileOnce(listedPaths());
    ProgressBar4cc->setMax(int(paths.size()));
    ProgressBar4cc->setPosition(0);

    RunGuard guard(*this, Sender);
    ClosingFacts facts;
    RunPlan plan;
    plan.kind = RunKind::RestoreAll;
    plan.settings.restore = true;
    plan.jobs = kFilesAtOnce;
    plan.counter = ProgressBar4cc;
    plan.take = [&facts](int, const velmora::FileResult &r) {
        if (!r.restore) {
            ++facts.restoreFaults;
            return Take::Go;
        }
        if (velmora::restoreOutcomeReason(r.restore->outcome).empty())
            return Take::Go; // counted by the core's own lines
        ++facts.restores[r.restore->outcome];
        // A full disk takes no further copy: the files in hand finish, the
        // rest are not begun.
        if (diskFull(r) && !facts.diskFull) {
            facts.diskFull = true;
            return Take::StopStarting;
        }
        return Take::Go;
    };
    const RunEnd end = runFiles(paths, std::move(plan));
    if (end.over)
        return;
    showClosingBox(RunKind::RestoreAll, end, facts);
    ProgressBar4cc->setPosition(0);
}

void TVelmoraForm::miAddFolderClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (m_running)
        return;
    const std::optional<QByteArray> folder =
        m_chooser->chooseFolder(this, QStringLiteral("Select a Folder"), OpenDialog.InitialDir);
    if (!folder || folder->isEmpty())
        return;
    // As a dropped folder: its AVI files, depth first.
    FormDropFiles(this, {*folder});
}

void TVelmoraForm::miShowInFolderClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (const int row = selectedRow(); row >= 0)
        showInFolder(entryPath(row));
}

void TVelmoraForm::miPlayableCopyClick(QObject *Sender)
{
    if (!mayStartRun())
        return;
    if (!somethingAt(FFmpegPath)) {
        showMessage(MessageKind::Plain, QString(), kCannotFindFfmpeg);
        return;
    }
    // The bar under the presets moves once per file and with ffmpeg's
    // position inside the files in hand, as in a conversion.
    const int count = FileList->count();
    ProgressBar4cc->setMax(count);
    ProgressBar4cc->setPosition(0);

    RunGuard guard(*this, Sender);
    RunPlan plan;
    plan.kind = RunKind::PlayableCopy;
    plan.jobs = velmora::usableProcessors();
    plan.settings.playableCopyFfmpeg = QFile::encodeName(FFmpegPath).toStdString();
    plan.bar = ProgressBar4cc;
    plan.counter = ProgressBar4cc;
    const RunEnd end = runFiles(listedPaths(), std::move(plan));
    if (end.over)
        return; // the window was closed: say nothing more
    if (!end.ffmpegError.empty()) {
        ProgressBar4cc->setPosition(0);
        throw std::runtime_error(end.ffmpegError);
    }
    dropEntries(end.leftoverRows);
    showClosingBox(RunKind::PlayableCopy, end, {});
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
