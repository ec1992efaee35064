/*
 * Drives the firmware updater dialog, which sets the connected device's components beside those of
 * an opened zip package and writes package images to the unit. The VER reply decides the rows that
 * build() makes; query() then refills the device side, and openPackage() the package side, for
 * files from browse() and downloadFirmware() alike. An upload goes from doUpload() or uploadAll()
 * through load_images() and upload_step(), then query(), then show_summary(), so the summary
 * follows a fresh read of the unit. The flags working_, fetching_, fetch_cancelled_ and closed_
 * tie the button states, the fetch callback and closeEvent() together.
 */
#include "gui/windows/firmwareui.h"

#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include "core/firmware/firmware_package.h"
#include "core/firmware/image_check.h"
#include "core/firmware/update_prompt.h"
#include "core/firmware/updatecheck.h"
#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/controls/editbox.h"
#include "gui/controls/line.h"
#include "gui/toolkit/juvui.h"
#include "gui/windows/firmwareui_entry.h"
#include "gui/windows/flash_progress.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.windows.firmwareui");
    return l;
}

// Grid rows 0 to 4 hold the device line, a rule, the package line, a second rule and the headings,
// so component rows start at 5. Adding a fixed row above them means raising this number.
constexpr int kFirstRow = 5;
// The lowest row number the button bar may get: three components end at row 7 and the bar still
// sits at 10, while six end at row 10 and push it to 11.
constexpr int kBottomRow = 10;
const QString K4410 = QStringLiteral("K4410");

QLabel* heading(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

EditBox* device_box(QWidget* parent, Qt::Alignment align = Qt::AlignCenter) {
    auto* b = new EditBox(QString(), parent, align);
    b->setReadOnly(true);
    // With the Ignored policy the text does not influence the column width. The boxes are still
    // empty when the constructor fixes the window size.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return b;
}

// A fetch ended by the operator: nothing more to say.
struct FetchCancelled {};

}  // namespace

// While an upload or a fetch runs: the action buttons are off and the keyboard focus is on the
// (read-only) package path box, so that Enter cannot start a second upload.
class FirmwareUI::Working {
public:
    // was_ records whether work was already under way. A guard made inside another one then
    // changes nothing, and only the outermost guard turns the buttons off and on again.
    explicit Working(FirmwareUI* ui) : ui_(ui), was_(ui->working_) {
        if (!was_) ui_->set_working(true);
    }
    ~Working() {
        if (!was_) ui_->set_working(false);
    }

private:
    FirmwareUI* ui_;
    bool was_;
};

// working_ must be written before enable() is called, because enable() reads it to decide about
// the upload buttons. Passing package_ != nullptr brings them back after the work only if a
// package is open.
void FirmwareUI::set_working(bool on) {
    working_ = on;
    for (QPushButton* b : action_buttons_) b->setEnabled(!on);
    enable(package_ != nullptr);
    path_box->setFocus(Qt::OtherFocusReason);
}

FirmwareUI::FirmwareUI(std::shared_ptr<JUVDevice> device, QWidget* parent, bool download, bool modal)
    : JUVDialog(QStringLiteral("Juvitek firmware updater, v") + VERSION, parent, modal) {
    if (!device) throw AssertionError(QStringLiteral("No device connected"));
    dev = std::move(device);
    setWindowTitle(QStringLiteral("Juvitek firmware updater, v") + VERSION);
    try {
        // The component list is taken from the device before any widget exists, since build()
        // makes one row for each name in parts_. UKIT is left out and gets no row. If VER fails,
        // build() is skipped and the public widget pointers stay null.
        TextDict ver;
        fwupd::run_off_gui([&] { ver = dev->ask_dict(QStringLiteral("VER")); });
        for (const auto& [name, version] : ver)
            if (name != QLatin1String("UKIT")) parts_ << name;
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("VER failed: ") + error_text(e));
        incompatible();
        return;
    }
    facts_.iap = false;
    build();
    enable(false);
    show();
    // The size is fixed once the rows exist and before query() fills in texts, so later contents
    // do not resize the window.
    setFixedSize(sizeHint());
    if (!query()) return;
    // wrap_except returns a callable, and the trailing parentheses run it at once. The fetch
    // therefore takes place inside the constructor, before a caller can reach exec().
    if (download) wrap_except(this, [this] { downloadFirmware(false); }, "downloadFirmware")();
}

