#include "core/firmware/fwupd.h"

#include <zlib.h>

#include <QRegularExpression>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>

#include "core/firmware/flash_lines.h"
#include "core/link/errors.h"
#include "core/link/event_wait.h"
#include "core/link/juvdevice.h"
#include "juvlog/log.h"

namespace fwupd {

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.fwupd");
    return l;
}

using Clock = std::chrono::steady_clock;

double seconds_until(Clock::time_point t) {
    return std::chrono::duration<double>(t - Clock::now()).count();
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
}

std::atomic<double> g_restart_timeout{RESTART_TIMEOUT};

// The callback's answer stays false once the operator has confirmed an abort, and the
// callback is not asked again after that. It also measures how long the callback held the
// worker: a long hold means the unit has given up the transfer.
class AbortLatch {
public:
    explicit AbortLatch(const ProgressCallback& cb) : cb_(cb) {}
    void report(int stage, qint64 done, qint64 total) {
        if (aborted_ || !cb_) return;
        const auto start = Clock::now();
        const bool go_on = cb_(stage, done, total);
        const double held = std::chrono::duration<double>(Clock::now() - start).count();
        held_s_ += held;
        if (held > RESUMABLE_HOLD) long_hold_ = true;
        if (!go_on) {
            aborted_ = true;
            juvlog::warning(logger(), QStringLiteral("Upload abort confirmed by the operator"));
        }
    }
    bool aborted() const { return aborted_; }
    // Seconds the callback has held the worker so far.
    double held_s() const { return held_s_; }
    // True once after a hold longer than RESUMABLE_HOLD.
    bool take_long_hold() {
        const bool h = long_hold_;
        long_hold_ = false;
        return h;
    }
    ProgressCallback as_callback() {
        return [this](int s, qint64 d, qint64 t) {
            report(s, d, t);
            return !aborted_;
        };
    }

private:
    const ProgressCallback& cb_;
    bool aborted_ = false;
    bool long_hold_ = false;
    double held_s_ = 0;
};

// An "ERR" line from the unit during the transfer.
class TransferRefused : public DeviceError {
public:
    using DeviceError::DeviceError;
};

// The worker was held so long that the unit has given up the transfer. Not a std::exception:
// it passes the transfer's own failure handling.
struct TransferLapsed {};

QString flash_command(const QString& dest, qint64 size, uint32_t crc) {
    return QStringLiteral("FLASH,0x%1,%2,0x%3")
        .arg(QString::number(size, 16), dest, QString::number(crc, 16));
}

// Waits for the erase countdown; `last` is the reply to the FLASH command.
void wait_for_erase(JUVDevice& dev, qint64 size, QString last, AbortLatch& latch) {
    const qint64 blocks = erase_blocks(size);
    const auto deadline = after(3.0 + static_cast<double>(blocks));
    // Time the operator held the worker does not count against the unit's erase.
    const double held_before = latch.held_s();
    qint64 remaining = blocks;
    EraseReport report = read_erase_report(last);
    while (remaining > 0 && report.kind != EraseReport::Complete) {
        if (report.kind == EraseReport::Failed)
            throw DeviceError(report.error, QStringLiteral("FLASH"), dev.connection());
        if (seconds_until(deadline) + (latch.held_s() - held_before) < 0)
            throw std::runtime_error("Timeout during flash erase");
        report = read_erase_report(dev.recv().display().trimmed());
        if (report.kind == EraseReport::Countdown) remaining = report.remaining;
        latch.report(0, blocks - remaining, blocks);
    }
    latch.report(0, blocks, blocks);
}

// After a broken transfer the device may hold part of a chunk as an unfinished command line:
// end that line and drop whatever it answers, so that the next command is read whole.
void resync(JUVDevice& dev) {
    try {
        dev.send(QByteArray());
        dev.flush(0.3);
    } catch (const std::exception& e) {
        juvlog::debug(logger(), QStringLiteral("Link not resynchronised: ") + error_text(e));
    }
}

