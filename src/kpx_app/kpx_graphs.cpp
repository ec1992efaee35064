/*
 * Builds the window's two canvases, one with the current scan and its lock marks, the other with
 * the photodiode signal above the laser current over time, and keeps them up to date. New data
 * replace a curve's contents and then request a replot of that canvas. The time series exist
 * twice: as received, for the data export, and with breaks at gaps, for drawing. Both canvases
 * hold callbacks into this object, so the destructor has to detach them and delete the bands while
 * the plots still exist.
 */
#include "kpx_app/kpx_graphs.h"

#include <QDateTime>
#include <QSaveFile>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "core/laser/kpx_common.h"
#include "gui/toolkit/juvui.h"
#include "kpx_app/cached_title_axis.h"
#include "kpx_app/window_curve.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_graphs");
    return l;
}

// The pattern counts in pen widths: dashes of two, spaces of two.
QPen dashed(const QColor& color) {
    QPen pen(color);
    pen.setDashPattern({2, 2});
    return pen;
}

// Tick labels in the window's font, axis label in the 12-pixel label style.
void style_axis(QCPAxis* axis, const QString& label) {
    applyAxisLook(axis);
    axis->setTickLabelFont(font_1());
    QFont label_font = axis->labelFont();
    label_font.setPixelSize(12);  // labelStyle_1
    axis->setLabelFont(label_font);
    axis->setLabel(label);
}

// A canvas of the window. Its curves are drawn segment by segment: one polyline per curve
// costs a little less but draws the antialiased curves visibly lighter.
WindowCanvas* add_canvas(QWidget* parent) {
    auto* canvas = new WindowCanvas(parent);
    canvas->setPlottingHint(QCP::phFastPolylines, true);
    canvas->plotLayout()->clear();
    return canvas;
}

// A plot area that follows its curves' data, in place of the canvas's default one.
ViewBox* add_view(PlotWidget* canvas, int row) {
    auto* view = new ViewBox(canvas);
    use_cached_title_axes(view, plotConfig().background);
    canvas->plotLayout()->addElement(row, 0, view);
    for (QCPAxis* axis : view->axes()) applyAxisLook(axis);
    return view;
}

// Constructing the curve on these axes registers it with their plot, which then owns it; the
// pointer is for access only.
QCPGraph* add_curve(ViewBox* view, const QPen& pen) {
    auto* curve = new WindowCurve(view->axis(QCPAxis::atBottom), view->axis(QCPAxis::atLeft));
    curve->setPen(pen);
    return curve;
}

// The line runs endlessly through two points, so it is clipped to its own plot area and does not
// cross a neighbouring one. The points (0,0) and (0,1) make it vertical, (0,0) and (1,0)
// horizontal.
QCPItemStraightLine* add_line(PlotWidget* canvas, ViewBox* view, bool vertical, const QPen& pen) {
    auto* line = new QCPItemStraightLine(canvas);
    line->setClipAxisRect(view);
    line->setPen(pen);
    line->setSelectable(false);
    for (QCPItemPosition* point : {line->point1, line->point2})
        point->setAxes(view->axis(QCPAxis::atBottom), view->axis(QCPAxis::atLeft));
    line->point1->setCoords(0, 0);
    line->point2->setCoords(vertical ? 0 : 1, vertical ? 1 : 0);
    return line;
}

// The direction is not stored but read from the points: equal x means vertical. Both branches keep
// the points 1 apart on the other axis, so the test still holds next time. A vertical line moved
// to 120 gets (120,0) and (120,1).
void move_line(QCPItemStraightLine* line, double value) {
    const bool vertical = line->point1->coords().x() == line->point2->coords().x();
    if (vertical) {
        line->point1->setCoords(value, 0);
        line->point2->setCoords(value, 1);
    } else {
        line->point1->setCoords(0, value);
        line->point2->setCoords(1, value);
    }
}

GraphRegion* add_region(ViewBox* view, bool horizontal, const QString& pen, const QString& brush) {
    GraphRegionOptions options;
    options.pen = QPen(plot_color(pen));
    options.brush = QBrush(plot_color(brush));
    // Neither the edges nor the band can be dragged; it moves only when the program sets its
    // region.
    options.lineMove = false;
    options.movable = false;
    options.horizontal = horizontal;
    return new GraphRegion(view, options);
}

