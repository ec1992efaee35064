#pragma once
// The status poller: reads the driver's lock state, settings and photodiode scan in a loop on
// its own thread and reports them to the window through queued signals.
#include <QObject>
#include <QVariant>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/link/juvdevice.h"

// One completed poll cycle: the status dictionary's keys (text) followed by the typed readings.
using Report = OrderedDict<QVariant>;
Q_DECLARE_METATYPE(Report)
// A photodiode scan: the driver's 32-bit floats.
using Scan = QVector<float>;

class KPXWorker : public QObject {
    Q_OBJECT
public:
    KPXWorker(std::shared_ptr<JUVDevice> device, bool juv, QObject* parent = nullptr);

    // The driver; absent once the window has closed it. Safe from any thread.
    std::shared_ptr<JUVDevice> dev() const { return std::atomic_load(&dev_); }
    // Waits for a reconnection in progress, so that once this returns the poller can no
    // longer reopen the link it held: the caller may then close it for good.
    void set_dev(std::shared_ptr<JUVDevice> device);
    bool juv() const { return juv_; }

    // Written by the poller thread, read by any thread.
    std::atomic<int> lock_code{0};
    // The lock code at the last detected change. Shared: the poller replaces it in one
    // compare-and-exchange per cycle, and the window sets it to 0 (any thread) to make the
    // next cycle see a lock still engaged as a new lock edge. A reset is never overwritten.
    std::atomic<int> status{0};
    std::atomic<bool> locked{false};
    std::atomic<int> locked_and_stable{0};

    Report status_values() const;
    // The latest scan; replaced as a whole, never changed in place.
    std::shared_ptr<const Scan> scan_data() const { return std::atomic_load(&scan_data_); }

    // Asks the loop to stop at the start of its next cycle. Any thread.
    void abort() { abort_.store(true); }

    // One poll cycle; raises what the loop handles.
    void query();
    // One cycle with its recovery, as the loop runs it: false when polling must stop. For a
    // DeviceOwner's poll job.
    bool cycle();
    // Whether the link is inside a lost-link episode. Polling thread only.
    bool link_down() const { return link_down_; }
    // Called before each exchange of a cycle after the probe, on the polling thread: a device
    // owner runs the operator's waiting actions there. Set before polling starts.
    std::function<void()> between_exchanges;
    // One scan read; failures are logged and swallowed.
    void get_scan();

    // Pause between cycles, in seconds.
    static constexpr double kPause = 0.25;
    // Failed probes after which the link is reconnected (at once when the driver closed it).
    static constexpr int kProbesBeforeReconnect = 3;
    // Bytes a scan is taken to have until one has been read: more than the base time-out of
    // 3 s lets through on a serial line, so that the first scan is never cut short.
    static constexpr int kUnknownScanBytes = 64 << 10;
    // Seconds the scan's exchange waits beyond the link's time-out, for a block of `bytes` on
    // this kind of link: a serial line carries 11520 bytes a second (115200 baud, 10 bits a
    // byte), with a quarter more for the gaps a USB bridge leaves; TCP carries a scan in
    // milliseconds.
    static double scan_transfer_allowance(int bytes, bool serial);

public Q_SLOTS:
    // Polls until stopped. Returns at once without a device.
    void run();

Q_SIGNALS:
    // The driver stopped answering (a failed probe or a failed cycle): once per episode, with
    // the failure's text. link_restored comes just before the next report.
    void link_lost(const QString& reason);
    void link_restored();
    void got_report(const Report& report);
    void got_scan(const Scan& scan);
    void lock_changed(bool locked);
    void reconnected();
    void ask_iap();
    void finished();
    void got_error(const QString& text);
    void got_info(const QString& title, const QString& text);

private:
    // Probe queries; false when they failed (the failure is counted and logged).
    bool probe(JUVDevice& device);
    void detect_lock_edge();
    // What the loop does with a cycle's failure; false when polling must stop.
    bool recover(const std::exception& error);
    // Reopens `device` unless the window has taken it away meanwhile (false then); throws
    // what the reconnection throws.
    bool reconnect_unless_closed(JUVDevice& device);
    // A failure of the link: logged in full once per episode, and announced.
    void link_failed(const QString& what, const std::exception& e);

    std::mutex dev_guard_;  // serialises replacing dev_ with reconnecting it
    std::shared_ptr<JUVDevice> dev_;
    const bool juv_;
    std::atomic<bool> abort_{false};
    int slave_not_respond_ = 0;  // poller thread only
    bool link_down_ = false;     // poller thread only: inside a lost-link episode
    bool scan_failing_ = false;  // poller thread only: inside a failed-scan episode
    // Poller thread only: the size of the last scan block read (header included), or
    // kUnknownScanBytes before the first and after a failed read (the scan may have grown).
    int scan_bytes_ = kUnknownScanBytes;
    mutable std::mutex report_guard_;  // guards status_values_
    Report status_values_;
    std::shared_ptr<const Scan> scan_data_ = std::make_shared<const Scan>();
};

class DeviceOwner;
// Makes `worker`'s cycle the poll of `owner`, run every KPXWorker::kPause: the operator's
// waiting actions run between its exchanges, and after each cycle the owner hears whether the
// link answers. `stopped` runs on the owner's thread when a cycle stops polling (the driver no
// longer knows its commands); resume_poll() polls again.
void poll_through(DeviceOwner& owner, KPXWorker& worker, std::function<void()> stopped = {});

// The shortest text that reads back as the same double, with at least one digit after the
// point ("25.0", "25.03").
QString shortest_decimal(double value);