// The paced transfer: one chunk out for each reply in. After a confirmed abort the rest of the
// image goes out as erased-flash filler, so that the device ends its transfer and the link
// carries commands again. The next chunk goes out once the reply's lines have been reported, so
// a callback that holds the worker holds the wire too. Returns the last examined line; throws
// TransferLapsed after a long hold.
QString transfer(JUVDevice& dev, const QString& dest, const QByteArray& data, AbortLatch& latch) {
    const qint64 total = data.size();
    latch.report(1, 0, total);
    if (latch.take_long_hold()) throw TransferLapsed{};
    const qint64 chunk = chunk_size(total, dest);
    qint64 sent = 0;
    auto send_next = [&] {
        const qint64 n = std::min(chunk, total - sent);
        dev.send_raw(latch.aborted() ? QByteArray(static_cast<int>(n), '\xff')
                                     : data.mid(static_cast<int>(sent), static_cast<int>(n)));
        sent += n;
    };
    send_next();
    qint64 remaining = total;
    QString buffer;
    QString last;
    try {
        while (remaining >= 0) {
            buffer += QString::fromUtf8(dev.recv().bytes());
            QStringList lines = buffer.split(QLatin1Char('\n'));
            buffer = lines.takeLast();
            for (const QString& raw : lines) {
                last = raw.trimmed();
                const TransferReport report = read_transfer_line(last, total);
                switch (report.kind) {
                    case TransferReport::Blank:
                    case TransferReport::Other:
                        continue;
                    case TransferReport::Complete:
                        return last;
                    case TransferReport::Failed:
                        throw TransferRefused(last, QStringLiteral("FLASH"), dev.connection());
                    case TransferReport::Malformed:
                        throw ValueError(last);
                    case TransferReport::Received:
                        break;
                }
                remaining = total - report.received;
                latch.report(1, report.received, total);
                if (latch.take_long_hold()) throw TransferLapsed{};
            }
            if (sent < total) send_next();
        }
    } catch (const ValueError&) {
        resync(dev);
        throw;
    } catch (const TransferRefused&) {
        // The unit's own error fails the upload even after the last byte was acknowledged:
        // what it wrote is not known to be good.
        resync(dev);
        throw;
    } catch (const std::exception& e) {
        // Every byte acknowledged: a device that never says it is complete is done all the same.
        if (remaining != 0) {
            resync(dev);
            throw;
        }
        juvlog::debug(logger(), QStringLiteral("Transfer ended after the last byte: %1").arg(error_text(e)));
    }
    return last;
}

// After a long hold: waits until the unit has surely given up the transfer (it has seen no
// byte since before the hold), then ends any half line and drops what the unit said meanwhile.
void let_transfer_lapse(JUVDevice& dev) {
    ui_sleep(TRANSFER_IDLE_TIMEOUT + 0.5);
    resync(dev);
}

}  // namespace

double restart_timeout() { return g_restart_timeout.load(); }
void set_restart_timeout(double seconds) { g_restart_timeout.store(seconds); }

QString stage_label(int stage) {
    switch (stage) {
        case 0: return QStringLiteral("Erasing FLASH memory");
        case 1: return QStringLiteral("Uploading data");
        case 2: return QStringLiteral("Checking upload");
        case 3: return QStringLiteral("Activating update");
        default: return QString();
    }
}

UploadAborted::UploadAborted(const QString& dest, bool erased)
    : std::runtime_error(
          (QStringLiteral("Upload aborted by the operator") +
           (erased ? QStringLiteral("; ") + half_written_notice(dest) : QStringLiteral("; nothing was written")))
              .toStdString()),
      dest_(dest),
      erased_(erased) {}

QString half_written_notice(const QString& dest) {
    return QStringLiteral("%1 holds no valid firmware and must be uploaded again.").arg(dest);
}

QString left_in_update_mode_notice() {
    return QStringLiteral("The unit is left in firmware update mode: upload its firmware again, or "
                          "restart it (Reboot) to leave update mode.");
}

QString not_back_text(double seconds) {
    return QStringLiteral("The unit did not come back within %1 s. Check that it is powered and "
                          "connected, then reconnect and read its versions; upload again any "
                          "component shown as N/A or with a checksum that does not match.")
        .arg(std::lround(seconds));
}

uint32_t compute_crc(const QByteArray& data) {
    return static_cast<uint32_t>(::crc32_z(0L, reinterpret_cast<const Bytef*>(data.constData()),
                                           static_cast<size_t>(data.size())));
}

qint64 next_pow2(qint64 x) {
    qint64 p = 1;
    while (p <= x) p <<= 1;
    return p;
}

qint64 erase_blocks(qint64 size) { return size / ERASE_BLOCK + 1; }

qint64 chunk_size(qint64 size, const QString& dest) {
    const qint64 chunk = next_pow2(size / 50 + 1);
    return dest == QLatin1String("DISP") ? std::max<qint64>(chunk, 2048) : chunk;
}

