#pragma once
// Test seams for the modal parts of the UI helpers. With a responder installed, no real box or
// file dialog is shown: the responder sees what would have been shown and gives the answer.
#include <QMessageBox>
#include <QString>
#include <QVector>
#include <functional>

class QUrl;
class QWidget;

namespace juvui::testing {

enum class MsgboxKind { Critical, Question, Information };

struct MsgboxRecord {
    MsgboxKind kind;
    QString title;
    QString text;  // the rich text exactly as the box would show it
    QMessageBox::StandardButtons buttons;
    QWidget* parent;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;  // Enter's answer
    bool closes_with_link = false;  // a box about a lost link, closed when the link is back
};

using MsgboxResponder = std::function<QMessageBox::StandardButton(const MsgboxRecord&)>;
// Installs a responder (an empty function restores real boxes); returns the previous one.
MsgboxResponder set_msgbox_responder(MsgboxResponder responder);

// Opens a web page in the system's browser; false when none could be started. Installing one
// (an empty function restores the desktop's) returns the previous.
using UrlOpener = std::function<bool(const QUrl&)>;
UrlOpener set_url_opener(UrlOpener opener);

struct FileDialogRecord {
    bool open;  // open dialog (read-only) or save dialog
    QWidget* parent;
    QString caption;
    QString filter;
    QString initial_name;
};

struct FileDialogAnswer {
    QString path;  // empty: cancelled
    QString selected_filter;
};

using FileDialogResponder = std::function<FileDialogAnswer(const FileDialogRecord&)>;
FileDialogResponder set_file_dialog_responder(FileDialogResponder responder);

// Records every message box while it lives and answers each with `answer`; restores the
// previous responder when it goes.
class MsgboxRecorder {
public:
    explicit MsgboxRecorder(QMessageBox::StandardButton answer = QMessageBox::Ok);
    ~MsgboxRecorder();
    MsgboxRecorder(const MsgboxRecorder&) = delete;
    MsgboxRecorder& operator=(const MsgboxRecorder&) = delete;

    QVector<MsgboxRecord> records;
    QMessageBox::StandardButton answer;

private:
    MsgboxResponder previous_;
};

// Answers every file dialog with the given path (empty: cancel) while it lives and records the
// requests.
class FileDialogScript {
public:
    explicit FileDialogScript(const QString& path, const QString& selected_filter = QString());
    ~FileDialogScript();
    FileDialogScript(const FileDialogScript&) = delete;
    FileDialogScript& operator=(const FileDialogScript&) = delete;

    QVector<FileDialogRecord> records;
    FileDialogAnswer answer;

private:
    FileDialogResponder previous_;
};

}  // namespace juvui::testing