// The package is closed here, before the members go. They are destroyed in reverse order of
// declaration, so download_, whose temporary file may be the open package, is gone before package_
// is.
FirmwareUI::~FirmwareUI() {
    if (package_) package_->close();
}

void FirmwareUI::build() {
    grid_ = new QGridLayout(this);
    // The lambda is called on the spot with "Device", so row_label is the finished QLabel and not
    // a function.
    auto* row_label = [this](const QString& t) {
        auto* l = new QLabel(t, this);
        l->setAlignment(AlignMidRight);
        return l;
    }(QStringLiteral("Device"));
    grid_->addWidget(row_label, 0, 0);
    serial_box = device_box(this, Qt::AlignLeft | Qt::AlignVCenter);
    type_box = device_box(this);
    model_box = device_box(this);
    grid_->addWidget(serial_box, 0, 1);
    grid_->addWidget(type_box, 0, 2);
    grid_->addWidget(model_box, 0, 3);
    auto* reconnect = new QPushButton(QStringLiteral("Reconnect"), this);
    auto* reboot_button = new QPushButton(QStringLiteral("Reboot"), this);
    grid_->addWidget(reconnect, 0, 5);
    grid_->addWidget(reboot_button, 0, 6);
    grid_->addWidget(new HLine(this), 1, 1, 1, 6);

    auto* pkg_label = new QLabel(QStringLiteral("Package"), this);
    pkg_label->setAlignment(AlignMidRight);
    grid_->addWidget(pkg_label, 2, 0);
    path_box = new EditBox(QString(), this, Qt::AlignLeft | Qt::AlignVCenter);
    path_box->setReadOnly(true);
    grid_->addWidget(path_box, 2, 1, 1, 4);
    auto* online = online_button = new QPushButton(QStringLiteral("Check online"), this);
    auto* open = new QPushButton(QStringLiteral("Open file"), this);
    grid_->addWidget(online, 2, 5);
    grid_->addWidget(open, 2, 6);
    grid_->addWidget(new HLine(this), 3, 1, 1, 6);

    int col = 1;
    for (const char* h : {"Filename", "Package", "CRC", "Device", "CRC"}) grid_->addWidget(heading(h, this), 4, col++);

    int row = kFirstRow;
    // row ends one past the last component, which the std::max calls below use to keep the bottom
    // bar clear of a long list.
    for (const QString& name : parts_) {
        auto* e = new FirmwareEntry(name, this, grid_, row++);
        connect(e, &FirmwareEntry::doUpload, this,
                wrap_except(this, [this](const QString& code) { doUpload(code); }, "doUpload"));
        entries_ << e;
    }

    connection_label = new QLabel(dev->connection(), this);
    connection_label->setEnabled(false);
    grid_->addWidget(connection_label, std::max(kBottomRow, row), 1);
    close_button = new QPushButton(QStringLiteral("Close"), this);
    auto* changes = new QPushButton(QStringLiteral("Changelog"), this);
    update_all_button = new QPushButton(QStringLiteral("Update all"), this);
    update_all_button->setAutoDefault(false);  // Enter never starts an update
    // These buttons are switched directly by set_working(). The Close button is left out so that
    // it can still end a fetch, and "Update all" is left out because enable() controls it together
    // with the rows.
    action_buttons_ = {reconnect, reboot_button, online, open, changes};
    QFont bold = update_all_button->font();
    bold.setBold(true);
    update_all_button->setFont(bold);
    update_all_button->setMinimumWidth(100);
    const int bottom = std::max(kBottomRow, row);
    grid_->addWidget(close_button, bottom, 4);
    grid_->addWidget(changes, bottom, 5);
    grid_->addWidget(update_all_button, bottom, 6);

    connect(reconnect, &QPushButton::clicked, this, wrap_except(this, [this] { query(); }, "query"));
    connect(reboot_button, &QPushButton::clicked, this, wrap_except(this, [this] { reboot(); }, "reboot"));
    connect(open, &QPushButton::clicked, this, wrap_except(this, [this] { browse(); }, "browse"));
    connect(online, &QPushButton::clicked, this,
            wrap_except(this, [this] { downloadFirmware(true); }, "downloadFirmware"));
    connect(close_button, &QPushButton::clicked, this, &QDialog::close);
    connect(changes, &QPushButton::clicked, this, wrap_except(this, [this] { showChanges(true); }, "showChanges"));
    connect(update_all_button, &QPushButton::clicked, this, wrap_except(this, [this] { uploadAll(); }, "uploadAll"));
}