uint32_t ask_crc(JUVDevice& dev, const QString& dest, std::optional<qint64> size) {
    try {
        dev.set_timeout(CRC_TIMEOUT);
        QString query = QStringLiteral("CRC,") + dest;
        if (size) query += QStringLiteral(",0x") + QString::number(*size, 16).toUpper();
        const QString text = dev.ask(query).display();
        const auto value = crc_reply_value(text);
        if (!value) throw ValueError(QStringLiteral("Not a checksum: %1").arg(text));
        return *value;
    } catch (const std::exception& e) {
        juvlog::warning(logger(), QStringLiteral("CRC failed: ") + error_text(e));
        return 0;
    }
}

bool do_reboot(JUVDevice& dev, const QString& cmd, const RestartWatch& watch) {
    if (!cmd.isEmpty()) {
        try {
            dev.send(cmd);
        } catch (const std::exception& e) {
            // A link that is already gone cannot carry the command; the wait tells.
            juvlog::warning(logger(), QStringLiteral("Restart command failed: ") + error_text(e));
        }
    }
    dev.close();
    if (watch.shown) watch.shown(true);
    struct Hide {
        const RestartWatch& w;
        ~Hide() {
            if (w.shown) w.shown(false);
        }
    } hide{watch};
    ui_sleep(3.0);
    const auto deadline = after(restart_timeout());
    for (;;) {
        try {
            dev.reconnect(FAST_TIMEOUT);
            dev.set_timeout(NORMAL_TIMEOUT);
            return true;
        } catch (const std::exception& e) {
            juvlog::debug(logger(), QStringLiteral("Reconnect attempt: ") + error_text(e));
        }
        if (seconds_until(deadline) < 0) {
            dev.close();
            throw std::runtime_error(("Failed to reconnect with device. Check unit is operational "
                                      "and restart the application.<br>") +
                                     not_back_text(3.0 + restart_timeout()).toStdString());
        }
        if (watch.abandoned && watch.abandoned()) {
            dev.close();
            return false;
        }
        ui_sleep(0.5);
    }
}

namespace {
bool demands_reboot(const QString& why) { return why.contains(QLatin1String("reboot")); }

// The display's own flash command, which older units take in place of FLASH.
QString disp_flash_command(qint64 size) {
    return QStringLiteral("DISP,FLASH,0x%1").arg(QString::number(size, 16).toUpper(), 8, QLatin1Char('0'));
}

// Sends FLASH (for the display, DISP,FLASH when FLASH is refused) and returns the reply. A
// demand for a restart into update mode, by either command, gets that restart and a new
// attempt, at most MAX_REBOOT_DEMANDS times.
QString start_flash(JUVDevice& dev, const QString& dest, qint64 size, uint32_t expected,
                    const RestartWatch& watch) {
    const bool into_update_mode = dest != QLatin1String("IAP");
    for (int demands = 0;; ++demands) {
        QString why;
        std::exception_ptr refusal;
        try {
            return dev.cmd(flash_command(dest, size, expected)).display();
        } catch (const std::exception& e) {
            why = error_text(e);
            refusal = std::current_exception();
        }
        if (dest == QLatin1String("DISP")) {
            try {
                return dev.cmd(disp_flash_command(size)).display();
            } catch (const std::exception& e) {
                // Only a restart demand by the fallback too sends the unit into update mode;
                // otherwise its own refusal is the cause the operator needs.
                if (!demands_reboot(error_text(e))) throw;
                why = error_text(e);
                refusal = std::current_exception();
            }
        }
        if (!demands_reboot(why)) std::rethrow_exception(refusal);
        if (demands >= MAX_REBOOT_DEMANDS) {
            QString text = QStringLiteral("Device still demands a restart after %1 restarts: %2")
                               .arg(MAX_REBOOT_DEMANDS)
                               .arg(why);
            if (into_update_mode) text += QStringLiteral("<br>") + left_in_update_mode_notice();
            throw std::runtime_error(text.toStdString());
        }
        juvlog::info(logger(), QStringLiteral("Device asks for a restart: ") + why);
        if (!do_reboot(dev, QStringLiteral("IAP,%1").arg(into_update_mode ? 1 : 0), watch))
            throw UploadAborted(dest, false);
        dev.set_timeout(FLASH_TIMEOUT);
    }
}

// `erased` turns true once the unit has accepted FLASH: from then on a failure leaves the
// component without valid firmware. A long hold of the worker during the erase or the transfer
// starts the upload again from FLASH (the unit has given up the transfer meanwhile); after a
// confirmed abort it ends the upload instead.
std::optional<uint32_t> upload_latched(JUVDevice& dev, const QString& dest, const QByteArray& data,
                                       std::optional<uint32_t> crc, AbortLatch& latch,
                                       const RestartWatch& watch, bool* erased, int* restarts = nullptr) {
    if (data.isEmpty()) throw std::runtime_error("");
    const uint32_t expected = crc.value_or(0) & 0xffffffffu;
    QString last;
    for (;;) {
        last = start_flash(dev, dest, data.size(), expected, watch);
        *erased = true;
        try {
            wait_for_erase(dev, data.size(), last, latch);
            if (latch.take_long_hold()) throw TransferLapsed{};
            last = transfer(dev, dest, data, latch);
            break;
        } catch (const TransferLapsed&) {
            let_transfer_lapse(dev);
            if (latch.aborted()) throw UploadAborted(dest);
            juvlog::info(logger(), QStringLiteral("Transfer to %1 held too long; starting it again").arg(dest));
            if (restarts) ++*restarts;
            dev.set_timeout(FLASH_TIMEOUT);
        }
    }
    latch.report(1, data.size(), data.size());
    dev.flush();
    if (latch.aborted()) throw UploadAborted(dest);
    const auto value = completion_crc(last);
    if (!value && last.contains(QLatin1String("CRC=")))
        juvlog::warning(logger(), QStringLiteral("Unreadable checksum: ") + last);
    return value;
}
}  // namespace

