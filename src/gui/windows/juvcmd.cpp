/*
 * Sends typed commands and script files to a device and shows the exchange in coloured blocks.
 * Input from the command box and from run_script meets in cmd(), which flushes stale data, echoes
 * the text, asks the device and offers to reconnect when the link is lost. Device work goes
 * through on_device: directly when the window has no owner, otherwise as a job for the DeviceOwner
 * while a local event loop waits. Because such loops let other events in, busy_depth_ counts the
 * running operations, and CommanderHandle checks for them before it destroys the window.
 */
#include "gui/windows/juvcmd.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>
#include <stdexcept>
#include <atomic>
#include <utility>
#include <vector>

#include "core/link/device_owner.h"
#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/toolkit/juvui.h"
#include "gui/windows/juvcmd_command_box.h"
#include "gui/windows/juvcmd_format.h"
#include "gui/windows/juvcmd_reply_box.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.windows.juvcmd");
    return l;
}

// In the exchange view blue is echoed input, red an error or refusal, orange a notice, and green a
// finished reconnect or the start of a script.
const QString BLUE = QStringLiteral("blue");
const QString RED = QStringLiteral("red");
const QString ORANGE = QStringLiteral("orange");
const QString GREEN = QStringLiteral("green");

// The commander's time-out for its link: long enough for slow commands typed by hand.
constexpr double COMMANDER_TIMEOUT = 5.0;

// What a command or reconnect says when the window has no device.
const QString NO_DEVICE = QStringLiteral("No device");

// Counts nested runs (a script runs commands; a command may reconnect).
class BusyScope {
public:
    // The destructor lowers the count on each way out, exceptions included. The counter belongs to
    // the window, so the window must outlive the scope.
    explicit BusyScope(int& depth) : depth_(depth) { ++depth_; }
    ~BusyScope() { --depth_; }
    // A copy would lower the count twice for one increment.
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    int& depth_;
};

}  // namespace

CommandWindow::CommandWindow(std::shared_ptr<JUVDevice> device, QWidget* parent,
                             DeviceOwner* owner)
    : JUVDialog(JUVCMD_TITLE, parent), owner_(owner) {
    build_ui();
    setDevice(std::move(device));
    // With an owner the time-out goes along with each submitted job instead, so the link's own
    // setting is left alone. A failure is only logged and the window still opens.
    if (!owner_ && dev && dev->connected()) {
        try {
            dev->set_timeout(COMMANDER_TIMEOUT);
        } catch (const std::exception& e) {
            juvlog::warning(logger(), QStringLiteral("Cannot set the time-out: ") + error_text(e));
        }
    }
}

