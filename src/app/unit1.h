// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "convert/conversion.h"
#include "run/filejob.h"
#include "run/runsummary.h"
#include "messages.h"
#include "opendialog.h"
#include "ui_unit1.h"

#include <QByteArrayList>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>
#include <string>
#include <string_view>

class FileChooser;
class EntryHints;
class QAction;
class QMenu;
class WorkProgress;

namespace velmora {
enum class BackupOutcome;
}

// The main window: the file list, the code boxes, the patch run, the
// presets, the backups and the conversion through ffmpeg. Its controls are
// the fields of the stored layout (unit1.ui); its handlers are the steps the
// buttons perform, and every outcome of the core becomes a list change, a
// progress step or a message box here.
// ffmpeg could not be started at all: the run that met it ends, and its text
// goes to the error box of the platform.
class FfmpegNotStarted : public std::runtime_error {
public:
    FfmpegNotStarted(velmora::ConversionOutcome outcome, const std::string &text)
        : std::runtime_error(text), m_outcome(outcome)
    {
    }
    [[nodiscard]] velmora::ConversionOutcome outcome() const { return m_outcome; }

private:
    velmora::ConversionOutcome m_outcome;
};

class TVelmoraForm : public QWidget, public Ui::VelmoraForm {
    Q_OBJECT

public:
    // `messages` and `chooser` replace the real message boxes and file dialog
    // (tests); the window does not take ownership of them.
    explicit TVelmoraForm(MessagePresenter *messages = nullptr, FileChooser *chooser = nullptr,
                          QWidget *parent = nullptr);
    ~TVelmoraForm() override;

    // Handlers, named after the control and the event that runs them.
    void FormCreate();
    void FormDropFiles(QObject *Sender, const QByteArrayList &FileNames);
    void AddFolderFiles(const QByteArray &Folder);
    void btnSelectFilesClick(QObject *Sender);
    void btnRemoveFileClick(QObject *Sender);
    void btnClearFileListClick(QObject *Sender);
    void btnBackupFilesClick(QObject *Sender);
    void btnChangeFourCCClick(QObject *Sender);
    void btnFixQNAPMJPEGClick(QObject *Sender);
    void btnFixQNAPMP4Click(QObject *Sender);
    void btnFixQNAPMP4wAudioClick(QObject *Sender);
    void BitBtn1Click(QObject *Sender);
    // Items of the file list's context menu that no button has.
    void miRestoreFromBackupClick(QObject *Sender);
    void miShowInFolderClick(QObject *Sender);
    void miCopyPathClick(QObject *Sender);
    void miPlayableCopyClick(QObject *Sender);
    void miRestoreAllFromBackupsClick(QObject *Sender);
    void miAddFolderClick(QObject *Sender);

    // Files the desktop asks the program to open (command line of an "open
    // with", or a file-open event): listed like a drop once the window is
    // shown and the event loop runs.
    void handOverFiles(const QByteArrayList &paths);

    // Has ffmpeg rewrite one file (video copied) to its "_conv" name and
    // swaps the result in when it is whole, the unconverted file kept under
    // its name + ".bak" (velmora::convertRecording). Throws FfmpegNotStarted
    // ("Executable not found: ..." or "Failed to Fork process") when nothing
    // stands at FFmpegPath or no child process can be made; every other
    // failure is the outcome, and leaves the file where it was. The
    // conversion run calls it for each file, on the run's own threads, with
    // the run's code and settings (its stop, its progress); alone, it
    // converts a "q264" recording and waits for ffmpeg's end.
    [[nodiscard]] velmora::ConversionOutcome ConvertAudio(QByteArray Path);
    [[nodiscard]] velmora::ConversionOutcome ConvertAudio(const QByteArray &Path, const velmora::FourCC &current,
                                                          const velmora::ConversionSettings &settings) const;

    // The file list as byte-exact paths, in the order of addition.
    [[nodiscard]] int entryCount() const;
    [[nodiscard]] QByteArray entryPath(int index) const;

    // True while a patch or backup run is processing the list.
    [[nodiscard]] bool runInProgress() const { return m_running; }

    // The file list's context menu: every visible button's action under
    // its caption, then what is done to the selected entry. Ctrl+O, F1 and
    // (in the list) Delete reach their items from the whole window.
    QMenu *pmFileList = nullptr;
    QAction *miSelectFiles = nullptr;
    QAction *miBackupFiles = nullptr;
    QAction *miChangeFourCC = nullptr;
    QAction *miFixQNAPMJPEG = nullptr;
    QAction *miFixQNAPMP4wAudio = nullptr;
    QAction *miRemoveFile = nullptr;
    QAction *miClearFileList = nullptr;
    QAction *miPlayableCopy = nullptr;
    QAction *miRestoreFromBackup = nullptr;
    QAction *miRestoreAllFromBackups = nullptr;
    QAction *miAddFolder = nullptr;
    QAction *miShowInFolder = nullptr;
    QAction *miCopyPath = nullptr;
    QAction *miInfo = nullptr;
    // Escape while a run lasts: the run stops as a close would stop it, and
    // the window stays.
    QAction *acStopRun = nullptr;

