// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "convert/conversion.h"
#include "messages.h"
#include "opendialog.h"
#include "ui_unit1.h"

#include <QByteArrayList>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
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

    // Files the desktop asks the program to open (command line of an "open
    // with", or a file-open event): listed like a drop once the window is
    // shown and the event loop runs.
    void handOverFiles(const QByteArrayList &paths);

    // Has ffmpeg rewrite one file (video copied) to its "_conv" name and
    // swaps the result in when it is whole, the unconverted file kept under
    // its name + ".bak" (velmora::convertRecording). Waits for ffmpeg's end
    // with the window still painting and answering. Throws
    // std::runtime_error when nothing stands at FFmpegPath or no child
    // process can be made; every other failure is the outcome, and leaves
    // the file where it was.
    [[nodiscard]] velmora::ConversionOutcome ConvertAudio(QByteArray Path);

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
    QAction *miShowInFolder = nullptr;
    QAction *miCopyPath = nullptr;
    QAction *miInfo = nullptr;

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

private:
    // While a run lasts, the list stays as it was when the run started: list
    // changes and further runs are kept out, and files handed over meanwhile
    // are listed when it ends.
    class RunGuard {
    public:
        explicit RunGuard(TVelmoraForm &form);
        ~RunGuard();
        RunGuard(const RunGuard &) = delete;
        RunGuard &operator=(const RunGuard &) = delete;

    private:
        TVelmoraForm &m_form;
    };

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
    bool m_shownOnce = false;
};
