#pragma once
// The data log: the samples taken while the driver is locking or locked. It holds the latest
// samples for the window's rolling plots and, when enabled, appends every sample to CSV part
// files (prefix.0.csv, prefix.1.csv, ...) in blocks, starting a new part after a set interval.
// Without a chosen location the prefix is the local time of the first write, in the folder
// "datalog" of the user's data folder. A symbolic link at a log file's name is refused, never
// followed.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <array>
#include <functional>
#include <optional>
#include <stdexcept>

inline constexpr int N_BACKLOG = 300;  // samples held for the plots
inline constexpr int N_INTERVAL = 10;  // samples per write to file
inline const QStringList HEADER = {QStringLiteral("time"), QStringLiteral("current"),
                                   QStringLiteral("signal")};

// Photodiode voltage to signal: x / 5 when the mean is above 0, else x / 5 + 1, so the usual
// -5..0 V maps onto 0..1. One mean decides for a whole array.
double normalise_pd(double x);
QVector<double> normalise_pd(const QVector<double>& x);
QVector<float> normalise_pd(const QVector<float>& x);
// The photodiode scan as the window draws it: x the fraction of the ramp (i / n), y the
// normalised signal. A sample that is not a finite number (NaN, an infinity) is a gap in the
// curve and has no say in the mean that chooses the normalisation.
struct ScanCurve {
    QVector<double> x;
    QVector<double> y;
};
ScanCurve scan_curve(const QVector<float>& scan);
// The signal of one sample's voltage as decimal arithmetic gives it, so that the file shows the
// driver's digits: -3.082 V is 0.3836, not the 0.38360000000000005 of binary division. (Dividing
// by 5 adds one decimal place to the voltage's own.)
double normalise_sample(double voltage);

// A log file could not be opened or written. The samples stay pending for the next write.
class DataLogError : public std::runtime_error {
public:
    explicit DataLogError(const QString& text);
};

// Seconds of the split-interval combo box item, or nothing for an unknown item.
std::optional<int> interval_for_item(const QString& text);

// The prefix for a path chosen in the file dialog: a final ".csv" removed. Nothing when the
// dialog was cancelled (empty path) or nothing is left.
std::optional<QString> prefix_from_chosen_path(const QString& path);

class KPXLog {
public:
    using Clock = std::function<double()>;  // seconds since the epoch

    // The clock serves the sample times, the split schedule and the default file name.
    explicit KPXLog(Clock clock = system_clock);
    static double system_clock();

    // Adds one sample (time since t0, current, normalised signal); writes a block when one is
    // complete. Returns the samples written. Throws AssertionError without t0 and DataLogError
    // when the file cannot be written (the samples then stay pending).
    int append_sample(double current, double voltage);
    // For values of unchecked type: refuses anything but integers and floating-point numbers
    // (booleans included) with an ERROR log entry and returns 0.
    int append_sample(const QVariant& current, const QVariant& voltage);
    // Writes the pending samples when enabled (and begins the file if none is yet).
    int flush();
    // Drops the held samples and the pending count. Pending samples that a failed write left
    // behind are not dropped: they are carried over and written first by the next write.
    void reset();
    // Samples carried over a reset, waiting for the file.
    int carried() const { return carried_[0].size(); }
    int size() const { return sample_values[0].size(); }

    // The window's logging controls without the widgets.
    // "Enabled:" ticked: interval from the combo item (unknown items leave it), then enable.
    void start_logging(const QString& interval_item);
    // Cleared: write what is pending, then disable. If the write throws, logging stays
    // enabled with the samples pending, so nothing is lost or miscounted.
    int stop_logging();
    // "Choose": applies a path from the file dialog; cancel or an empty result changes nothing.
    void choose_location(const QString& chosen_path);
    // Where samples go: the current file once one is begun, else the file the next write
    // begins, else (no location chosen) the default folder with a trailing "/".
    QString location() const;
    // The folder of logs without a chosen location: "datalog" in the user's data folder.
    static QString default_folder();

    bool enabled = false;
    std::optional<QString> filename_prefix;
    int filename_suffix = 0;
    std::optional<QString> filename;
    std::optional<double> file_creation_time;
    int interval_seconds = 3600;
    std::array<QVector<double>, 3> sample_values;  // time, current, signal; oldest first
    int graph_backlog = N_BACKLOG;
    int write_backlog = N_INTERVAL;
    int backlog_counter = 0;
    // Every sample meant for the file since the start (counted when taken, whether or not
    // it has been written yet).
    qint64 samples_logged = 0;
    std::optional<double> t0;

private:
    int write(bool force);
    // Appends `text` to `path` completely or not at all; throws DataLogError on failure.
    static void append_whole(const QString& path, const QByteArray& text);

    Clock clock_;
    std::array<QVector<double>, 3> carried_;  // time, current, signal; oldest first
};
