#pragma once
// Plots of logged values against time: `LoggerGraph`, a plot area whose bottom axis is a
// calendar-aware date axis, its curves `LoggerPlot`, and the helpers that go with them.
//
// In QCustomPlot terms a "plot" is an axis rect (QCPAxisRect) inside a canvas's layout grid; a
// curve is a QCPGraph on that rect's bottom and left axes.
#include <QColor>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>

#include "gui/controls/DateAxisItem.h"
#include "gui/controls/graphs.h"
#include "gui/controls/view_box.h"

// The toolkit's default curve colours, in order.
extern const QStringList DEFAULT_COLS;

// Shows only the points whose y is finite; a point is joined to the next shown point only when
// both are neighbours in the input, so every non-finite value leaves a gap in the line. With no
// finite y the curve is emptied.
void setFiniteData(QCPGraph* curve, const QVector<double>& x, const QVector<double>& y);

// A text element with padding around its text (all 0 at creation). Hidden, it takes no room.
class MyLabelItem : public QCPTextElement {
    Q_OBJECT
public:
    explicit MyLabelItem(QCustomPlot* plot, const QString& text = QString());
    void setPadding(int left = 0, int top = 0, int right = 0, int bottom = 0);
    QMargins padding() const { return margins(); }

    QSize minimumOuterSizeHint() const override;
    QSize maximumOuterSizeHint() const override;
};

struct LabelOptions {
    std::optional<int> size;  // font size in points
    std::optional<QColor> color;
    bool bold = false;
};

// Replaces the title of `plot` (the text element directly above it in its layout grid; a row is
// inserted when there is none) by a new `MyLabelItem` with padding top 5 and bottom 15. The text
// is the given one, or the old title's text; an empty text leaves the title hidden.
MyLabelItem* replacePlotTitle(QCPAxisRect* plot, const std::optional<QString>& text = std::nullopt,
                              const LabelOptions& options = {});

struct MyLegendOptions {
    QPen pen{QColor("#000")};
    QBrush brush{QColor("#fff")};
    QColor textColor{"#000"};
    std::optional<int> size;     // text size in points
    std::optional<bool> spacer;  // extra room between sample and text; automatic when unset
    // Distance from the plot area's edges in pixels: x >= 0 from the left, x < 0 from the right,
    // y >= 0 from the top, y < 0 from the bottom.
    QPointF offset{10, 10};
};

// A framed legend inside a plot area; it becomes that area's legend (replacing an earlier one).
class MyLegend : public QCPLegend {
    Q_OBJECT
public:
    explicit MyLegend(QCPAxisRect* plot, const MyLegendOptions& options = {});
    // The legend of a plot area, if it has one.
    static MyLegend* of(QCPAxisRect* plot);

    // Adds a row for the curve: its sample, then its name (or `name` when given).
    void addCurve(QCPAbstractPlottable* curve, const QString& name = QString());
    bool spacer() const { return spacer_; }
    QPointF offset() const { return offset_; }

    void update(UpdatePhase phase) override;

private:
    MyLegendOptions options_;
    bool spacer_ = false;
    QPointF offset_;
};

struct LoggerPlotOptions {
    std::optional<int> count;       // history length: at most count + 1 points
    std::optional<double> backlog;  // time window in seconds
    bool diff = false;              // values relative to the first one
    QString name;                   // legend text
    std::optional<QPen> pen;
    std::optional<QCPScatterStyle::ScatterShape> symbol;
    std::optional<QPen> symbolPen;
    int symbolSize = 6;
    // false: the line runs straight across non-finite values instead of breaking there.
    bool breakAtNonFinite = true;
};

// Seconds since the epoch, now.
double nowSeconds();

// A curve of logged values: times x (seconds since the epoch) and values y.
class LoggerPlot : public QCPGraph {
    Q_OBJECT
public:
    explicit LoggerPlot(QCPAxisRect* plot, const LoggerPlotOptions& options = {});