// Returns nullptr when the device did not report that component, so callers must test the result,
// as downloadFirmware() does for UC.
FirmwareEntry* FirmwareUI::entry(const QString& code) const {
    for (FirmwareEntry* e : entries_)
        if (e->code() == code) return e;
    return nullptr;
}

void FirmwareUI::incompatible() {
    supported_ = false;
    msgbox_critical(QStringLiteral("Device not compatible with this application<br>Please check the device "
                                   "manual for further instructions."),
                    this);
    // The timer starts only after the message box has been dismissed. Closing through the event
    // loop instead of directly lets the constructor, one of the callers, return first.
    QTimer::singleShot(10, this, &QDialog::close);
}

// Reconnects and rereads the whole device side. It returns false when the exchange fails or the
// reply has no revision; facts_ and the text boxes then keep their previous contents, because the
// new values are collected in a local state first.
bool FirmwareUI::query() {
    fwupd::DeviceState state;
    try {
        // The exchanges run off the window's thread; a silent device cannot freeze it.
        fwupd::run_off_gui([&] {
            dev->reconnect();
            state.facts = fwupd::parse_device_facts(dev->ask(QStringLiteral("INFO")).display());
            // This return leaves only the lambda. The missing revision is tested again below,
            // where message boxes can be shown because that code is back on the window's thread.
            if (!state.facts.rev) return;
            const TextDict ver = dev->ask_dict(QStringLiteral("VER"));
            for (const auto& [name, version] : ver) state.versions[name] = version;
        });
    } catch (const std::exception& e) {
        msgbox_deverr(QStringLiteral("Failed to query unit"), e, this);
        return false;
    }
    if (!state.facts.rev) {
        incompatible();
        return false;
    }
    facts_ = state.facts;
    type_box->setText(facts_.type);
    // The revision is known to be present here, as the check above returned otherwise. Code K4410
    // with revision 2 is shown as "K4410-R2".
    model_box->setText(facts_.code + QStringLiteral("-R%1").arg(*facts_.rev));
    serial_box->setText(facts_.serial);

    QPointer<QProgressDialog> progress = prog_bar(QStringLiteral("Querying device..."), 4, this);
    for (FirmwareEntry* e : entries_) {
        // A component that was listed when the dialog was built but is absent from this VER reply
        // counts as version 0.0.0.
        const QString version = state.versions.value(e->code(), QStringLiteral("0.0.0"));
        // Handling events lets the progress window repaint between rows. The window may also be
        // destroyed meanwhile, which is why it is held in a QPointer and tested before close().
        do_events();
        uint32_t crc = 0;
        fwupd::run_off_gui([&] { crc = fwupd::ask_crc(*dev, e->code()); });
        e->setVersion(FirmwareEntry::Device, version, crc);
    }
    if (progress) progress->close();
    // facts_.iap may have changed with this query, so the buttons are worked out again. During an
    // upload working_ is still set and enable() keeps them off.
    if (package_) enable(true);
    return true;
}

// Combines three conditions: the caller's wish, the running state and the device's mode. While
// facts_.iap is set, the IAP row stays disabled even with on == true. The upload buttons are
// forced off after e->enable(), so the running state has the last word.
void FirmwareUI::enable(bool on) {
    update_all_button->setEnabled(on && !working_);
    for (FirmwareEntry* e : entries_) {
        e->enable(on && !(e->code() == QLatin1String("IAP") && facts_.iap));
        if (working_) e->upload_button->setEnabled(false);
    }
}

