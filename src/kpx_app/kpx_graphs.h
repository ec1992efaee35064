#pragma once
// The main window's plots: the photodiode scan with the lock line and band, and below it the
// time series of photodiode signal and laser current since the lock began, with the lock's
// reference lines and the photodiode band.
#include <QObject>
#include <QString>
#include <QVector>
#include <optional>

#include "gui/controls/graphs.h"
#include "gui/controls/view_box.h"

class QWidget;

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
    PlotWidget* scan_widget = nullptr;
    PlotWidget* series_widget = nullptr;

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
    // Both time series against the same times.
    void show_time_series(const QVector<double>& t, const QVector<double>& current,
                          const QVector<double>& signal);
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

private:
    void replot_scan();
    void replot_series();

    QWidget* window_;
};