    // One sample at time t (default now). Texts are cut at their first blank ("12.5 mA" gives
    // 12.5); a text that is not a number throws ValueError (a std::invalid_argument) and
    // changes nothing.
    void append(double value, std::optional<double> t = std::nullopt);
    void append(const QString& value, std::optional<double> t = std::nullopt);
    // No value: only ages out points older than the backlog.
    void append(std::nullopt_t, std::optional<double> t = std::nullopt);
    void clear();

    const QVector<double>& xData() const { return x_; }
    const QVector<double>& yData() const { return y_; }
    std::optional<double> y0() const { return y0_; }
    const LoggerPlotOptions& options() const { return options_; }

    // The number in a value text, as append reads it; throws ValueError.
    static double parseValue(const QString& text);

Q_SIGNALS:
    void plotChanged();

private:
    void appendSample(std::optional<double> value, std::optional<double> t);
    void redraw();

    LoggerPlotOptions options_;
    QVector<double> x_;
    QVector<double> y_;
    std::optional<double> y0_;
};

struct LoggerGraphOptions {
    QString ylabel;
    std::optional<int> row;  // next free row when unset
    int col = 0;
    std::optional<QPointF> legend;  // legend offset; no legend when unset
    std::optional<QString> title;
};

// A plot area with a date axis at the bottom, for values logged over time.
class LoggerGraph : public ViewBox {
    Q_OBJECT
public:
    // With a parent layout the plot is placed there at (row, col); the cell must be free.
    explicit LoggerGraph(QCustomPlot* canvas, QCPLayoutGrid* parentLayout = nullptr,
                         const LoggerGraphOptions& options = {});

    // A new curve on this plot; without a pen or symbol pen in the options it gets the next
    // DEFAULT_COLS colour.
    LoggerPlot* addPlot(LoggerPlotOptions options = {});
    // The n-th value goes to the n-th curve, all at the same time t (default now). Values beyond
    // the number of curves are ignored.
    void append(const QVector<double>& values, std::optional<double> t = std::nullopt);
    // Fields separated by commas; empty fields are skipped. A field that is not a number throws
    // ValueError before any curve changes.
    void append(const QString& values, std::optional<double> t = std::nullopt);
    void append(const QStringList& values, std::optional<double> t = std::nullopt);
    // Clears every curve and switches automatic ranging back on.
    void clear();
    void autoscale(bool x = true, bool y = true);

    const QVector<QPointer<LoggerPlot>>& curves() const { return curves_; }
    DateAxisItem* dateAxis() const { return dateAxis_.data(); }
    MyLegend* legend() const { return legend_; }

private:
    QVector<QPointer<LoggerPlot>> curves_;
    QSharedPointer<DateAxisItem> dateAxis_;
    QPointer<MyLegend> legend_;
};

// Deprecated: logs the warning "deprecated" and returns a LoggerGraph built from the arguments.
LoggerGraph* createLoggingPlot(QCustomPlot* canvas, QCPLayoutGrid* parent,
                               const QString& ylabel = QString(),
                               std::optional<int> row = std::nullopt, int col = 1,
                               std::optional<QPointF> legend = QPointF(10, -10));

struct ScatterOptions {
    QCPScatterStyle::ScatterShape symbol = QCPScatterStyle::ssCross;  // "x"
    double size = 10;
    QPen pen{QColor("#0066ff")};
    QBrush brush;
};

// Scatter points that the operator can remove by clicking them; each hit point is asked about.
class RemovableScatterPlot : public QCPGraph {
    Q_OBJECT
public:
    explicit RemovableScatterPlot(QCPAxisRect* plot, const ScatterOptions& options = {});

    // Indices of the points whose symbol covers the pixel position.
    QVector<int> pointsAt(const QPointF& pixel) const;
    // The click handling: asks for each hit point and removes those answered yes.
    void handleClick(const QPointF& pixel);

Q_SIGNALS:
    void pointRemoved(double x, double y);
    void plotChanged();
};