void FirmwareUI::closeEvent(QCloseEvent* event) {
    if (working_ && !fetch_cancelled_ && !closed_) {
        // A fetch is cancelled by the close; an upload needs its own Cancel (its progress
        // window is modal, so this is only reached through the window system).
        if (!fetching_) {
            event->ignore();
            return;
        }
        // The callback in with_fetch_window() reads this flag on its next call and returns false,
        // which ends the transfer. The window itself closes now and does not wait for that.
        fetch_cancelled_ = true;
    }
    // closed_ is never reset. It tells a fetch that is still unwinding that nobody is there to
    // read its messages.
    closed_ = true;
    JUVDialog::closeEvent(event);
}

// Gives the extra names under which openPackage() lets the package look up components. Only a
// K4410 gets entries; for other devices the map is empty.
QMap<QString, QStringList> FirmwareUI::aliases() {
    QMap<QString, QStringList> a;
    if (facts_.code != K4410) return a;
    a[QStringLiteral("UC")] = QStringList{K4410};
    QStringList disp;
    try {
        QString type;
        fwupd::run_off_gui([&] { type = dev->ask(QStringLiteral("DISP,TYPE")).display(); });
        disp << type;
    } catch (const std::exception&) {
        // If the display cannot tell its type, both types are listed, so a failed query does not
        // prevent the package from being opened.
        disp << QStringLiteral("K8810") << QStringLiteral("K8820");
    }
    a[QStringLiteral("DISP")] = disp;
    juvlog::info(logger(), QStringLiteral("Aliases: UC -> K4410, DISP -> %1").arg(disp.join(QStringLiteral(", "))));
    return a;
}

// The start folder is remembered per device type under the key "FW-" plus the type, which
// openPackage() writes. Both places must build the key in the same way.
void FirmwareUI::browse() {
    const QString key = QStringLiteral("FW-") + facts_.type;
    const QString start = QSettings().value(key).toString();
    const auto file = file_dialog(this, QStringLiteral("Open firmware package"), QStringLiteral("Zip files (*.zip)"),
                                  true, start);
    if (file) openPackage(*file, true);
}

// Needs facts_ from a successful query(), since code, revision and parts are handed to the
// package. The new package is fully constructed before the old one is closed, so a failure returns
// false and leaves the earlier package, its path and its rows in use.
bool FirmwareUI::openPackage(const QString& file, bool from_disk) {
    std::unique_ptr<FirmwarePackage> opened;
    try {
        opened = std::make_unique<FirmwarePackage>(file, facts_.code, facts_.rev, parts_, aliases());
    } catch (const std::exception& e) {
        msgbox_critical(QStringLiteral("Failed to open firmware package<br>%1").arg(error_text(e)), this);
        return false;
    }
    if (package_) package_->close();
    package_ = std::move(opened);
    path_box->setText(file);
    // Only a file picked by the operator updates the remembered folder. A download lives in a
    // temporary file, whose folder would be no use as a starting point for browse().
    if (from_disk) QSettings().setValue(QStringLiteral("FW-") + facts_.type, QFileInfo(file).absolutePath());
    enable(true);
    for (FirmwareEntry* e : entries_) {
        e->setFilename(package_->getFilename(e->code()));
        e->setVersion(FirmwareEntry::Package, package_->getVersion(e->code()), package_->getCRC(e->code()));
    }
    return true;
}

void FirmwareUI::warn_insecure_once() {
    // The flag is static, so one warning serves every updater window of the process. It is set
    // only when the setting is on; if the setting is turned on later, the warning still appears.
    static bool warned = false;
    if (warned || !updatecheck::insecure_http_allowed()) return;
    warned = true;
    msgbox_info(this, QStringLiteral("Insecure downloads allowed"),
                QStringLiteral("<font color=red><b>Warning:</b> the setting allow_insecure_http=true lets firmware "
                               "be fetched over plain http, where anyone on the network path can replace it. "
                               "Remove the setting unless this site cannot serve https.</font>"));
}