// Local time with its offset from UTC and milliseconds: "2026-12-16T08:23:19.125+01:00".
QString iso_time(double seconds_since_epoch) {
    const auto ms = static_cast<qint64>(std::llround(seconds_since_epoch * 1000.0));
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
    // A plain local QDateTime prints no offset in ISO format, so it is first converted to a time
    // with a fixed offset, the one in force at that moment.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

}  // namespace

// Inserts a NaN point in the middle of every long pause, so the curve breaks there instead of
// joining both sides with a straight line. For times 0, 1, 2, 60 the steps are 1, 1, 58 and the
// median is 1; if 58 exceeds the limit, the result is 0, 1, 2, 31, 60 with NaN at 31.
GappedSeries break_at_gaps(const QVector<double>& t, const QVector<double>& current,
                           const QVector<double>& signal) {
    // The shortest array decides, so arrays of unequal length are cut rather than read past their
    // end.
    const int n = std::min({t.size(), current.size(), signal.size()});
    GappedSeries out;
    if (n == 0) return out;
    QVector<double> steps;
    steps.reserve(n - 1);
    for (int i = 1; i < n; ++i) steps.append(t[i] - t[i - 1]);
    double usual = 0;
    if (!steps.isEmpty()) {
        // The median is used because a few long pauses would inflate a mean and hide themselves.
        // nth_element reorders the steps, which is harmless as the loop below takes its
        // differences from t again.
        auto middle = steps.begin() + steps.size() / 2;
        std::nth_element(steps.begin(), middle, steps.end());
        usual = *middle;
    }
    // The fixed minimum keeps small irregularities in fast sampling from counting as gaps; the
    // factor adapts the limit to slow sampling.
    const double gap = std::max(SERIES_GAP_SECONDS, SERIES_GAP_FACTOR * usual);
    const double nan = std::nan("");
    for (int i = 0; i < n; ++i) {
        if (i > 0 && t[i] - t[i - 1] > gap) {
            // The midpoint keeps the times ascending, as show_time_series promises when it passes
            // `true` to setData.
            out.t.append((t[i] + t[i - 1]) / 2);
            out.current.append(nan);
            out.signal.append(nan);
        }
        out.t.append(t[i]);
        out.current.append(current[i]);
        out.signal.append(signal[i]);
    }
    return out;
}

// Reads the short and the eight-digit forms with alpha last, whereas QColor expects it first in
// eight digits. "#0808" is red 0, green 136, blue 0, alpha 136. Names, six digits and other
// lengths go to QColor unchanged.
QColor plot_color(const QString& text) {
    if (!text.startsWith(QLatin1Char('#'))) return QColor(text);
    const QString digits = text.mid(1);
    auto channel = [&digits](int index, int width) {
        const int value = digits.mid(index * width, width).toInt(nullptr, 16);
        // Multiplying by 17 doubles a single hex digit: f becomes ff (255) and 8 becomes 88 (136).
        return width == 1 ? value * 17 : value;
    };
    switch (digits.size()) {
        case 3:
            return QColor(channel(0, 1), channel(1, 1), channel(2, 1));
        case 4:
            return QColor(channel(0, 1), channel(1, 1), channel(2, 1), channel(3, 1));
        case 8:
            return QColor(channel(0, 2), channel(1, 2), channel(2, 2), channel(3, 2));
        default:
            return QColor(text);
    }
}