std::optional<uint32_t> do_upload(JUVDevice& dev, const QString& dest, const QByteArray& data,
                                  std::optional<uint32_t> crc, const ProgressCallback& callback,
                                  const RestartWatch& watch) {
    AbortLatch latch(callback);
    bool erased = false;
    return upload_latched(dev, dest, data, crc, latch, watch, &erased);
}

QString unverified_notice(const QString& dest) {
    return QStringLiteral("The device could not report a checksum for <b>%1</b>, so the upload "
                          "could not be verified.")
        .arg(dest);
}

UploadOutcome run_upload(JUVDevice& dev, const QString& dest, const QByteArray& data,
                         std::optional<uint32_t> crc, const ProgressCallback& callback,
                         const Activation& activate, const RestartWatch& watch) {
    AbortLatch latch(callback);
    juvlog::info(logger(), QStringLiteral("UPLOAD starting to %1 len %2").arg(dest).arg(data.size()));
    std::optional<uint32_t> reported;
    bool erased = false;
    int restarts = 0;
    // Once the unit has erased the component, every failure says that it must be uploaded again.
    auto failure = [&](const char* prefix, const std::exception& e) {
        std::string text = prefix + std::string(e.what());
        if (erased) text += "<br>" + half_written_notice(dest).toStdString();
        return std::runtime_error(text);
    };
    try {
        dev.set_timeout(FLASH_TIMEOUT);
        reported = upload_latched(dev, dest, data, crc, latch, watch, &erased, &restarts);
    } catch (const UploadAborted&) {
        throw;
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("Exception occurred while uploading firmware: ") + error_text(e));
        throw failure("Failed to upload to FLASH memory: ", e);
    }
    latch.report(2, 0, 1);
    UploadOutcome outcome;
    outcome.restarts = restarts;
    const uint32_t expected = crc ? *crc : compute_crc(data);
    try {
        if (!reported || *reported == 0) {
            dev.set_timeout(CRC_TIMEOUT);
            reported = ask_crc(dev, dest, data.size());
        }
        if (*reported != 0 && *reported != expected) {
            throw std::runtime_error(QStringLiteral("Checksum does not match<br>Expected 0x%1, got 0x%2")
                                         .arg(QString::number(expected, 16), QString::number(*reported, 16))
                                         .toStdString());
        }
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("Exception occurred while verifying firmware upload: ") +
                                    error_text(e));
        throw failure("Failed to verify FLASH upload: ", e);
    }
    outcome.verified = *reported != 0;
    if (!outcome.verified) juvlog::warning(logger(), unverified_notice(dest));
    if (latch.aborted()) throw UploadAborted(dest);
    latch.report(3, 0, 0);
    if (latch.aborted()) {
        // Written and verified, but the operator stopped before the activation.
        juvlog::warning(logger(), QStringLiteral("Activation of %1 skipped after a confirmed abort").arg(dest));
        outcome.result = false;
        outcome.activated = false;
        return outcome;
    }
    if (!activate) return outcome;
    try {
        outcome.result = activate(dev, latch.as_callback());
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("An exception ocurred while activating firmware update: ") +
                                    error_text(e));
        throw std::runtime_error("Failed to install update: " + std::string(e.what()));
    }
    return outcome;
}

}  // namespace fwupd
