/*
 * Runs a device sweep on a worker thread and turns its finds into a sortable table from which one
 * address is opened as a device. The dialog owns the thread and the sweep object, and receives
 * finds and the end of a sweep as queued signals. Selecting a row only fills the address box;
 * connecting and renaming read the address from that box, not from the table. A sweep begins with
 * prepare() and then the thread's start, and is ended early by raising the stop flag, quitting the
 * thread and waiting for it.
 */
#include "gui/windows/discoverui.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "core/link/errors.h"
#include "core/program/resources.h"
#include "gui/controls/icons.h"
#include "gui/controls/line.h"
#include "gui/toolkit/juvui_guard.h"
#include "gui/toolkit/juvui_msgbox.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.windows.discoverui");
    return l;
}

const QString kLastDevKey = QStringLiteral("lastdev");
// For display only: foundDevice() puts it before serial addresses, and getHostBox() drops it again
// by searching for the port inside the text.
const QString kUsbPrefix = QStringLiteral("USB - ");

// Serial ports as the discoverer shows them: "COMn" (any case) and, on Linux, device paths.
bool is_serial_address(const QString& address) {
    return address.startsWith(QLatin1String("COM"), Qt::CaseInsensitive) ||
           address.startsWith(QLatin1String("/dev/"));
}

// The part of an address before its first ":".
QString host_part(const QString& address) {
    // "lab1:80" gives "lab1"; an address without a colon comes back whole.
    return address.section(QLatin1Char(':'), 0, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DiscoverObj

DiscoverObj::DiscoverObj(DeviceFilter filter, DiscoveryEnvironment env)
    : filter_(std::move(filter)), env_(std::move(env)) {}

// tryFirst has no lock, so it may be written only while no sweep runs; startScan() waits for the
// old thread before it calls this.
void DiscoverObj::prepare(const QString& try_first) {
    tryFirst = try_first;
    stop_.store(false);
}

// Only raises the flag and returns at once; a caller that needs the sweep gone must also wait for
// the thread.
void DiscoverObj::stop() {
    stop_.store(true);
}

// Tries the typed address, then USB, then the network. Standard exceptions are held here, since
// one escaping the worker thread would end the program.
void DiscoverObj::run() {
    const AbortCheck abort = [this] { return stop_.load(); };
    try {
        if (!tryFirst.isEmpty() && !stop_.load()) {
            if (auto find = check_connection(tryFirst, filter_))
                Q_EMIT deviceFound(find->address, find->info);
        }
        // The address already tried is left out, whether or not it answered, so it cannot be
        // listed twice.
        const bool usb_done = find_usb(
            [this](const DeviceFind& f) {
                if (f.address != tryFirst) Q_EMIT deviceFound(f.address, f.info);
            },
            filter_, QString(), abort, env_);
        // A false result from the USB stage leaves out the network stage.
        if (usb_done) {
            const QString first_host = host_part(tryFirst);
            find_eth(
                [this, first_host](const DeviceFind& f) {
                    // Compared by host alone: a find at "lab1:80" is dropped when "lab1" was tried
                    // first.
                    if (host_part(f.address) != first_host) Q_EMIT deviceFound(f.address, f.info);
                },
                filter_, QString(), abort, env_);
        }
    } catch (const DeviceError&) {
        // A device-link failure ends the sweep quietly.
    } catch (const USBError&) {
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Exception occurred while running discoverer"),
                          e);
    }
    // exchange() reads and sets the flag in one step: an earlier stop suppresses the signal, and
    // stopped() is true afterwards either way. A sweep that ended through a caught exception still
    // reports finished().
    if (!stop_.exchange(true)) Q_EMIT finished();
}

// ---------------------------------------------------------------------------------------------
// DevTableModel

namespace {
// foundDevice() must build its rows in this order. The sort column and widths set in the dialog's
// constructor rely on the same positions.
const QStringList kHeadings = {QStringLiteral("Address"), QStringLiteral("Device"),
                               QStringLiteral("Name"), QStringLiteral("Version")};
}

// Empties the table as a layout change, not a reset, so persistent indexes must be dealt with by
// hand before the rows go.
void DevTableModel::clear() {
    Q_EMIT layoutAboutToBeChanged();
    // Nothing that pointed at a row survives the change.
    const QModelIndexList stale = persistentIndexList();
    QModelIndexList gone;
    // changePersistentIndexList() pairs the two lists by position, so they need equal length.
    for (int i = 0; i < stale.size(); ++i) gone << QModelIndex();
    changePersistentIndexList(stale, gone);
    rows_.clear();
    Q_EMIT layoutChanged();
}

// The full reset makes the proxy map and sort all rows afresh. The view loses its selection, while
// the address box keeps its text.
void DevTableModel::addItem(const QStringList& row) {
    beginResetModel();
    rows_.push_back(row);
    endResetModel();
}

int DevTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_.size();
}

int DevTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kHeadings.size();
}

QVariant DevTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return QVariant();
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
    // value() yields an empty cell when a row has fewer entries than there are headings.
    if (role == Qt::DisplayRole) return rows_[index.row()].value(index.column(), QString());
    return QVariant();
}

QVariant DevTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < kHeadings.size())
        return kHeadings[section];
    return QVariant();
}

// ---------------------------------------------------------------------------------------------
// JUVDiscoverer

JUVDiscoverer::JUVDiscoverer(const DeviceFilter& filter, QWidget* parent,
                             const DiscoverOptions& options)
    : JUVDialog(QString(), parent, true),
      device_options_(options.device),
      autostart_(options.autostart) {
    // The filter must be complete before the sweep object is built, which keeps its own copy;
    // doConnect() checks against the same extended list. "KPX" becomes "KPX", "DEV".
    if (filter) {
        filter_ = *filter;
        filter_->append(QStringLiteral("DEV"));
    }
    QString title = QStringLiteral("Juvitek device discoverer");
    if (!options.title.isEmpty()) title += QStringLiteral(": ") + options.title;
    setWindowTitle(title);

    // Has no parent, because moveToThread() refuses an object with one; the unique_ptr owns it
    // instead.
    obj_ = std::make_unique<DiscoverObj>(filter_,
                                         options.network.value_or(default_discovery_environment()));
    obj_->moveToThread(&thread_);
    // run() executes in the worker thread, inside the thread's start.
    connect(&thread_, &QThread::started, obj_.get(), &DiscoverObj::run, Qt::DirectConnection);
    // The signal is emitted in the worker thread. Queuing runs the slot in the dialog's thread,
    // where widgets may be touched, and keeps undelivered finds as events that abortScan() can
    // remove.
    connect(obj_.get(), &DiscoverObj::deviceFound, this, &JUVDiscoverer::foundDevice,
            Qt::QueuedConnection);
    connect(obj_.get(), &DiscoverObj::finished, this, &JUVDiscoverer::scanCompleted,
            Qt::QueuedConnection);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    auto* logo = new QLabel(this);
    logo->setPixmap(QPixmap(LOGO_LARGE));
    logo->setAlignment(Qt::AlignCenter);
    layout->addWidget(logo);

    if (!options.msg.isEmpty()) {
        layout->addWidget(new HLine(this));
        auto* msg = new QLabel(options.msg, this);
        msg->setAlignment(Qt::AlignCenter);
        layout->addWidget(msg);
    }

    auto* address_row = new QHBoxLayout;
    address_row->addWidget(new QLabel(QStringLiteral("Device address:"), this));
    host_box_ = new QLineEdit(this);
    address_row->addWidget(host_box_);
    layout->addLayout(address_row);

    model_ = new DevTableModel(this);
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(model_);
    view_ = new QTableView(this);
    view_->setModel(proxy_);
    view_->setSortingEnabled(true);
    view_->sortByColumn(2, Qt::AscendingOrder);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    QHeaderView* header = view_->horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    header->resizeSection(0, 150);
    header->resizeSection(1, 80);
    header->resizeSection(3, 150);
    layout->addWidget(view_, 1);

    auto* bottom = new QHBoxLayout;
    spinner_ = new JUVSpinner(this);
    bottom->addWidget(spinner_);
    status_ = new QLabel(this);
    bottom->addWidget(status_);
    bottom->addStretch();
    rename_btn_ = new QPushButton(QStringLiteral("Re&name"), this);
    // In a QDialog a focused auto-default button takes over the Enter key; switching this off
    // leaves Enter to Connect.
    rename_btn_->setAutoDefault(false);
    rescan_btn_ = new QPushButton(QStringLiteral("&Rescan"), this);
    rescan_btn_->setAutoDefault(false);
    connect_btn_ = new QPushButton(QStringLiteral("&Connect"), this);
    connect_btn_->setDefault(true);
    bottom->addWidget(rename_btn_);
    bottom->addWidget(rescan_btn_);
    bottom->addWidget(connect_btn_);
    layout->addLayout(bottom);

    connect(host_box_, &QLineEdit::textChanged, this, &JUVDiscoverer::hostChanged);
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &JUVDiscoverer::itemSelected);
    connect(view_, &QTableView::doubleClicked, this, [this] { doConnect(); });
    connect(rename_btn_, &QPushButton::clicked, this, &JUVDiscoverer::renameDevice);
    connect(rescan_btn_, &QPushButton::clicked, this, &JUVDiscoverer::startScan);
    connect(connect_btn_, &QPushButton::clicked, this, &JUVDiscoverer::doConnect);

    // An explicit default wins even when empty; only a missing one falls back to the address saved
    // by doConnect().
    const QString initial = options.default_address
                                ? *options.default_address
                                : QSettings().value(kLastDevKey, QString()).toString();
    host_box_->setText(initial);
    hostChanged(host_box_->text());  // also when the text stayed empty
    host_box_->selectAll();
}