void CommandWindow::build_ui() {
    resize(700, 500);
    setFocusPolicy(Qt::ClickFocus);

    command_box_ = new CommandBox(this);
    command_box_->setToolTip(QStringLiteral("Command to send to device"));
    send_button_ = new QPushButton(QStringLiteral("Send"), this);
    send_button_->setToolTip(QStringLiteral("Send command to device"));
    send_button_->setAutoDefault(true);
    auto* run_button = new PushButton(QStringLiteral("Run script"), this);
    run_button->setToolTip(QStringLiteral("Upload a series of commands from a text file"));

    auto* top = new QHBoxLayout;
    top->setContentsMargins(2, 2, 2, 2);
    top->addWidget(new QLabel(QStringLiteral("Command:"), this));
    top->addWidget(command_box_, 1);
    top->addWidget(send_button_);
    top->addWidget(run_button);

    reply_box_ = new ReplyBox(this);

    auto* reconnect_button = new PushButton(QStringLiteral("Reconnect"), this);
    connection_label_ = new QLabel(this);
    auto* clear_button = new PushButton(QStringLiteral("Clear"), this);
    clear_button->setToolTip(QStringLiteral("Erase the command history"));
    auto* save_button = new PushButton(QStringLiteral("Save"), this);
    save_button->setToolTip(QStringLiteral("Save command history and replies to text file"));
    close_button_ = new PushButton(QStringLiteral("Close"), this);
    close_button_->setToolTip(QStringLiteral("Close the commander (Esc)"));

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(2, 2, 2, 2);
    bottom->addWidget(reconnect_button);
    bottom->addWidget(connection_label_);
    bottom->addStretch();
    bottom->addWidget(clear_button);
    bottom->addWidget(save_button);
    bottom->addWidget(close_button_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(reply_box_, 1);
    layout->addLayout(bottom);

    connect(send_button_, &QPushButton::clicked, command_box_, &CommandBox::process);
    connect(run_button, &QPushButton::clicked, this,
            wrap_except(
                this, [this] { from_file(); }, QStringLiteral("from_file")));
    // A reconnect from the button starts its own block, while one from cmd() continues the block
    // of the command.
    connect(reconnect_button, &QPushButton::clicked, this, [this] { reconnect(true); });
    connect(clear_button, &QPushButton::clicked, this, &CommandWindow::clear);
    // to_file reports a failed write by throwing, and an exception must not escape from a slot
    // into Qt's event loop.
    connect(save_button, &QPushButton::clicked, this,
            wrap_except(
                this, [this] { to_file(); }, QStringLiteral("to_file")));
    connect(close_button_, &QPushButton::clicked, this, &QWidget::close);
    // The box's execCmd signal is what runs a command; the Send button only triggers the box.
    connect(command_box_, &CommandBox::execCmd, this, &CommandWindow::cmd);
    connect(command_box_, &CommandBox::status, reply_box_, &ReplyBox::add);
}

// A null device is accepted: the label is emptied and later commands answer NO_DEVICE. A command
// already running keeps its own reference to the previous link.
void CommandWindow::setDevice(std::shared_ptr<JUVDevice> device) {
    dev = std::move(device);
    connection_label_->setText(dev ? QStringLiteral("<font color=grey>") + dev->connection()
                                   : QString());
    try {
        setWindowTitle(JUVCMD_TITLE);
    } catch (const std::exception& e) {
        // The title's device part needs the "info" reply; a silent device keeps the plain title.
        juvlog::warning(logger(),
                        QStringLiteral("No device identity for the title: ") + error_text(e));
        // Calls the base class directly, past the title code that has just failed.
        QDialog::setWindowTitle(JUVCMD_TITLE);
    }
}

// Returns true only when a reply has arrived and been rendered. run_script relies on this to
// decide whether to ask about going on.
bool CommandWindow::cmd(const QString& text) {
    BusyScope running(busy_depth_);
    // The link may be replaced meanwhile (setDevice from a nested event loop).
    const std::shared_ptr<JUVDevice> device = dev;

    reply_box_->newBlock();
    if (device) {
        try {
            // Data left over from earlier is fetched and shown apart, so that it is not taken for
            // the reply to this command.
            QByteArray flushed;
            on_device(device, [&flushed](JUVDevice& d) { flushed = d.flush(); });
            const QString waiting = render_flushed(flushed);
            if (!waiting.isEmpty()) {
                reply_box_->add(QStringLiteral("*** Flushed data ***"), ORANGE);
                reply_box_->add(waiting, ORANGE);
                reply_box_->newBlock();
            }
        } catch (const std::exception& e) {
            // Not fatal: the request below is still tried and reports its own failure.
            juvlog::warning(logger(), QStringLiteral("Flush: ") + error_text(e));
        }
    }
    reply_box_->add(text, BLUE);
    // Lets the echoed command be painted before the request, which without an owner blocks this
    // thread.
    do_events();

    // The view shows the text as typed; only the device gets the expanded form.
    const QString command = expand_line_breaks(text);
    RenderedReply shown;
    bool ok = false;
    // Goes round again only after a lost link and a successful reconnect, and then sends the same
    // command once more. A reply or any other error ends it.
    for (;;) {
        bool link_lost = false;
        try {
            // Confined to the try block, so the busy cursor object is gone before the reconnect
            // question appears.
            MouseBusy cursor;
            if (!device) throw AssertionError(NO_DEVICE);
            Reply reply;
            // Capturing locals by reference works because on_device returns only after the job has
            // run or been dropped.
            on_device(device, [&reply, &command](JUVDevice& d) {
                reply = is_binary_request(command) ? Reply::from_bytes(d.ask_bin(command))
                                                   : d.ask(command);
            });
            shown = render_reply(reply);
            // A lost link is caught ahead of the general handlers, which would print it as an
            // error and never offer the reconnect.
            ok = true;
        } catch (const USBError&) {
            link_lost = true;
        } catch (const NetworkError&) {
            link_lost = true;
        } catch (const std::exception& e) {
            juvlog::exception(logger(),
                              QStringLiteral("An exception occurred while writing command"), e);
            shown = {QStringLiteral("ERR: ") + error_text(e), RED};
        } catch (...) {
            juvlog::error(logger(), QStringLiteral("An exception occurred while writing command"));
            shown = {QStringLiteral("ERR: Unknown failure"), RED};
        }
        if (!link_lost) break;
        if (!msgbox_yesno(this, QStringLiteral("Connection lost"),
                          QStringLiteral("Connection to unit lost, reconnect?")))
            return false;
        // Without a link there is no point in a retry; reconnect has already shown its error.
        if (!reconnect(false)) return false;
    }
    reply_box_->add(shown.text, shown.colour);
    return ok;
}

// Returns when the work is done and rethrows its exception here, so callers handle both routes
// alike. With an owner the window keeps handling events meanwhile, so other slots may run before
// this returns.
void CommandWindow::on_device(const std::shared_ptr<JUVDevice>& device,
                              const std::function<void(JUVDevice&)>& work) {
    if (!owner_) {
        work(*device);
        return;
    }
    // The loop ends when the job has run or has been dropped (the owner stopped): either way
    // the job's last copy goes, and with it the finisher.
    struct Finisher {
        explicit Finisher(QEventLoop* l) : loop(l) {}
        // Queued because the last copy may go in another thread, and because a direct quit()
        // before exec() has started would be lost.
        ~Finisher() { QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection); }
        Finisher(const Finisher&) = delete;
        Finisher& operator=(const Finisher&) = delete;
        QEventLoop* loop;
    };
    QEventLoop loop;
    // Shared with the job, which fills them in from wherever the owner runs it.
    auto error = std::make_shared<std::exception_ptr>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        // This local copy has to go at the end of the block, before exec(): while it lived, the
        // finisher could not fire and the loop would never end.
        auto finisher = std::make_shared<Finisher>(&loop);
        owner_->submit(
            [work, error, ran, finisher](JUVDevice& d) {
                // The exception is stored rather than thrown into the owner's code.
                try {
                    work(d);
                } catch (...) {
                    *error = std::current_exception();
                }
                // Set after a failure too: it tells a job that ran from one that was dropped.
                ran->store(true);
            },
            COMMANDER_TIMEOUT);
    }
    loop.exec();
    if (*error) std::rethrow_exception(*error);
    // No error and not run means the owner dropped the job.
    if (!ran->load()) throw AssertionError(QStringLiteral("Not connected"));
}