// Runs one transfer and gives it a callback that both reports progress and asks whether to go on.
// It returns normally only if nobody cancelled; a cancel or a close becomes FetchCancelled, and
// other errors pass through unchanged.
void FirmwareUI::with_fetch_window(const QString& text,
                                   const std::function<void(const std::function<bool(qint64, qint64)>&)>& run) {
    Working work(this);
    // A value left over from an earlier fetch would make the callback stop the new one on its
    // first call.
    fetch_cancelled_ = false;
    fetching_ = true;
    // Not modal: the updater's Close stays usable and cancels the fetch.
    QPointer<QProgressDialog> progress =
        prog_bar(text, 0, this, QStringLiteral("Cancel"), QStringLiteral("Download"));
    progress->hide();  // modality changes only while hidden
    progress->setWindowModality(Qt::NonModal);
    progress->show();
    connect(progress, &QProgressDialog::canceled, this, [this] { fetch_cancelled_ = true; });
    // Closed on every way out, a failure included.
    struct CloseAtEnd {
        // Holds a reference to the QPointer, so it sees null if the window has been destroyed by
        // then. Being declared after work, it is destroyed first: the progress window is closed
        // before the buttons come back.
        QPointer<QProgressDialog>& p;
        bool& fetching;
        ~CloseAtEnd() {
            fetching = false;
            if (p) p->close();
        }
    } close_at_end{progress, fetching_};
    QElapsedTimer clock;
    clock.start();
    try {
        run([&](qint64 got, qint64 total) {
            if (fetch_cancelled_ || closed_ || !progress) return false;
            // Without a known total the bar's range is left alone and only the label counts. Sizes
            // are shown in units of 1024 bytes, which also keeps them within int: 3145728 bytes
            // give a maximum of 3072.
            if (total > 0) {
                progress->setMaximum(static_cast<int>(total / 1024));
                progress->setValue(static_cast<int>(got / 1024));
            }
            progress->setLabelText(QStringLiteral("%1<br>%2 kB received, %3 s").arg(text)
                                       .arg(got / 1024).arg(clock.elapsed() / 1000));
            return true;
        });
    } catch (const updatecheck::FetchError&) {
        // Returning false from the callback can surface as a FetchError. The flags tell that case
        // from a real network failure, which is rethrown.
        if (fetch_cancelled_ || closed_) throw FetchCancelled{};
        throw;
    }
    // Catches a cancel that came after the last callback, when run() had already finished
    // normally. The result is then dropped by the caller.
    if (fetch_cancelled_ || closed_) throw FetchCancelled{};
}

// Works in stages: find the newest package, optionally compare and ask, download it to memory,
// write it to a temporary file and open that. With questions == false the version comparison is
// skipped too, so the package is fetched even if the device already has that version.
void FirmwareUI::downloadFirmware(bool questions) {
    try {
        warn_insecure_once();
        QMap<QString, std::pair<QString, QString>> latest;
        with_fetch_window(QStringLiteral("Reading the firmware download page..."), [&](const auto& progress) {
            latest = updatecheck::find_latest(facts_.type, {}, progress);
        });
        if (!latest.contains(facts_.type)) {
            msgbox_info(this, QStringLiteral("No online update available"),
                        QStringLiteral("No firmware package for this device was found online."));
            return;
        }
        const auto [version, address] = latest.value(facts_.type);
        juvlog::info(logger(), QStringLiteral("Latest online firmware: %1 at %2").arg(version, address));
        if (questions) {
            FirmwareEntry* uc = entry(QStringLiteral("UC"));
            // No UC row and a device version of "N/A" are treated alike: the comparison gets no
            // installed version.
            const std::optional<QString> tested = uc && uc->dev_ver->text() != QLatin1String("N/A")
                                                      ? std::optional<QString>(uc->dev_ver->text())
                                                      : std::nullopt;
            if (updatecheck::extended_version_check(version, tested)) {
                msgbox_info(this, QStringLiteral("No online update available"),
                            QStringLiteral("No firmware update presently available online. Device is already up-to-date."));
                return;
            }
            // The version is the page's text: shown as plain text, never as markup.
            if (!msgbox_yesno_plain(this, QStringLiteral("Download?"),
                                    QStringLiteral("Firmware update to %1 available. Download package?").arg(version)))
                return;
        }
        QByteArray body;
        with_fetch_window(QStringLiteral("Downloading firmware package..."), [&](const auto& progress) {
            body = updatecheck::download(address, progress);
        });
        auto file = std::make_unique<QTemporaryFile>(updatecheck::package_file_template(facts_.type, version));
        // openPackage() receives only the file name, so the bytes must have left this object's
        // buffer before it reads them. A short write counts as a failure, just as a failed open or
        // flush does.
        if (!file->open() || file->write(body) != body.size() || !file->flush())
            throw std::runtime_error("Cannot write the downloaded package to a temporary file");
        file->seek(0);
        // Order matters: openPackage() closes the old package first, and only then does the
        // assignment delete the previous temporary file. If opening fails, the new file is removed
        // at the end of this scope and the old download_ stays.
        if (openPackage(file->fileName(), false)) download_ = std::move(file);
    } catch (const FetchCancelled&) {
        juvlog::info(logger(), closed_ ? QStringLiteral("Fetch cancelled: the updater was closed")
                                       : QStringLiteral("Fetch cancelled by the operator"));
    } catch (...) {
        // Once the updater is closed nothing more is shown.
        if (closed_) return;
        // Both calls made by this dialog go through wrap_except, which receives the exception from
        // here.
        throw;
    }
}