// The flag goes up first, or wait() would last for the rest of the sweep. The wait must end before
// the members are destroyed: the worker uses obj_, and destroying a running QThread ends the
// program.
JUVDiscoverer::~JUVDiscoverer() {
    obj_->stop();
    thread_.quit();
    thread_.wait();
}

void JUVDiscoverer::showEvent(QShowEvent* event) {
    JUVDialog::showEvent(event);
    resize(650, 400);
    // The sweep starts from the event loop, after this show has been handled; bound to the dialog,
    // the timer does not fire once that is destroyed.
    if (autostart_) QTimer::singleShot(10, this, &JUVDiscoverer::startScan);
}

void JUVDiscoverer::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    JUVDialog::keyPressEvent(event);
}

// Stops the sweep before closing, so no worker is left running after a cancel.
void JUVDiscoverer::reject() {
    abortScan();
    JUVDialog::reject();
}

void JUVDiscoverer::startScan() {
    // The thread can still be running just after a completed sweep, and start() on a running
    // thread does nothing. The status is set after this call because abortScan() writes its own.
    if (thread_.isRunning()) abortScan();
    obj_->prepare(host_box_->text());
    status_->setText(QStringLiteral("Searching for devices..."));
    model_->clear();
    spinner_->start();
    thread_.start();
}

// Blocks the caller until the worker has returned. Queued calls are removed only after the wait,
// when no further find can be posted. With no sweep running, the wait returns at once.
void JUVDiscoverer::abortScan() {
    juvlog::debug(logger(), QStringLiteral("Terminate discoverer"));
    spinner_->stop();
    obj_->stop();
    thread_.quit();
    thread_.wait();
    // Finds (and the end) of the stopped sweep may still wait in the queue: they must not
    // reach the table of the next one.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    status_->setText(QStringLiteral("Search stopped"));
}

void JUVDiscoverer::scanCompleted() {
    // Once run() has returned, the thread idles in its event loop until told to quit.
    thread_.quit();
    spinner_->stop();
    status_->setText(QStringLiteral("Search complete"));
}

void JUVDiscoverer::foundDevice(const QString& address, const QString& info) {
    // type, model, version and the rest (name and serial number, blanks and all)
    QStringList fields = info.split(QLatin1Char(' '));
    // "KPX M3 1.2 Lab A 0042" splits into six words; those from the fourth on are joined to "Lab A
    // 0042", leaving four fields.
    if (fields.size() > 4) {
        const QString rest = fields.mid(3).join(QLatin1Char(' '));
        fields = fields.mid(0, 3);
        fields << rest;
    }
    // Serial ports read "USB - COM3"; a Linux device path keeps its case.
    QString shown = address;
    if (is_serial_address(address))
        shown =
            kUsbPrefix + (address.startsWith(QLatin1String("/dev/")) ? address : address.toUpper());
    QStringList row;
    // The second field is not shown. Any count other than four puts the first word in the name
    // column and dashes beside it; split() yields at least one element, so fields[0] exists even
    // for an empty reply.
    if (fields.size() == 4)
        row = QStringList{shown, fields[0], fields[3].trimmed(), fields[2]};
    else
        row = QStringList{shown, QStringLiteral("-"), fields[0].trimmed(), QStringLiteral("-")};
    juvlog::debug(logger(), QStringLiteral("Found ") + fields.join(QStringLiteral(", ")));
    model_->addItem(row);
}