// Failures are written to the view and returned as false, so the button needs no handling of its
// own.
bool CommandWindow::reconnect(bool new_block) {
    BusyScope running(busy_depth_);
    const std::shared_ptr<JUVDevice> device = dev;
    if (new_block) reply_box_->newBlock();
    reply_box_->add(QStringLiteral("Reconnecting..."), ORANGE);
    do_events();
    try {
        MouseBusy cursor;
        if (!device) throw AssertionError(NO_DEVICE);
        on_device(device, [](JUVDevice& d) { d.reconnect(); });
    } catch (const std::exception& e) {
        reply_box_->add(QStringLiteral("ERR: ") + error_text(e), RED);
        return false;
    }
    reply_box_->add(QStringLiteral("Done"), GREEN);
    return true;
}

void CommandWindow::clear() {
    reply_box_->clear();
}

void CommandWindow::from_file() {
    const auto path = file_dialog(this, QStringLiteral("Open text file"),
                                  QStringLiteral("Text files (*.txt)"), true);
    // Nothing was chosen, so nothing is run.
    if (!path) return;
    run_script(*path);
}

void CommandWindow::run_script(const QString& path) {
    BusyScope running(busy_depth_);
    reply_box_->newBlock();
    reply_box_->add(QStringLiteral("Executing ") + path, GREEN);

    // Read ahead: the progress window's maximum is the line number of the last command.
    std::vector<std::pair<int, QString>> lines;
    const auto reader = load_script(path);
    while (auto line = reader->next()) lines.push_back(std::move(*line));
    // Has to come before lines.back(), which needs at least one entry.
    if (lines.empty()) {
        reply_box_->add(QStringLiteral("No commands in script"), ORANGE);
        return;
    }

    const QString script_name = QFileInfo(path).fileName();
    QPointer<QProgressDialog> progress =
        prog_bar(QStringLiteral("Running script..."), lines.back().first, this);
    for (const auto& [number, command] : lines) {
        bool ok = false;
        // Refused commands never reach cmd(), so the echo and a new block are written here. ok
        // stays false, and the operator is asked whether to go on.
        if (is_refused(command)) {
            // A script is held to the same rule as the keyboard.
            reply_box_->newBlock();
            reply_box_->add(command, BLUE);
            reply_box_->add(REFUSED_TEXT, RED);
        } else {
            ok = cmd(command);
        }
        bool aborted = false;
        // Asked after each failed line, the last one included; "No" ends the script.
        if (!ok &&
            !msgbox_yesno(this, QStringLiteral("Execution error"),
                          QStringLiteral("Error at during script \"%1\" at line %2; continue?")
                              .arg(script_name)
                              .arg(number)))
            aborted = true;
        // A progress window closed by other means counts as cancelled.
        if (aborted || !progress || progress->wasCanceled()) {
            reply_box_->add(QStringLiteral("Script execution aborted"), ORANGE);
            break;
        }
        progress->setValue(number);
    }
    if (progress) progress->close();
}