// Turns every std::exception into a result instead of letting it out, so the callers can still
// query the unit and show a summary. The success path never writes step.result and relies on a new
// UpdateStep starting as Done.
fwupd::UpdateStep FirmwareUI::upload_step(const QString& component, const QByteArray& data, int index, int count) {
    fwupd::UpdateStep step;
    step.component = component;
    try {
        if (facts_.code == K4410 && !facts_.iap && component == QLatin1String("UC")) {
            QString bid;
            fwupd::run_off_gui([&] { bid = dev->ask(QStringLiteral("GET,BID")).display(); });
            bool ok = false;
            // The reply may be hexadecimal or decimal: "0x0400" and "1024" both give 1024, and
            // bits 8 to 11 then give 4. Bit 0x4 is the switch the message calls DIP3, so no box
            // appears; "0x0300" gives 3 and does show it. Text that is no number parses as 0 and
            // shows it as well.
            const uint v = bid.startsWith(QLatin1String("0x")) ? bid.mid(2).toUInt(&ok, 16) : bid.toUInt(&ok, 10);
            const uint dip = (v >> 8) & 0xf;
            juvlog::info(logger(), QStringLiteral("DIP settings: 0x%1").arg(dip, 2, 16, QLatin1Char('0')).toUpper());
            if (!(dip & 0x4)) {
                msgbox_critical(QStringLiteral("Firmware update will not be installed unless DIP3 is ON.<br>Please "
                                               "check the internal DIP switches before continuing."),
                                this);
            }
        }
        const uint32_t crc = package_->getCRC(component);
        juvlog::info(logger(), QStringLiteral("Upload %1 to %2").arg(package_->getFilename(component), component));
        // Copied so that the activation callback carries its own strings and does not reach back
        // into this dialog.
        const QString code = facts_.code;
        const auto outcome = fwupd::upload(
            dev, component, data, crc, this,
            [component, code](const fwupd::ActivationContext& c) { return fwupd::activate_callback(component, code, c); },
            fwupd::SeriesStep{index, count});
        // The tests run from the earliest stage to the latest: not activated, then not back after
        // the restart, then not verified. The last one only shows a notice and leaves the step as
        // Done, so uploadAll() carries on.
        if (!outcome.activated) {
            step.result = fwupd::UpdateStep::Aborted;
            step.detail = QStringLiteral("%1 was written and verified but not activated: restart the unit (Reboot) "
                                         "to run it.")
                              .arg(component);
        } else if (!outcome.result) {
            step.result = fwupd::UpdateStep::Failed;
            step.detail = QStringLiteral("%1 was written and verified, but the wait for the unit's restart was given "
                                         "up.<br>")
                              .arg(component) +
                          fwupd::not_back_text(outcome.restart_wait_s);
        } else if (!outcome.verified) {
            msgbox_info(this, QStringLiteral("Upload not verified"), fwupd::unverified_notice(component));
        }
    } catch (const fwupd::UploadAborted& e) {
        step.result = fwupd::UpdateStep::Aborted;
        step.detail = error_text(e);
    } catch (const std::exception& e) {
        step.result = fwupd::UpdateStep::Failed;
        step.detail = error_text(e);
        // A device error that knows its query gets that text in front, so the summary names the
        // exchange that failed.
        if (const auto* d = dynamic_cast<const DeviceError*>(&e); d && d->query)
            step.detail = QStringLiteral("Query: ") + *d->query + QStringLiteral("<br>") + step.detail;
    }
    if (step.result != fwupd::UpdateStep::Done)
        juvlog::error(logger(), QStringLiteral("Upload of %1 did not complete: %2").arg(component, step.detail));
    return step;
}