    TOpenDialog OpenDialog;
    // The child process that runs ffmpeg is started by the core
    // (velmora::spawnChild); the window only waits for it.
    QString FFmpegPath;

signals:
    // The window was closed and no run holds it any more: the program ends.
    void closeFinished();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // While a run lasts, the list stays as it was when the run started: list
    // changes and further runs are kept out, and files handed over meanwhile
    // are listed when it ends.
    // When it ends, the focus goes back to the control that started the
    // run (the list, for a run from its menu), and the list's current entry
    // is its selected one.
    class RunGuard {
    public:
        RunGuard(TVelmoraForm &form, QObject *Sender);
        ~RunGuard();
        RunGuard(const RunGuard &) = delete;
        RunGuard &operator=(const RunGuard &) = delete;

    private:
        TVelmoraForm &m_form;
        QPointer<QWidget> m_starter;
    };

    // One run over the listed files, the same for every run of the window.
    enum class RunKind { Patch, Backup, PlayableCopy, RestoreAll };
    enum class Take { Go, StopStarting, End };
    struct RunPlan {
        RunKind kind = RunKind::Patch;
        unsigned jobs = 1;
        velmora::JobSettings settings;
        // The bar that follows the work inside the files in hand; none for
        // work that cannot tell how far it has got.
        StepProgressBar *bar = nullptr;
        // The bar that counts the files as they end, if any.
        StepProgressBar *counter = nullptr;
        // Each result the run takes, in list order, with its place in the
        // list (notReached ones aside): Go on, StopStarting (the files in
        // hand finish, the rest come back not begun) or End there.
        std::function<Take(int, const velmora::FileResult &)> take;
        // Serves the window's events between results.
        std::function<void()> serve;
    };
    struct RunEnd {
        velmora::RunSummary summary;
        std::string details;
        std::vector<int> leftoverRows;
        std::string ffmpegError; // ffmpeg could not be started: the run's error, once it is over
        bool over = false;       // the window was closed or a stop signal came: nothing more is said
        bool stopped = false;    // stopped by Escape: the closing box says so
        std::size_t brokenOff = 0; // files in hand broken off by the stop
    };
    struct ClosingFacts; // what a run's closing box tells besides its summary
    [[nodiscard]] RunEnd runFiles(std::vector<std::string> paths, RunPlan plan);
    void showClosingBox(RunKind kind, const RunEnd &end, const ClosingFacts &facts);
    // Whether a run over the list may start now; an empty list is told.
    [[nodiscard]] bool mayStartRun();
    void stopRunByKey();


    // For as long as it lives, the hints tell of `work`; when it goes, they
    // no longer do and `bar` shows its position again.
    class ShownWork {
    public:
        ShownWork(TVelmoraForm &form, WorkProgress &work, StepProgressBar *bar);
        ~ShownWork();
        ShownWork(const ShownWork &) = delete;
        ShownWork &operator=(const ShownWork &) = delete;

    private:
        TVelmoraForm &m_form;
        StepProgressBar *m_bar;
    };

    struct Anchored {
        QWidget *widget;
        QRect stored;
        bool right;
        bool bottom;
        bool stretch; // anchored on all four sides
    };

    void createListMenu();
    void updateListMenu();
    [[nodiscard]] int selectedRow() const;
    void showWorkInHand(StepProgressBar *bar, int filesDone, int files);
    void connectHandlers();
    template <typename Handler> void guarded(Handler &&handler);
    template <typename Handler> void fromMenu(Handler &&handler);
    void appendEntry(const QByteArray &path);
    void listFilesOf(std::span<const std::string> paths);
    [[nodiscard]] std::vector<std::string> listedPaths() const;
    void updateCountLabel(); // the text and the width
    void dropEntries(std::vector<int> rows);
    void setCountLabelText();
    void fitCountLabel();
    void setRunning(bool running);
    void selectAndReveal(int index);
    MessagePresenter &messages();
    void showMessage(MessageKind kind, const QString &title, const QString &text, const QString &details = {});
    void usePreset(std::string_view name, QObject *Sender);
    void showError(const QString &title, const QString &text);
    void showInformation(const QString &title, const QString &text);
    void endIfClosed();

    EntryHints *m_entryHints = nullptr;
    // The work in hand of the run under way, when it tells how far it has got.
    WorkProgress *m_work = nullptr;
    std::unique_ptr<MessagePresenter> m_ownMessages;
    std::unique_ptr<FileChooser> m_ownChooser;
    MessagePresenter *m_messages;
    FileChooser *m_chooser;
    QList<Anchored> m_anchored;
    QByteArrayList m_deferredIntake;
    bool m_running = false;
    bool m_closing = false;
    // Raised by a close or a stop signal during a run: no further file is
    // begun, and a backup copy in hand ends within one chunk and removes its
    // hidden file.
    std::atomic<bool> m_stopRun{false};
    // Escape raised m_stopRun: the run's closing box tells what was done.
    bool m_stoppedByKey = false;
    // The control a run is started from when it is not its Sender (a menu
    // item of the list starts it for the list).
    QWidget *m_startedFrom = nullptr;
    bool m_shownOnce = false;
};
