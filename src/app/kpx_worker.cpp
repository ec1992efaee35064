/*
 * Polls the device in a loop and passes on what it reads by signals. run() calls query(), which
 * probes the link, collects a report, reads a scan when needed and looks for lock changes;
 * exceptions from there go to recover(), whose answer decides whether the loop goes on. The latest
 * report and scan are also kept, the report behind report_guard_ and the scan behind an atomically
 * stored shared pointer.
 */
#include "app/kpx_worker.h"

#include <QLocale>
#include <QtEndian>
#include <cstring>

#include "app/kpx_common.h"
#include "juvlog/log.h"
#include "juvui/event_wait.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.kpx_worker");
    return l;
}

QString hex4(int code) { return QStringLiteral("%1").arg(code, 4, 16, QLatin1Char('0')).toUpper(); }

void log_failure(const std::exception& e) {
    juvlog::exception(logger(), QStringLiteral("Poll cycle failed"), e);
    juvlog::error(logger(), error_text(e));
}

}  // namespace

// Prints the shortest text that reads back as the same double, and marks whole numbers as
// decimals: 25 becomes "25.0". Exponents, infinities and NaN stay as they are.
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

Report KPXWorker::status_values() const {
    std::lock_guard<std::mutex> guard(report_guard_);
    return status_values_;
}

bool KPXWorker::probe(JUVDevice& device) {
    try {
        device.ask_dict(QStringLiteral("SLAVE,STATUS"));
        device.ask_val(QStringLiteral("TEMP"));
        return true;
    } catch (const std::exception& e) {
        log_failure(e);
    }
    // Every fourth failure since the last such reconnection reconnects, consecutive or not.
    if (++slave_not_respond_ > kProbesBeforeReconnect) {
        // The count restarts before the attempt, so it does so even when reconnect() throws; that
        // exception leaves query() and reaches recover().
        slave_not_respond_ = 0;
        // Never reopen a link the window has just taken away and closed.
        if (dev()) device.reconnect();
    }
    return false;
}

void KPXWorker::query() {
    const auto device = dev();
    if (!device) throw AssertionError(QStringLiteral("Not connected"));
    if (!probe(*device)) return;

    Report report;
    const TextDict status_reply = device->ask_dict(QStringLiteral("SLAVE,STATUS"));
    for (const auto& [key, value] : status_reply) report.insert(key, value);

    bool ok = false;
    const QString lock_text = status_reply.value(QStringLiteral("LOCK"));
    // The code arrives as hexadecimal text, so "1A" is 26. The number then replaces the text
    // stored under LOCK.
    const int code = static_cast<int>(lock_text.toUInt(&ok, 16));
    if (!ok) throw ValueError(QStringLiteral("invalid lock code: '%1'").arg(lock_text));
    // lock_code changes here but status only in detect_lock_edge(), so if a later read throws, a
    // lock change that lasts is still noticed in the next full cycle.
    lock_code = code;
    locked_and_stable = code & STATUS_STABLE;
    report.insert(QStringLiteral("LOCK"), code);
    report.insert(QStringLiteral("STABLE"), code & STATUS_STABLE);

    const QString mA = QStringLiteral("mA");
    report.insert(QStringLiteral("TEC_ONOFF"), device->ask(QStringLiteral("TEC,ONOFF")).display());
    report.insert(QStringLiteral("ONOFF"), device->ask(QStringLiteral("CURRENT,ONOFF")).display());
    report.insert(QStringLiteral("ISET"), device->ask_val(QStringLiteral("ISET"), mA));
    report.insert(QStringLiteral("TSET"), device->ask_val(QStringLiteral("TSET")));
    report.insert(QStringLiteral("SPAN"), device->ask_val(QStringLiteral("RAMP,SPAN")));
    report.insert(QStringLiteral("RAMP"), device->ask_val(QStringLiteral("CURRENT,BIAS"), mA));
    report.insert(QStringLiteral("THRESH"), device->ask_val(QStringLiteral("SLAVE,THRESH")));
    report.insert(QStringLiteral("MOD"), device->ask(QStringLiteral("CURRENT,MOD")).display());
    report.insert(QStringLiteral("TEMP"), shortest_decimal(device->ask_val(QStringLiteral("TEC,TEMP"))));

    // While unlocked, each full cycle reads a fresh scan; under lock this is skipped and the one
    // read at the edge stays.
    if ((code & STATUS_LOCKED) == 0) get_scan();
    detect_lock_edge();

    {
        std::lock_guard<std::mutex> guard(report_guard_);
        status_values_ = report;
    }
    // Emitted after the guard is released: a directly connected slot may call status_values(),
    // which takes the same non-recursive mutex.
    Q_EMIT got_report(report);
}