// The current versions are taken from the rows' texts, not from the device, so query() has to run
// before this, as both callers do.
void FirmwareUI::show_summary(const QList<fwupd::UpdateStep>& steps, const QStringList& not_started) {
    QList<std::pair<QString, QString>> now;
    for (FirmwareEntry* e : entries_) now.append({e->code(), e->dev_ver->text()});
    const fwupd::UpdateSummary summary = fwupd::update_summary(steps, not_started, now);
    juvlog::info(logger(), summary.title + QStringLiteral(": ") + summary.text);
    if (summary.ok) msgbox_info(this, summary.title, summary.text);
    else msgbox_critical(summary.text, this, summary.title);
}

// Dereferences package_, so a package must be open. Returns true only if the step ended as Done; a
// failed read of the image returns before the device is touched.
bool FirmwareUI::doUpload(const QString& component) {
    Working work(this);
    QByteArray data;
    try {
        // Read and checked before anything is sent.
        data = fwupd::load_images(*package_, {component}).value(component);
    } catch (const std::exception& e) {
        msgbox_critical(QStringLiteral("Failed to open firmware package<br>%1<br>Nothing was uploaded.").arg(error_text(e)),
                        this);
        return false;
    }
    const fwupd::UpdateStep step = upload_step(component, data, 1, 1);
    query();
    show_summary({step}, {});
    return step.result == fwupd::UpdateStep::Done;
}

// Returns false when nothing needs updating, when the operator declines and when a step does not
// complete. The guard is created only after the question, so declining leaves the button states
// untouched; it then lasts until the summary and changelog are closed.
bool FirmwareUI::uploadAll() {
    QList<fwupd::Component> rows;
    for (FirmwareEntry* e : entries_) rows << e->component();
    const QStringList todo = fwupd::update_all_candidates(rows);
    if (todo.isEmpty()) {
        msgbox_info(this, QStringLiteral("Up to date"),
                    QStringLiteral("No components require updating, all firmware is up-to-date with this package."));
        return false;
    }
    if (!msgbox_yesno(this, QStringLiteral("Update all?"),
                      QStringLiteral("The following components are detected as requiring updating:<br><font "
                                     "color=blue>&nbsp;&nbsp;%1</font><br>Begin update procedure?")
                          .arg(todo.join(QStringLiteral(", ")))))
        return false;
    Working work(this);
    // Every image is read and checked before the first FLASH: a bad entry late in the package
    // cannot leave the unit half-updated.
    QMap<QString, QByteArray> images;
    try {
        images = fwupd::load_images(*package_, todo);
    } catch (const std::exception& e) {
        msgbox_critical(QStringLiteral("Failed to open firmware package<br>%1<br>Nothing was uploaded.").arg(error_text(e)),
                        this);
        return false;
    }
    QList<fwupd::UpdateStep> steps;
    // Shrinks by one as each step begins, so what remains after a break was never attempted. With
    // UC, DISP and IAP to do and DISP failing, steps holds UC and DISP, and not_started holds IAP.
    QStringList not_started = todo;
    for (int i = 0; i < todo.size(); ++i) {
        not_started.removeFirst();
        steps << upload_step(todo[i], images.value(todo[i]), i + 1, static_cast<int>(todo.size()));
        // Runs after a failed step as well, before the loop ends, so the rows and the summary
        // reflect the unit after the last attempt.
        query();
        if (steps.last().result != fwupd::UpdateStep::Done) break;
    }
    show_summary(steps, not_started);
    if (steps.last().result != fwupd::UpdateStep::Done) return false;
    showChanges(false);
    return true;
}