void CommandWindow::to_file() {
    const auto path = file_dialog(this, QStringLiteral("Save to log file"),
                                  QStringLiteral("Log files (*.log)"), false);
    if (!path) return;
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // save leaves an existing log as it was.
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) ||
        file.write(reply_box_->toPlainText().toUtf8()) < 0 || !file.commit())
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(*path, file.errorString()).toStdString());
}

void CommandWindow::keyPressEvent(QKeyEvent* event) {
    // Escape closes the terminal (the history drop-down, when open, takes Escape itself).
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        close();
        return;
    }
    // Typing anywhere but in the exchange view goes into the command.
    QWidget* focus = focusWidget();
    const bool in_command = focus == command_box_ || command_box_->isAncestorOf(focus);
    // A key the command box ignores travels up to its parent and arrives here again.
    // forwarding_key_ catches that second pass, which would otherwise forward the same event
    // without end.
    if (!forwarding_key_ && !in_command && !reply_box_->hasFocus()) {
        forwarding_key_ = true;
        // Focus moves first, so the keys that follow go straight to the command box.
        command_box_->setFocus(Qt::OtherFocusReason);
        QCoreApplication::sendEvent(command_box_, event);
        forwarding_key_ = false;
        return;
    }
    JUVDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------

CommanderHandle::~CommanderHandle() {
    close();
}

CommandWindow* CommanderHandle::open(std::shared_ptr<JUVDevice> dev, QWidget* parent,
                                     DeviceOwner* owner) {
    // One window per handle: while it exists, the device, parent and owner passed in are ignored
    // and the window is just shown again.
    if (!window_) window_ = new CommandWindow(std::move(dev), parent, owner);
    show_window(window_);
    return window_;
}

void CommanderHandle::close() {
    if (!window_) return;
    CommandWindow* window = window_;
    // Cleared before close(), so that a call coming back to the handle meanwhile finds no window
    // and cannot destroy it twice.
    window_ = nullptr;
    window->close();
    // A window inside a command or script is deep in its own call stack: let it unwind first.
    if (window->busy())
        window->deleteLater();
    else
        delete window;
}
