#pragma once
// The wavemeter worker: reads the wavemeter's optical frequency and its four etalons' fringe
// lines in a loop on a thread of its own, and reports them to the window through queued
// signals. The wavemeter itself is chosen once, when the worker is built, by a chooser that
// the window supplies (the discoverer, or an address given on the command line).
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVector>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/laser/failure_episode.h"
#include "core/link/juvdevice.h"

// The four smoothed fringe profiles, in etalon order.
using Fringes = QVector<QVector<double>>;

// Picks and connects the wavemeter; nullptr when there is none. Runs on the constructing
// thread (the window's), since it may show the modal discoverer.
using WavemeterChooser = std::function<std::shared_ptr<JUVDevice>()>;

class QNTWorker : public QObject {
    Q_OBJECT
public:
    // Connects at once through the chooser (no chooser: no wavemeter).
    QNTWorker(bool juv, WavemeterChooser chooser, QObject* parent = nullptr);

    bool juv() const { return juv_; }
    // The wavemeter; none when the operator chose none or it has been closed. Any thread.
    std::shared_ptr<JUVDevice> qnt() const { return std::atomic_load(&qnt_); }

    // Runs the chooser; its device (or none) becomes the wavemeter.
    void connect_qnt();
    // Closes the wavemeter and drops it, so the loop idles from then on. Any thread.
    void close_qnt();

    // One frequency reading: got_frequency, and on failure got_frequency(-1) and
    // got_qnt_error, unless the failure was a lost link, which is reconnected without a message
    // to the operator (the log tells when the link was lost and when it came back).
    void get_frequency();
    // The four fringe profiles: got_fringes, or nothing (logged) when any read fails.
    void get_fringes();

    // Any thread: the loop ends after its current pass and pause. An abort that comes before
    // the loop has started ends it at once.
    void abort() { abort_.store(true); }

    // Pause between reading passes, seconds.
    static constexpr double kPause = 0.1;
    // Camera samples used per etalon, and the exposure from which a reading is underexposed.
    static constexpr int kImageSamples = 512;
    static constexpr double kExposureLimit = 500;

public Q_SLOTS:
    // Reads until aborted; idles (no queries) without a wavemeter.
    void run();

Q_SIGNALS:
    void finished();
    void got_frequency(double thz);
    void got_fringes(const Fringes& fringes);
    void got_qnt_error(const QString& text);
    // The readings shown are stale (the link is lost, or readings fail) or live again; sent on
    // each change.
    void got_qnt_stale(bool stale);

private:
    // After each pass: tells the window when the readings turn stale or live.
    void report_staleness();
    bool stale_ = false;  // worker thread only

    // After a lost link: one reconnection attempt; the loss is logged once per episode.
    void reconnect(JUVDevice& device, const std::exception& error);

    // Failures that repeat with every pass (ten a second) are logged once per episode; worker
    // thread only.
    FailureEpisode link_lost_;
    FailureEpisode reading_failed_;
    FailureEpisode fringes_failed_;

    const bool juv_;
    WavemeterChooser chooser_;
    std::shared_ptr<JUVDevice> qnt_;  // accessed through atomic_load/atomic_store
    std::atomic<bool> abort_{false};
};

// One camera line (the first kImageSamples bytes, unsigned 8-bit) scaled to the camera's full
// scale (CAM_MAX / 127 per count) and smoothed with a 16-point Hann window, keeping only the
// fully overlapped positions: max(0, n - 15) points.
QVector<double> fringe_profile(const QByteArray& samples);

// A frequency ("THz", "Hz") or wavelength ("m", "nm") as a vacuum wavelength in "m" or "nm".
// Throws ValueError("Unsupported unit") for any other unit.
double convert_to_wavelength(double value, const QString& unit_in = QStringLiteral("THz"),
                             const QString& unit_out = QStringLiteral("nm"));

// The big label's text for a frequency in THz, "%10.6f nm (vac)"; nothing for a failed
// reading (-1) or a frequency outside the open range 100 to 1200 THz.
std::optional<QString> wavelength_text(double thz);

// The part of the text between its first and second double quote; nothing without one.
std::optional<QString> quoted_part(const QString& text);

// How a failure is described to the operator: a device error in its debug form, which quotes
// the device's reply; anything else by its message.
QString failure_description(const std::exception& error);
