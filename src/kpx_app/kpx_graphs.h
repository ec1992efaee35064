#pragma once
// The main window's plots: the photodiode scan with the lock line and band, and below it the
// time series of photodiode signal and laser current since the lock began, with the lock's
// reference lines and the photodiode band.
#include <QObject>
#include <QString>
#include <QVector>
#include <optional>

#include "gui/controls/graphs.h"
#include "gui/controls/plot_export.h"
#include "gui/controls/view_box.h"
#include "kpx_app/window_canvas.h"

class QWidget;

// A silence in the time series: longer than `SERIES_GAP_FACTOR` times the usual step between
// samples and at least `SERIES_GAP_SECONDS`. Reports come several times a second, so such a
// step means they stopped (the link was lost) and the lines must not bridge it.
inline constexpr double SERIES_GAP_SECONDS = 2.0;
inline constexpr double SERIES_GAP_FACTOR = 4.0;
// The series' points with a NaN placed in every silence, where the curves' lines then break.
struct GappedSeries {
    QVector<double> t;
    QVector<double> current;
    QVector<double> signal;
};
GappedSeries break_at_gaps(const QVector<double>& t, const QVector<double>& current,
                           const QVector<double>& signal);

// "#RGB", "#RGBA", "#RRGGBB" or "#RRGGBBAA": the alpha digits come last, as plot colours are
// written throughout the program.
QColor plot_color(const QString& text);

class KPXGraphs : public QObject {
    Q_OBJECT
public:
    // `juv`: internal mode, which shows the lock line on the scan plot.
    KPXGraphs(bool juv, QWidget* parent_window);
    ~KPXGraphs() override;

    // The two canvases the window places in its right column.
    WindowCanvas* scan_widget = nullptr;
    WindowCanvas* series_widget = nullptr;

    // Plot areas.
    ViewBox* scan_plot = nullptr;
    ViewBox* pd_plot = nullptr;
    ViewBox* current_plot = nullptr;

    // Items on the scan plot.
    QCPGraph* ramp_plot = nullptr;
    QCPItemStraightLine* lock_line = nullptr;  // drawn in internal mode only, moved in both
    GraphRegion* lock_region = nullptr;

    // Items on the time-series plots.
    QCPGraph* pd_time_series = nullptr;
    QCPItemStraightLine* pd_line = nullptr;
    GraphRegion* pd_region = nullptr;
    QCPGraph* current_time_series = nullptr;
    QCPItemStraightLine* current_start_line = nullptr;

    // The scan curve (x = fraction of the ramp, y = normalised signal).
    void show_scan(const QVector<double>& x, const QVector<double>& y);
    // Lock line at the edge position, lock band from lower to upper bound.
    void place_lock_marks(double edge, double lower, double upper);
    // Both time series against the same times (seconds since `t0`, the lock start in seconds
    // since the epoch); their lines break where reports stopped for a while.
    void show_time_series(const QVector<double>& t, const QVector<double>& current,
                          const QVector<double>& signal, std::optional<double> t0 = {});
    void clear_time_series();
    // Photodiode band (a, b), photodiode lock line and lock-start current line, all shown.
    void show_lock_start(double band_a, double band_b, double pd_level, double start_current);
    void hide_pd_marks();
    void hide_current_start_line();

    // Where a straight line stands: x of a vertical line, y of a horizontal one.
    static double line_value(const QCPItemStraightLine* line);

    // Writes the scan shown to a CSV file the operator chooses ("%.4f,%.4f" per point, no
    // header). Failures are shown in an error box. Returns the file written, if any.
    std::optional<QString> export_span();

    // What "Save data..." writes: the scan against the fraction of the ramp; the time series
    // with absolute local times in ISO 8601 (seconds since the lock start without one).
    CsvTable scan_table() const;
    CsvTable series_table() const;

private:
    void replot_scan();
    void replot_series();

    QWidget* window_;
    // The time series as given, without the gap markers.
    QVector<double> series_t_;
    QVector<double> series_current_;
    QVector<double> series_signal_;
    std::optional<double> series_t0_;
};
