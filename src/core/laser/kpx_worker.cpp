#include "core/laser/kpx_worker.h"

#include <QLocale>
#include <QtEndian>
#include <cstring>

#include "core/laser/kpx_common.h"
#include "core/link/device_owner.h"
#include "core/link/event_wait.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.kpx_worker");
    return l;
}

QString hex4(int code) { return QStringLiteral("%1").arg(code, 4, 16, QLatin1Char('0')).toUpper(); }

// Lengthens the link's time-out for one exchange and puts the previous one back after it, so
// that the device owner's record of the link's time-out stays true.
class LongerTimeout {
public:
    LongerTimeout(JUVDevice& device, double extra_s) : device_(device) {
        if (extra_s <= 0) return;
        previous_ = device_.get_timeout();
        device_.set_timeout(previous_ + extra_s);
        restore_ = true;
    }
    ~LongerTimeout() {
        if (!restore_) return;
        try {
            device_.set_timeout(previous_);
        } catch (const std::exception& e) {
            // A closed link: reopening it keeps the time-out it was given last.
            juvlog::debug(logger(), QStringLiteral("Time-out not restored: ") + error_text(e));
        }
    }
    LongerTimeout(const LongerTimeout&) = delete;
    LongerTimeout& operator=(const LongerTimeout&) = delete;

private:
    JUVDevice& device_;
    double previous_ = 0;
    bool restore_ = false;
};

}  // namespace

QString shortest_decimal(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) &&
        !text.contains(QLatin1String("inf")) && !text.contains(QLatin1String("nan")))
        text += QLatin1String(".0");
    return text;
}

KPXWorker::KPXWorker(std::shared_ptr<JUVDevice> device, bool juv, QObject* parent)
    : QObject(parent), dev_(std::move(device)), juv_(juv) {
    qRegisterMetaType<Report>("Report");
    qRegisterMetaType<Scan>("Scan");
}

void KPXWorker::set_dev(std::shared_ptr<JUVDevice> device) {
    std::lock_guard<std::mutex> guard(dev_guard_);
    std::atomic_store(&dev_, std::move(device));
}

bool KPXWorker::reconnect_unless_closed(JUVDevice& device) {
    std::lock_guard<std::mutex> guard(dev_guard_);
    if (dev_.get() != &device) return false;  // the window has taken the link away
    device.reconnect();
    return true;
}

void KPXWorker::link_failed(const QString& what, const std::exception& e) {
    if (link_down_) {
        juvlog::debug(logger(), what + QStringLiteral(": ") + error_text(e));
        return;
    }
    link_down_ = true;
    juvlog::exception(logger(), what, e);
    juvlog::error(logger(), error_text(e));
    Q_EMIT link_lost(error_text(e));
}

Report KPXWorker::status_values() const {
    std::lock_guard<std::mutex> guard(report_guard_);
    return status_values_;
}

bool KPXWorker::probe(JUVDevice& device) {
    bool peer_closed = false;
    try {
        device.ask_dict(QStringLiteral("SLAVE,STATUS"));
        device.ask_val(QStringLiteral("TEMP"));
        return true;
    } catch (const std::exception& e) {
        link_failed(QStringLiteral("Driver not answering"), e);
        // The driver closed the link (a reset, a reboot): waiting for more failures would
        // only keep polling stopped for a second after the driver is back.
        peer_closed = closed_by_peer(e);
    }
    // Every fourth failure since the last such reconnection reconnects, consecutive or not.
    if (peer_closed || ++slave_not_respond_ > kProbesBeforeReconnect) {
        slave_not_respond_ = 0;
        reconnect_unless_closed(device);
    }
    return false;
}

void KPXWorker::query() {
    const auto device = dev();
    if (!device) throw AssertionError(QStringLiteral("Not connected"));
    if (!probe(*device)) return;

    const auto yield = [this] {
        if (between_exchanges) between_exchanges();
    };
    Report report;
    yield();
    const TextDict status_reply = device->ask_dict(QStringLiteral("SLAVE,STATUS"));
    for (const auto& [key, value] : status_reply) report.insert(key, value);

    bool ok = false;
    const QString lock_text = status_reply.value(QStringLiteral("LOCK"));
    const int code = static_cast<int>(lock_text.toUInt(&ok, 16));
    if (!ok) throw ValueError(QStringLiteral("invalid lock code: '%1'").arg(lock_text));
    lock_code = code;
    locked_and_stable = code & STATUS_STABLE;
    report.insert(QStringLiteral("LOCK"), code);
    report.insert(QStringLiteral("STABLE"), code & STATUS_STABLE);

    const QString mA = QStringLiteral("mA");
    yield();
    report.insert(QStringLiteral("TEC_ONOFF"), device->ask(QStringLiteral("TEC,ONOFF")).display());
    yield();
    report.insert(QStringLiteral("ONOFF"), device->ask(QStringLiteral("CURRENT,ONOFF")).display());
    yield();
    report.insert(QStringLiteral("ISET"), device->ask_val(QStringLiteral("ISET"), mA));
    yield();
    report.insert(QStringLiteral("TSET"), device->ask_val(QStringLiteral("TSET")));
    yield();
    report.insert(QStringLiteral("SPAN"), device->ask_val(QStringLiteral("RAMP,SPAN")));
    yield();
    report.insert(QStringLiteral("RAMP"), device->ask_val(QStringLiteral("CURRENT,BIAS"), mA));
    yield();
    report.insert(QStringLiteral("THRESH"), device->ask_val(QStringLiteral("SLAVE,THRESH")));
    yield();
    report.insert(QStringLiteral("MOD"), device->ask(QStringLiteral("CURRENT,MOD")).display());
    yield();
    report.insert(QStringLiteral("TEMP"), shortest_decimal(device->ask_val(QStringLiteral("TEC,TEMP"))));

    yield();
    if ((code & STATUS_LOCKED) == 0) get_scan();
    detect_lock_edge();

    {
        std::lock_guard<std::mutex> guard(report_guard_);
        status_values_ = report;
    }
    if (link_down_) {
        link_down_ = false;
        juvlog::info(logger(), QStringLiteral("Driver answers again"));
        Q_EMIT link_restored();
    }
    Q_EMIT got_report(report);
}