KPXGraphs::KPXGraphs(bool juv, QWidget* parent_window)
    : QObject(parent_window), window_(parent_window) {
    // Scan plot: the photodiode voltage over one current ramp.
    scan_widget = add_canvas(parent_window);
    scan_plot = add_view(scan_widget, 0);
    style_axis(scan_plot->axis(QCPAxis::atLeft), QStringLiteral("Signal (a.u.)"));
    style_axis(scan_plot->axis(QCPAxis::atBottom), QString());
    QColor faint(Qt::black);
    faint.setAlphaF(0.1);
    for (QCPAxis* axis : {scan_plot->axis(QCPAxis::atLeft), scan_plot->axis(QCPAxis::atBottom)}) {
        // Width 0 is a cosmetic pen, drawn one pixel wide at any scale.
        axis->grid()->setPen(QPen(faint, 0));
        axis->grid()->setZeroLinePen(Qt::NoPen);
        axis->grid()->setVisible(true);
    }
    QPen ramp_pen(plot_color(QStringLiteral("#00f")));
    ramp_pen.setWidth(1);
    ramp_plot = add_curve(scan_plot, ramp_pen);
    lock_line = add_line(scan_widget, scan_plot, true, QPen(plot_color(QStringLiteral("#080"))));
    lock_line->setVisible(juv);
    lock_region = add_region(scan_plot, false, QStringLiteral("#080"), QStringLiteral("#0808"));

    // Time series: photodiode signal above, laser current below.
    series_widget = add_canvas(parent_window);
    pd_plot = add_view(series_widget, 0);
    current_plot = add_view(series_widget, 1);
    style_axis(pd_plot->axis(QCPAxis::atLeft), QStringLiteral("Signal (a.u.)"));
    style_axis(pd_plot->axis(QCPAxis::atBottom), QString());
    style_axis(current_plot->axis(QCPAxis::atLeft), QStringLiteral("Current (mA)"));
    style_axis(current_plot->axis(QCPAxis::atBottom), QStringLiteral("Time (s)"));
    for (ViewBox* view : {pd_plot, current_plot})
        for (QCPAxis* axis : view->axes()) axis->grid()->setVisible(false);

    pd_time_series = add_curve(pd_plot, QPen(plot_color(QStringLiteral("#f00"))));
    pd_line = add_line(series_widget, pd_plot, false, dashed(plot_color(QStringLiteral("#000"))));
    // This line, the band and the start current line below stay hidden until show_lock_start gives
    // them positions.
    pd_line->setVisible(false);
    pd_region = add_region(pd_plot, true, QStringLiteral("#fa0"), QStringLiteral("#fa04"));
    pd_region->setVisible(false);
    // Nothing but the backdrop lies beneath the band (these plots have no grid).
    pd_region->drawFirstOver(plotConfig().background);
    current_time_series = add_curve(current_plot, QPen(plot_color(QStringLiteral("#00f"))));
    current_start_line =
        add_line(series_widget, current_plot, false, dashed(plot_color(QStringLiteral("#000"))));
    current_start_line->setVisible(false);

    // The callbacks capture `this` and read the data when called, so an export gets what is held
    // at that moment.
    setPlotDataSource(scan_widget, [this] { return scan_table(); });
    setPlotDataSource(series_widget, [this] { return series_table(); });
}

KPXGraphs::~KPXGraphs() {
    // The bands go while their plots still stand (this object is destroyed before the plot
    // widgets): a band outliving its plot's items would try to remove them a second time.
    delete lock_region;
    delete pd_region;
    // The canvases outlive this object, so the callbacks must go or a later export would call into
    // a destroyed one.
    setPlotDataSource(scan_widget, {});
    setPlotDataSource(series_widget, {});
}

// The counterpart of move_line, with the same test for the direction: x for a vertical line, y for
// a horizontal one.
double KPXGraphs::line_value(const QCPItemStraightLine* line) {
    const bool vertical = line->point1->coords().x() == line->point2->coords().x();
    return vertical ? line->point1->coords().x() : line->point1->coords().y();
}

void KPXGraphs::replot_scan() {
    scan_widget->request_replot();
}
void KPXGraphs::replot_series() {
    series_widget->request_replot();
}

// x must already be ascending: `true` tells QCustomPlot to skip sorting.
void KPXGraphs::show_scan(const QVector<double>& x, const QVector<double>& y) {
    ramp_plot->setData(x, y, true);
    replot_scan();
}

void KPXGraphs::place_lock_marks(double edge, double lower, double upper) {
    // Asked after every scan, and the marks seldom move: the scan's own redraw shows them.
    const auto [low, high] = lock_region->region();
    // The bounds may come in either order, so they are sorted before the comparison: 130 and 110
    // match a region of 110 to 130. Exact equality is enough, because the aim is to recognise the
    // same values given again.
    if (line_value(lock_line) == edge && low == std::min(lower, upper) &&
        high == std::max(lower, upper))
        return;
    move_line(lock_line, edge);
    lock_region->setRegion(lower, upper);
    replot_scan();
}

void KPXGraphs::show_time_series(const QVector<double>& t, const QVector<double>& current,
                                 const QVector<double>& signal, std::optional<double> t0) {
    // The copies stay free of the NaN points added for drawing, so series_table exports just the
    // samples received.
    series_t_ = t;
    series_current_ = current;
    series_signal_ = signal;
    series_t0_ = t0;
    const GappedSeries shown = break_at_gaps(t, current, signal);
    pd_time_series->setData(shown.t, shown.signal, true);
    current_time_series->setData(shown.t, shown.current, true);
    replot_series();
}

