#pragma once
// The discoverer: a modal dialog in which the operator picks a device. It sweeps the USB serial
// ports and the local network in a thread of its own, lists what answers, lets the operator
// type or pick an address, rename a device and connect; on success it hands back the connected
// device.
#include <QAbstractTableModel>
#include <QItemSelection>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <atomic>
#include <memory>
#include <optional>

#include "core/discovery/juvdiscover.h"
#include "core/link/juvdevice.h"
#include "gui/controls/dialog.h"

class JUVSpinner;
class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

// What JUVDevice's constructor is given when the operator connects.
struct DeviceOptions {
    std::optional<int> port;
    double timeout = DEFAULT_TIMEOUT;
    QString min_version;
    bool check = true;
};

// The discoverer's options beyond the filter and the parent.
struct DiscoverOptions {
    QString title;  // appended to the window title after ": "
    QString msg;    // shown centred under the logo
    // Initial content of the address box; no value: the "lastdev" setting.
    std::optional<QString> default_address;
    bool autostart = true;  // sweep each time the dialog is shown
    DeviceOptions device;   // handed to JUVDevice on connect
    // Where the sweeps look; no value: default_discovery_environment().
    std::optional<DiscoveryEnvironment> network;
};

// The background sweep; lives in a QThread owned by the dialog and runs once per start.
class DiscoverObj : public QObject {
    Q_OBJECT
public:
    DiscoverObj(DeviceFilter filter, DiscoveryEnvironment env);

    // Set by the dialog before the thread starts (empty when the address box is empty).
    QString tryFirst;

    // Readies a new sweep: clears the stop flag. Called before the thread starts, so that a
    // stop requested right after the start is never lost.
    void prepare(const QString& try_first);
    bool stopped() const { return stop_.load(); }

Q_SIGNALS:
    void deviceFound(const QString& address, const QString& info);
    // The sweep ran to its end without being stopped.
    void finished();

public Q_SLOTS:
    void run();
    // Any thread: the sweep notices it before its next probe.
    void stop();

private:
    const DeviceFilter filter_;
    const DiscoveryEnvironment env_;
    std::atomic<bool> stop_{true};
};

// The table of found devices: Address, Device, Name, Version.
class DevTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void clear();
    void addItem(const QStringList& row);
    const QVector<QStringList>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    QVector<QStringList> rows_;
};

class JUVDiscoverer : public JUVDialog {
    Q_OBJECT
public:
    // A filter is kept with the fragment "DEV" added; no filter accepts every device.
    explicit JUVDiscoverer(const DeviceFilter& filter = std::nullopt, QWidget* parent = nullptr,
                           const DiscoverOptions& options = {});
    ~JUVDiscoverer() override;

    // After exec: the connected device (also in `dev`) and the address used.
    std::shared_ptr<JUVDevice> device() const { return dev; }
    const QString& address() const { return address_; }

    // The address the box names: a "COM" port number anywhere in it (upper case), else on
    // Linux a "/dev/..." path in it, else the text itself; nothing for an empty box.
    std::optional<QString> getHostBox() const;

    const DeviceFilter& filter() const { return filter_; }
    bool scanning() const { return thread_.isRunning(); }

    // Widgets, for tests and callers that look at the dialog.
    QLineEdit* hostBox() const { return host_box_; }
    QLabel* statusLabel() const { return status_; }
    QTableView* table() const { return view_; }
    DevTableModel* model() const { return model_; }
    QPushButton* renameButton() const { return rename_btn_; }
    QPushButton* rescanButton() const { return rescan_btn_; }
    QPushButton* connectButton() const { return connect_btn_; }

public Q_SLOTS:
    void startScan();
    void abortScan();
    void scanCompleted();
    void renameDevice();
    void doConnect();
    void itemSelected(const QItemSelection& selected, const QItemSelection& deselected);
    void hostChanged(const QString& text);
    void foundDevice(const QString& address, const QString& info);
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Asks the operator for the new name; nothing when cancelled. Tests answer it instead.
    virtual std::optional<QString> askNewName(const QString& prompt, const QString& current);

private:
    void renameDeviceUnguarded();

    DeviceFilter filter_;
    DeviceOptions device_options_;
    bool autostart_ = true;
    QString address_;

    QThread thread_;
    std::unique_ptr<DiscoverObj> obj_;

    QLineEdit* host_box_ = nullptr;
    QLabel* status_ = nullptr;
    JUVSpinner* spinner_ = nullptr;
    QTableView* view_ = nullptr;
    DevTableModel* model_ = nullptr;
    QSortFilterProxyModel* proxy_ = nullptr;
    QPushButton* rename_btn_ = nullptr;
    QPushButton* rescan_btn_ = nullptr;
    QPushButton* connect_btn_ = nullptr;
};

// Runs the discoverer modally: the connected device, or nullptr when the operator cancelled.
// The launcher calls discover(QStringList{"KPX"}, nullptr, options) with options.device.timeout
// = 3; the wavemeter worker passes QStringList{"QNT"} and a message.
std::shared_ptr<JUVDevice> discover(const DeviceFilter& filter = std::nullopt,
                                    QWidget* parent = nullptr, const DiscoverOptions& options = {});