void KPXWorker::detect_lock_edge() {
    const int code = lock_code;
    // One compare-and-exchange: a reset of `status` by the window either comes before it (and
    // this cycle sees the edge) or after it (and the next cycle does); it is never lost.
    int previous = status.load();
    do {
        if (code == previous) return;
    } while (!status.compare_exchange_weak(previous, code));
    if ((code & STATUS_LOCKED) && !(previous & STATUS_LOCKED)) {
        juvlog::debug(logger(), QStringLiteral("Locked 0x") + hex4(code));
        get_scan();  // the last scan before the lock holds the ramp still
        Q_EMIT lock_changed(true);
        locked = true;
    } else if ((previous & STATUS_LOCKED) && !(code & STATUS_LOCKED)) {
        juvlog::debug(logger(), QStringLiteral("Unlocked  0x") + hex4(code));
        Q_EMIT lock_changed(false);
        locked = false;
    } else {
        juvlog::debug(logger(), QStringLiteral("State change 0x") + hex4(code));
    }
}

double KPXWorker::scan_transfer_allowance(int bytes, bool serial) {
    constexpr double kSerialBytesPerSecond = 115200 / 10.0;
    constexpr double kMargin = 1.25;
    return serial ? kMargin * bytes / kSerialBytesPerSecond : 0.0;
}

void KPXWorker::get_scan() {
    try {
        const auto device = dev();
        if (!device) throw AssertionError(QStringLiteral("Not connected"));
        QByteArray payload;
        {
            // The whole block must arrive within the time-out, and the poll's time-out is short:
            // the block's transfer time comes on top, so that a slow line is not taken for a
            // silent driver.
            LongerTimeout longer(*device, scan_transfer_allowance(scan_bytes_, device->is_usb()));
            scan_bytes_ = kUnknownScanBytes;  // until this read succeeds
            payload = device->ask_bin(QStringLiteral("SLAVE,SCAN"));
        }
        scan_bytes_ = payload.size() + 4;
        if (payload.size() % 4 != 0)
            throw ValueError(QStringLiteral("scan of %1 bytes is not a whole number of floats")
                                 .arg(payload.size()));
        auto scan = std::make_shared<Scan>(payload.size() / 4);
        const auto* bytes = reinterpret_cast<const uchar*>(payload.constData());
        float* values = scan->data();  // detached once, not at every element
        if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
            std::memcpy(values, bytes, static_cast<size_t>(payload.size()));
        } else {
            for (int i = 0; i < scan->size(); ++i) {
                const quint32 bits = qFromLittleEndian<quint32>(bytes + 4 * i);
                std::memcpy(values + i, &bits, sizeof(float));
            }
        }
        std::atomic_store(&scan_data_, std::shared_ptr<const Scan>(scan));
        if (scan_failing_) {
            scan_failing_ = false;
            juvlog::info(logger(), QStringLiteral("Scans are read again"));
        }
        Q_EMIT got_scan(*scan);
    } catch (const std::exception& e) {
        // Once per episode: a driver that keeps failing must not flood the log.
        if (scan_failing_) {
            juvlog::debug(logger(), QStringLiteral("Scan read failed: ") + error_text(e));
            return;
        }
        scan_failing_ = true;
        juvlog::error(logger(), error_text(e));
        juvlog::exception(logger(), QStringLiteral("Scan read failed"), e);
    }
}

bool KPXWorker::recover(const std::exception& error) {
    const auto device = dev();
    if (!device) return false;  // the window has closed the driver
    const QString text = error_text(error);
    if (text.contains(QLatin1String("Unknown command"))) {
        juvlog::exception(logger(), QStringLiteral("Poll cycle failed"), error);
        Q_EMIT ask_iap();
        return false;
    }
    link_failed(QStringLiteral("Poll cycle failed"), error);
    if (closed_by_peer(error)) {
        try {
            if (reconnect_unless_closed(*device)) Q_EMIT reconnected();
        } catch (const std::exception& e) {
            juvlog::debug(logger(), QStringLiteral("Reconnection failed: ") + error_text(e));
        }
    }
    try {
        device->flush();
    } catch (const std::exception& e) {
        // A serial link whose reconnection failed stays closed; the probes go on failing and
        // every fourth one tries to reconnect again.
        juvlog::debug(logger(), QStringLiteral("Flush failed: ") + error_text(e));
    }
    return true;
}

bool KPXWorker::cycle() {
    try {
        query();
    } catch (const std::exception& e) {
        return recover(e);
    }
    return true;
}

void KPXWorker::run() {
    if (!dev()) return;
    abort_ = false;
    while (!abort_) {
        if (!cycle()) {
            abort_ = true;
            break;
        }
        ui_sleep(kPause);
    }
    Q_EMIT finished();
}

void poll_through(DeviceOwner& owner, KPXWorker& worker, std::function<void()> stopped) {
    DeviceOwner* o = &owner;
    KPXWorker* w = &worker;
    w->between_exchanges = [o] { o->run_waiting_actions(); };
    owner.set_poll(
        [o, w, stopped = std::move(stopped)](JUVDevice&) {
            const bool go_on = w->cycle();
            o->set_link_answering(!w->link_down());
            if (!go_on && stopped) stopped();
            return go_on;
        },
        KPXWorker::kPause);
}
