#pragma once
// The commander: an interactive terminal for one device. The operator types protocol commands
// and sees each command and the device's reply with time stamps and colours; scripts of commands
// run from text files; the exchange can be saved to a log file.
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "gui/controls/dialog.h"

class CommandBox;
class DeviceOwner;
class JUVDevice;
class QLabel;
class QPushButton;
class ReplyBox;

inline const QString JUVCMD_VERSION = QStringLiteral("2.0.8");
inline const QString JUVCMD_DESCRIPTION =
    QStringLiteral("Interactive command terminal for Juvitek devices");
inline const QString JUVCMD_TITLE = QStringLiteral("Juvitek commander");

class CommandWindow : public JUVDialog {
    Q_OBJECT
public:
    // `dev` may be null (no device): every command and reconnect then ends in an error entry.
    // With an `owner` (the link's DeviceOwner, which must outlive the window) every exchange is
    // one of its jobs with the commander's time-out of 5 s, for that job only, and the window
    // keeps its event loop turning meanwhile. Without one the window has the link to itself
    // and sets its time-out to 5 s.
    explicit CommandWindow(std::shared_ptr<JUVDevice> dev, QWidget* parent = nullptr,
                           DeviceOwner* owner = nullptr);

    // Changes the link; shows its connection string and sets the title again.
    void setDevice(std::shared_ptr<JUVDevice> dev);

    CommandBox* command_box() const { return command_box_; }
    ReplyBox* reply_box() const { return reply_box_; }
    QLabel* connection_label() const { return connection_label_; }
    QPushButton* close_button() const { return close_button_; }
    // True while a command or a script is running (nested event loops are live then).
    bool busy() const { return busy_depth_ > 0; }

public Q_SLOTS:
    // Sends one command and shows the reply; true when it produced no error.
    bool cmd(const QString& text);
    // Closes and reopens the link; true on success.
    bool reconnect(bool new_block = true);
    // Empties the exchange view (the command history stays).
    void clear();
    // Asks for a script file and runs its commands.
    void from_file();
    // Asks for a log file and writes the exchange view's text to it.
    void to_file();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build_ui();
    void run_script(const QString& path);
    // The exchange itself; throws what the link throws.
    void exchange(const QString& command);
    // Runs `work` on `device`: through the owner as a job, or here without one. Rethrows.
    void on_device(const std::shared_ptr<JUVDevice>& device,
                   const std::function<void(JUVDevice&)>& work);

    CommandBox* command_box_ = nullptr;
    ReplyBox* reply_box_ = nullptr;
    QLabel* connection_label_ = nullptr;
    QPushButton* send_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
    bool forwarding_key_ = false;
    int busy_depth_ = 0;
    DeviceOwner* owner_ = nullptr;
};

// One commander for one link, as a main window keeps it: created on the first open(), shown
// again (restored and raised) on later ones, closed and deleted by close() or with the handle.
class CommanderHandle {
public:
    CommanderHandle() = default;
    ~CommanderHandle();
    CommanderHandle(const CommanderHandle&) = delete;
    CommanderHandle& operator=(const CommanderHandle&) = delete;

    // The first call builds the window on `dev` (null: no device) and its `owner`; every call
    // shows it.
    CommandWindow* open(std::shared_ptr<JUVDevice> dev, QWidget* parent = nullptr,
                        DeviceOwner* owner = nullptr);
    // Closes the window if one was opened. One still running a command is deleted once control
    // is back in the event loop.
    void close();
    CommandWindow* window() const { return window_; }

private:
    QPointer<CommandWindow> window_;
};