void FirmwareUI::reboot() {
    const QString code = facts_.code;
    QElapsedTimer waited;
    // The clock starts before the call because reboot_with_window() reports only whether the unit
    // came back, while the message needs the seconds waited.
    waited.start();
    const bool back = fwupd::reboot_with_window(dev, [code](const fwupd::ActivationContext& c) {
        return fwupd::activate_callback(QString(), code, c);
    }, this);
    if (!back) {
        msgbox_info(this, QStringLiteral("Restart wait given up"), fwupd::not_back_text(waited.elapsed() / 1000.0));
        close();
        return;
    }
    // The unit has restarted, so its connection, facts and versions are read again.
    query();
}

// An absent package and a package without a changelog both end in false; notice only decides
// whether the operator is told. uploadAll() passes false so that a successful update is not
// followed by a complaint about a missing log.
bool FirmwareUI::showChanges(bool notice) {
    const std::optional<QByteArray> changes = package_ ? package_->getChanges() : std::nullopt;
    if (!changes) {
        if (notice) {
            msgbox_info(this, QStringLiteral("No log present"),
                        package_ ? QStringLiteral("No changelog present in this firmware package.")
                                 : QStringLiteral("No firmware package is open. Open a package to see its changelog."));
        }
        return false;
    }
    ChangesDialog dialog(*changes, this);
    dialog.exec();
    return true;
}

ChangesDialog::ChangesDialog(const QByteArray& changes, QWidget* parent)
    : JUVDialog(QStringLiteral("Firmware changelog"), parent, true) {
    auto* layout = new QVBoxLayout(this);
    auto* view = new QPlainTextEdit(this);
    view->setReadOnly(true);
    QFont mono(QStringLiteral("Monospace"));
    // The hint lets Qt choose another typewriter-style font where no family called Monospace is
    // installed.
    mono.setStyleHint(QFont::TypeWriter);
    view->setFont(mono);
    // Set as plain text, so any markup in the package's changelog appears literally.
    view->setPlainText(QString::fromUtf8(changes));
    layout->addWidget(view);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignRight);
    resize(650, 400);
}

bool prompt_for_update(const QString& type, const QString& firmware_version, const QString& suite,
                       const QString& suite_version, QWidget* parent, bool custom_update) {
    QMap<QString, std::pair<QString, QString>> latest;
    {
        // The inner scope ends the busy state before any message box opens.
        MouseBusy busy;
        latest = updatecheck::find_latest(type, {type, suite});
    }
    juvlog::info(logger(), QStringLiteral("Version: %1 %2").arg(latest.value(type).first, latest.value(suite).first));
    auto online = [&](const QString& key) {
        // contains() is tested first because operator[] on this non-const map would insert an
        // empty entry for a missing key.
        return latest.contains(key) ? std::optional<QString>(latest[key].first) : std::nullopt;
    };
    // Versions read from the page are escaped in the prompt's text.
    const updatecheck::UpdatePrompt prompt = updatecheck::decide_update_prompt(
        firmware_version, online(type), suite, suite_version, online(suite), updatecheck::get_url(type));
    if (prompt.kind != updatecheck::UpdatePrompt::FirmwareUpdate) {
        msgbox_info(parent, prompt.title, prompt.text);
        return false;
    }
    if (!msgbox_yesno(parent, prompt.title, prompt.text)) return false;
    // With custom_update the caller does the updating itself, and true is its signal to start. In
    // the other cases the result is false, even after the updater has been run from here.
    if (custom_update) return true;
    // The cast gives null for a null parent or one that is no JUVDialog. Without a device to take
    // over from the parent, no updater is opened.
    auto* owner = qobject_cast<JUVDialog*>(parent);
    if (owner && owner->dev) {
        // The operator has already agreed, so download is set and the constructor fetches the
        // package without asking again. exec() then keeps the dialog open for the upload itself.
        FirmwareUI ui(owner->dev, parent, true, true);
        ui.exec();
    }
    return false;
}