// Undoes the display form: "USB - COM3" gives "COM3" and "com12" gives "COM12", while "lab1:80"
// matches neither pattern and is returned whole.
std::optional<QString> JUVDiscoverer::getHostBox() const {
    const QString text = host_box_->text();
    if (text.isEmpty()) return std::nullopt;
    static const QRegularExpression com(QStringLiteral("COM\\d+"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch com_match = com.match(text);
    if (com_match.hasMatch()) return com_match.captured(0).toUpper();
    // Linux serial ports are shown as "USB - /dev/ttyACM0".
    static const QRegularExpression dev_path(QStringLiteral("/dev/\\S+"));
    const QRegularExpressionMatch path_match = dev_path.match(text);
    if (path_match.hasMatch()) return path_match.captured(0);
    return text;
}

void JUVDiscoverer::itemSelected(const QItemSelection& selected, const QItemSelection&) {
    // A selection that merely ends leaves the address box as it is.
    if (selected.indexes().isEmpty()) return;
    const QModelIndex first = selected.indexes().first();
    // Row numbers from the view follow the sorted proxy; the same number in model_ could name
    // another device. Setting the text also updates the buttons through hostChanged().
    host_box_->setText(proxy_->index(first.row(), 0).data().toString());
}

void JUVDiscoverer::hostChanged(const QString& text) {
    connect_btn_->setEnabled(!text.isEmpty());
    rename_btn_->setEnabled(!text.isEmpty());
}

void JUVDiscoverer::doConnect() {
    // Ends the sweep before the device is opened, so no probe runs beside the connection.
    abortScan();
    try {
        const std::optional<QString> address = getHostBox();
        if (!address) throw AssertionError(QStringLiteral("No address specified"));
        auto device =
            std::make_shared<JUVDevice>(*address, device_options_.port, device_options_.timeout,
                                        device_options_.min_version, device_options_.check);
        const QStringList info = device->info();
        // value(0) gives an empty string when the reply has no entries, instead of indexing past
        // the end.
        if (!check_filter(info.value(0), filter_))
            throw DeviceError(QStringLiteral("Device not compatible with this software"));
        // Set only after the filter check, so a refused device is never handed out; on failure the
        // dialog stays open for another try.
        dev = device;
        address_ = *address;
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Exception occurred while connecting device"),
                          e);
        msgbox_deverr(QStringLiteral("Failed to connect to device"), e, this);
        return;
    }
    // Reached only on success, so a failed address does not replace the remembered one.
    QSettings().setValue(kLastDevKey, address_);
    accept();
}

void JUVDiscoverer::renameDevice() {
    // wrap_except() returns a callable; the trailing parentheses run it at once.
    wrap_except(
        this, [this] { renameDeviceUnguarded(); }, QStringLiteral("renameDevice"))();
}

void JUVDiscoverer::renameDeviceUnguarded() {
    const std::optional<QString> address = getHostBox();
    if (!address) return;
    JUVDevice device(*address);
    QString current;
    try {
        // Asking for the name also tests whether the unit knows the command. "Not set" counts as
        // supported but unnamed and leaves `current` empty; other errors are reported as no
        // support.
        current = device.ask(QStringLiteral("DEVNAME")).display();
    } catch (const std::exception& e) {
        if (!error_text(e).contains(QLatin1String("Not set")))
            throw DeviceError(QStringLiteral("Device renaming not supported by this unit"));
    }
    const QStringList words = device.ask(QStringLiteral("INFO")).display().split(QLatin1Char(' '));
    // The three-argument arg() fills all places in one pass, so a "%1" inside the device's reply
    // is not replaced again.
    const QString prompt = QStringLiteral("Enter new device name for %1 serial %2 (%3)")
                               .arg(words.first(), words.last(), *address);
    const std::optional<QString> name = askNewName(prompt, current);
    // Only a cancel ends here; an accepted empty name goes on and is sent as an empty quoted
    // argument.
    if (!name) return;
    // The name travels inside one quoted command line: a quote or a line break in it would
    // end the argument or the command early.
    static const QRegularExpression unsafe(QStringLiteral("[\"\\x00-\\x1f\\x7f]"));
    if (name->contains(unsafe))
        throw ValueError(
            QStringLiteral("A device name cannot contain double quotes or line breaks"));
    // The name Lab A is sent as DEVNAME,"Lab A"; the sweep that follows rebuilds the table.
    device.cmd(QStringLiteral("DEVNAME,\"%1\"").arg(*name));
    startScan();
}

std::optional<QString> JUVDiscoverer::askNewName(const QString& prompt, const QString& current) {
    bool ok = false;
    const QString name = QInputDialog::getText(this, QStringLiteral("Rename"), prompt,
                                               QLineEdit::Normal, current, &ok);
    // A cancel and an accepted empty text both return an empty string; only `ok` tells them apart.
    if (!ok) return std::nullopt;
    return name;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<JUVDevice> discover(const DeviceFilter& filter, QWidget* parent,
                                    const DiscoverOptions& options) {
    // The dialog lives for this call only and its destructor ends the worker; the returned shared
    // pointer keeps the device alive beyond it.
    JUVDiscoverer dialog(filter, parent, options);
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    return dialog.device();
}