void KPXWorker::detect_lock_edge() {
    const int code = lock_code;
    const int previous = status;
    if (code == previous) return;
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
    status = code;
}

// Catches its own errors, so a failed scan neither spoils the report nor leads to recover(), and a
// lock edge is still announced. The earlier scan_data_ then stays in place.
void KPXWorker::get_scan() {
    try {
        const auto device = dev();
        if (!device) throw AssertionError(QStringLiteral("Not connected"));
        const QByteArray payload = device->ask_bin(QStringLiteral("SLAVE,SCAN"));
        if (payload.size() % 4 != 0)
            throw ValueError(QStringLiteral("scan of %1 bytes is not a whole number of floats").arg(payload.size()));
        auto scan = std::make_shared<Scan>(payload.size() / 4);
        const auto* bytes = reinterpret_cast<const uchar*>(payload.constData());
        for (int i = 0; i < scan->size(); ++i) {
            // Samples are little-endian 32-bit floats: bytes 00 00 80 3F give 3F800000, which is
            // 1.0. The bits are copied because reading them through a cast pointer would break the
            // aliasing rules.
            const quint32 bits = qFromLittleEndian<quint32>(bytes + 4 * i);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            (*scan)[i] = value;
        }
        // Stored only once filled, so a reader that loads the pointer atomically sees a whole
        // scan, old or new.
        std::atomic_store(&scan_data_, std::shared_ptr<const Scan>(scan));
        Q_EMIT got_scan(*scan);
    } catch (const std::exception& e) {
        juvlog::error(logger(), error_text(e));
        juvlog::exception(logger(), QStringLiteral("Scan read failed"), e);
    }
}

// Returns whether polling may go on: false when the device is gone or the error speaks of an
// unknown command, true after other errors, even when the reconnection or the flush failed.
bool KPXWorker::recover(const std::exception& error) {
    log_failure(error);
    const auto device = dev();
    if (!device) return false;  // the window has closed the driver
    const QString text = error_text(error);
    if (text.contains(QLatin1String("forcibly closed"))) {
        try {
            device->reconnect();
            Q_EMIT reconnected();
        } catch (const std::exception& e) {
            juvlog::error(logger(), QStringLiteral("Reconnection failed: ") + error_text(e));
        }
    } else if (text.contains(QLatin1String("Unknown command"))) {
        Q_EMIT ask_iap();
        return false;
    }
    try {
        device->flush();
    } catch (const std::exception& e) {
        // A serial link whose reconnection failed stays closed; the probes go on failing and
        // every fourth one tries to reconnect again.
        juvlog::error(logger(), QStringLiteral("Flush failed: ") + error_text(e));
    }
    return true;
}

void KPXWorker::run() {
    if (!dev()) return;
    abort_ = false;
    while (!abort_) {
        try {
            query();
        } catch (const std::exception& e) {
            if (!recover(e)) {
                abort_ = true;
                break;
            }
        }
        // Reached after a recovered failure too, so a device that keeps failing is not asked again
        // without a pause.
        ui_sleep(kPause);
    }
    Q_EMIT finished();
}