// Clears the copies along with the curves; otherwise an export would still return the old series
// after the plots are empty. The start time is kept, so an empty table still has the same
// headings.
void KPXGraphs::clear_time_series() {
    series_t_.clear();
    series_current_.clear();
    series_signal_.clear();
    pd_time_series->data()->clear();
    current_time_series->data()->clear();
    replot_series();
}

// Read from the curve itself, which is possible here because no break points are inserted into a
// scan.
CsvTable KPXGraphs::scan_table() const {
    CsvTable table{{QStringLiteral("ramp"), QStringLiteral("signal")}, {}};
    for (auto it = ramp_plot->data()->constBegin(); it != ramp_plot->data()->constEnd(); ++it)
        table.rows.append({csv_number(it->key), csv_number(it->value)});
    return table;
}

// With a start time the first column holds absolute times, otherwise plain seconds. A start of
// 1000 and a sample at 2.5 give the time 1002.5 seconds after the epoch. The signal comes before
// the current, as in the headings.
CsvTable KPXGraphs::series_table() const {
    CsvTable table{{series_t0_ ? QStringLiteral("time") : QStringLiteral("seconds"),
                    QStringLiteral("signal"), QStringLiteral("current")},
                   {}};
    const int n = std::min({series_t_.size(), series_current_.size(), series_signal_.size()});
    for (int i = 0; i < n; ++i)
        table.rows.append({series_t0_ ? iso_time(*series_t0_ + series_t_[i])
                                      : csv_number(series_t_[i]),
                           csv_number(series_signal_[i]), csv_number(series_current_[i])});
    return table;
}

// Places each mark before making it visible and asks for one replot at the end, so no mark appears
// at an old position.
void KPXGraphs::show_lock_start(double band_a, double band_b, double pd_level,
                                double start_current) {
    pd_region->setRegion(band_a, band_b);
    pd_region->setVisible(true);
    move_line(pd_line, pd_level);
    pd_line->setVisible(true);
    move_line(current_start_line, start_current);
    current_start_line->setVisible(true);
    replot_series();
}

// The start current line is left visible; it has its own method, so the two can disappear at
// different times.
void KPXGraphs::hide_pd_marks() {
    pd_region->setVisible(false);
    pd_line->setVisible(false);
    replot_series();
}

void KPXGraphs::hide_current_start_line() {
    current_start_line->setVisible(false);
    replot_series();
}

std::optional<QString> KPXGraphs::export_span() {
    auto guarded = wrap_except(
        window_,
        [this]() -> std::optional<QString> {
            // Copies: the next scan may replace the curve's data while the dialog is open.
            QVector<double> x;
            QVector<double> y;
            for (auto it = ramp_plot->data()->constBegin(); it != ramp_plot->data()->constEnd();
                 ++it) {
                x << it->key;
                y << it->value;
            }
            // Checked before the dialog opens, so nobody is asked for a file name when there is
            // nothing to write.
            if (x.isEmpty()) {
                juvlog::info(logger(), QStringLiteral("No scan to export yet"));
                return std::nullopt;
            }
            const auto path =
                file_dialog(window_, QStringLiteral("Export CSV"), QStringLiteral("*.csv"), false);
            if (!path) return std::nullopt;
            QByteArray text;
            // Bare number pairs without a heading, unlike scan_table: 12.5 and 0.25 become
            // "12.5000,0.2500" and a line break.
            for (int i = 0; i < x.size(); ++i)
                text += QString::asprintf("%.4f,%.4f\r\n", x[i], y[i]).toLatin1();
            // All or nothing: a failed write leaves no partial file behind.
            QSaveFile file(*path);
            // QSaveFile writes to a temporary file and commit moves it over the target. If an
            // earlier step fails, commit is not reached and an existing file keeps its contents. A
            // short write counts as a failure too.
            if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() ||
                !file.commit())
                throw std::runtime_error(QStringLiteral("Cannot write %1: %2")
                                             .arg(*path, file.errorString())
                                             .toStdString());
            return path;
        },
        QStringLiteral("export_span"));
    // The wrapped call returns an optional around the function's own optional. If the outer one is
    // empty this gives nullopt, the same result as a cancelled dialog or a missing scan, so
    // callers have one case to test.
    return guarded().value_or(std::nullopt);
}
