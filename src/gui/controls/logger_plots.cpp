/*
 * Draws live measurements as curves that grow sample by sample, with the titles, legends and
 * removable points around them. LoggerGraph is the plot area: it hands one value to each of its
 * curves in the order they were added, all with the same time. Each LoggerPlot keeps its samples
 * in x_ and y_, trims them on append, and redraw() derives what the toolkit shows from them, so
 * the stored values keep their non-finite entries. Text input goes through parseValue(), which
 * throws on anything that is not a number. Redraws are queued, so many appends in a row cost few
 * replots.
 */
#include "gui/controls/logger_plots.h"

#include <QDateTime>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/link/errors.h"
#include "gui/toolkit/juvui_msgbox.h"
#include "juvlog/log.h"

namespace {

const auto& logger() {
    static const auto l = juvlog::get("juvui.controls.graphs");
    return l;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void queueReplot(QCPLayerable* item) {
    // Does nothing for a null item or one that is not in a plot yet.
    if (item && item->parentPlot()) item->parentPlot()->replot(QCustomPlot::rpQueuedReplot);
}

// The form in which a float reads in the removal question: shortest round-trip digits, always
// with a decimal point or an exponent.
QString floatText(double x) {
    if (!std::isfinite(x)) return QString::number(x);
    const double a = std::abs(x);
    // Very small and very large values take the exponent form: 0.00005 reads 5e-05, while 0.5
    // stays 0.5 and 3 becomes 3.0.
    if (a != 0 && (a < 1e-4 || a >= 1e16))
        return QString::number(x, 'g', QLocale::FloatingPointShortest);
    QString text = QString::number(x, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    return text;
}

}  // namespace

const QStringList DEFAULT_COLS{"#0066ff", "#33cc33", "#ff9933", "#ff0000", "#ff00ff"};

// Shows the data with each run of non-finite values reduced to one gap. For x = 0..5 and y = NaN,
// 1, NaN, inf, 2, NaN the leading NaN is dropped, the middle pair becomes one NaN at x = 2 and the
// last is cut off, leaving 1, NaN, 2 at x = 1, 2, 4. The longer of x and y is cut to the shorter.
void setFiniteData(QCPGraph* curve, const QVector<double>& x, const QVector<double>& y) {
    const int n = std::min(x.size(), y.size());
    QVector<double> keys, values;
    bool anyFinite = false;
    for (int i = 0; i < n; ++i) {
        if (std::isfinite(y[i])) {
            keys.append(x[i]);
            values.append(y[i]);
            anyFinite = true;
        } else if (!values.isEmpty() && std::isfinite(values.last())) {
            // One NaN marks the gap; the toolkit breaks its line there.
            keys.append(x[i]);
            values.append(kNaN);
        }
    }
    if (!anyFinite) {
        // Without a finite value the curve is emptied, so old data does not stay on screen.
        curve->data()->clear();
    } else {
        // Runs were already reduced to one NaN, so removing a single entry is enough.
        if (!std::isfinite(values.last())) {
            keys.removeLast();
            values.removeLast();
        }
        curve->setData(keys, values);
    }
    queueReplot(curve);
}

// ---------------------------------------------------------------------------------------------
// MyLabelItem and the plot title

MyLabelItem::MyLabelItem(QCustomPlot* plot, const QString& text) : QCPTextElement(plot, text) {
    setPadding(0, 0, 0, 0);
}

void MyLabelItem::setPadding(int left, int top, int right, int bottom) {
    // The toolkit grows the text's rectangle by the margins when it lays the label out.
    setMargins(QMargins(left, top, right, bottom));
    if (parentPlot()) parentPlot()->replot(QCustomPlot::rpQueuedReplot);
}

QSize MyLabelItem::minimumOuterSizeHint() const {
    // A hidden label takes no height, so the plot below moves up into its row.
    if (!visible()) return QSize(0, 0);
    return QCPTextElement::minimumOuterSizeHint();
}

QSize MyLabelItem::maximumOuterSizeHint() const {
    // Capping the height at zero stops the layout from stretching the empty row; the width stays
    // free so that the column is not narrowed.
    if (!visible()) return QSize(QWIDGETSIZE_MAX, 0);
    return QCPTextElement::maximumOuterSizeHint();
}

// Puts a new title directly above the plot. Without a text the old title's wording is kept but
// takes the new font and colour; an empty text leaves a hidden label that a later call finds and
// replaces.
MyLabelItem* replacePlotTitle(QCPAxisRect* plot, const std::optional<QString>& text,
                              const LabelOptions& options) {
    auto* grid = qobject_cast<QCPLayoutGrid*>(plot->layout());
    if (!grid) throw std::invalid_argument("the plot is not in a layout grid");
    int row = -1, col = -1;
    for (int i = 0; i < grid->elementCount(); ++i) {
        if (grid->elementAt(i) == plot) {
            grid->indexToRowCol(i, row, col);
            break;
        }
    }
    QString oldText;
    QCPTextElement* old =
        row > 0 ? qobject_cast<QCPTextElement*>(grid->element(row - 1, col)) : nullptr;
    // With a text element above the plot, its cell is reused. Otherwise a row is inserted at the
    // plot's own index: a plot in row 0 moves to row 1 and the title takes row 0. Something else
    // above the plot stays where it is.
    int titleRow = row - 1;
    if (old) {
        oldText = old->text();
        // This deletes the old label, so its text is read first, and it frees the cell for the new
        // one.
        grid->remove(old);
    } else {
        grid->insertRow(row);
        titleRow = row;
    }
    auto* label = new MyLabelItem(plot->parentPlot());
    QFont font = label->font();
    if (options.size) font.setPointSize(*options.size);
    font.setBold(options.bold);
    label->setFont(font);
    if (options.color) label->setTextColor(*options.color);
    label->setPadding(0, 5, 0, 15);
    grid->addElement(titleRow, col, label);
    const QString shown = text ? *text : oldText;
    label->setText(shown);
    label->setVisible(!shown.isEmpty());
    plot->parentPlot()->replot(QCustomPlot::rpQueuedReplot);
    return label;
}

// ---------------------------------------------------------------------------------------------
// MyLegend

MyLegend::MyLegend(QCPAxisRect* plot, const MyLegendOptions& options)
    : options_(options), offset_(options.offset) {
    spacer_ = options.spacer ? *options.spacer
                             : QString::fromLatin1(QCUSTOMPLOT_VERSION_STR).startsWith("0.10");
    // A rect keeps one such legend: an earlier one is deleted before this one joins.
    if (MyLegend* old = of(plot)) plot->insetLayout()->remove(old);
    // The signs of the offset choose the corner: (-10, 5) anchors top right, and update() then
    // moves the legend 10 px left and 5 px down.
    Qt::Alignment align = (offset_.x() >= 0 ? Qt::AlignLeft : Qt::AlignRight) |
                          (offset_.y() >= 0 ? Qt::AlignTop : Qt::AlignBottom);
    plot->insetLayout()->addElement(this, align);
    // A layer is found by name through the plot, which the legend knows only after it has joined
    // the rect's layout.
    setLayer(QStringLiteral("legend"));
    setBorderPen(options.pen);
    setBrush(options.brush);
    setTextColor(options.textColor);
    if (options.size) {
        QFont f = font();
        f.setPointSize(*options.size);
        setFont(f);
    }
    // With the spacer, an empty column's worth of room separates sample and text.
    setIconTextPadding(spacer_ ? 17 : 7);
    setVisible(true);
}

MyLegend* MyLegend::of(QCPAxisRect* plot) {
    QCPLayoutInset* inset = plot->insetLayout();
    for (int i = 0; i < inset->elementCount(); ++i) {
        if (auto* legend = qobject_cast<MyLegend*>(inset->elementAt(i))) return legend;
    }
    return nullptr;
}

void MyLegend::addCurve(QCPAbstractPlottable* curve, const QString& name) {
    // An empty name keeps the one the curve already has.
    if (!name.isEmpty()) curve->setName(name);
    auto* item = new QCPPlottableLegendItem(this, curve);
    item->setTextColor(options_.textColor);
    item->setFont(font());
    addItem(item);
    queueReplot(this);
}

// The shift comes before the base class lays out the rows, so they follow the legend. The inset
// layout sets the rectangle afresh in each pass, so the offset does not add up.
void MyLegend::update(UpdatePhase phase) {
    if (phase == upLayout) {
        // The inset layout has put the legend into its corner; move it in by the offset.
        QRect r = outerRect();
        r.translate(int(offset_.x()), int(offset_.y()));
        setOuterRect(r);
    }
    QCPLegend::update(phase);
}

// ---------------------------------------------------------------------------------------------
// LoggerPlot

double nowSeconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

LoggerPlot::LoggerPlot(QCPAxisRect* plot, const LoggerPlotOptions& options)
    : QCPGraph(plot->axis(QCPAxis::atBottom), plot->axis(QCPAxis::atLeft)), options_(options) {
    if (options.pen) setPen(*options.pen);
    if (options.symbol) {
        QCPScatterStyle style(*options.symbol, options.symbolSize);
        if (options.symbolPen) style.setPen(*options.symbolPen);
        setScatterStyle(style);
    }
    if (!options.name.isEmpty()) setName(options.name);
    // The canvas may have put the new curve into its main legend; rows are added by the plot's
    // own legend, for named curves only.
    removeFromLegend();
}

// Reads the first word of the text as a number, so "12.5 V" gives 12.5. Empty text or a word that
// is no number throws, with the whole original text in the message.
double LoggerPlot::parseValue(const QString& text) {
    QString t = text;
    if (t.contains(QLatin1Char(' '))) t = t.trimmed().section(QLatin1Char(' '), 0, 0);
    bool ok = false;
    const double value = t.trimmed().toDouble(&ok);
    if (!ok) {
        throw ValueError(QStringLiteral("could not convert string to float: '%1'").arg(text));
    }
    return value;
}

void LoggerPlot::append(double value, std::optional<double> t) {
    appendSample(value, t);
}

void LoggerPlot::append(const QString& value, std::optional<double> t) {
    appendSample(parseValue(value), t);
}

// Adds no point, but still lets samples older than the backlog drop out as time passes.
void LoggerPlot::append(std::nullopt_t, std::optional<double> t) {
    appendSample(std::nullopt, t);
}

void LoggerPlot::appendSample(std::optional<double> value, std::optional<double> t) {
    if (value && options_.diff) {
        // In diff mode the first value becomes the zero line: 20 and then 21.5 are stored as 0 and
        // 1.5. clear() forgets it, so the next value sets a new one.
        if (!y0_) y0_ = *value;
        *value -= *y0_;
    }
    const double when = t ? *t : nowSeconds();
    if (x_.isEmpty()) {
        // Nothing to age out; without a value an empty curve stays empty.
        if (!value) return;
        x_ = {when};
        y_ = {*value};
    } else {
        if (options_.backlog) {
            // Age is measured from the new sample's time, not from the clock. With a backlog of 60
            // and a sample at 100, points later than 40 stay and one at exactly 40 goes.
            const double limit = when - *options_.backlog;
            QVector<double> keptX, keptY;
            for (int i = 0; i < x_.size(); ++i) {
                if (x_[i] > limit) {
                    keptX.append(x_[i]);
                    keptY.append(y_[i]);
                }
            }
            x_.swap(keptX);
            y_.swap(keptY);
        }
        if (value) {
            if (options_.count && x_.size() > *options_.count) {
                const int drop = x_.size() - std::max(0, *options_.count);
                x_.remove(0, drop);
                y_.remove(0, drop);
            }
            x_.append(when);
            y_.append(*value);
        }
    }
    redraw();
}

void LoggerPlot::clear() {
    x_.clear();
    y_.clear();
    if (options_.diff) y0_.reset();
    redraw();
}

// Rebuilds the displayed data from x_ and y_, so it must follow every change to them. Non-finite
// values either break the line or are left out, in which case the line joins the neighbours across
// them.
void LoggerPlot::redraw() {
    if (options_.breakAtNonFinite) {
        // Works on a copy, so y_ keeps its infinities.
        QVector<double> y = y_;
        // The toolkit breaks lines at NaN only; infinities break them as well.
        for (double& v : y) {
            if (!std::isfinite(v)) v = kNaN;
        }
        setData(x_, y);
    } else {
        QVector<double> x, y;
        for (int i = 0; i < x_.size(); ++i) {
            if (std::isfinite(y_[i])) {
                x.append(x_[i]);
                y.append(y_[i]);
            }
        }
        setData(x, y);
    }
    Q_EMIT plotChanged();
    queueReplot(this);
}

// ---------------------------------------------------------------------------------------------
// LoggerGraph

LoggerGraph::LoggerGraph(QCustomPlot* canvas, QCPLayoutGrid* parentLayout,
                         const LoggerGraphOptions& options)
    : ViewBox(canvas, true) {
    for (QCPAxis* axis : axes()) applyAxisLook(axis);
    dateAxis_ = DateAxisItem::install(axis(QCPAxis::atBottom));
    if (!options.ylabel.isEmpty()) axis(QCPAxis::atLeft)->setLabel(options.ylabel);
    if (parentLayout) {
        // Without a row the plot goes below everything already in the layout.
        const int row = options.row ? *options.row : parentLayout->rowCount();
        // addElement() refuses an occupied cell and reports it by its result.
        if (!parentLayout->addElement(row, options.col, this)) {
            throw std::invalid_argument("the layout cell of the plot is taken");
        }
    }
    if (options.legend) {
        MyLegendOptions legendOptions;
        legendOptions.offset = *options.legend;
        legendOptions.spacer = false;
        legend_ = new MyLegend(this, legendOptions);
    }
    // Needs the plot to be in its cell already, because the title's place is found from it.
    if (options.title && parentLayout) replacePlotTitle(this, *options.title);
}

LoggerPlot* LoggerGraph::addPlot(LoggerPlotOptions options) {
    if (!options.pen && !options.symbolPen) {
        // The colour follows from how many curves the area has, and wraps around: the sixth sees 5
        // of them, 5 % 5 = 0, and gets the first colour again. A pen given by the caller turns
        // this off.
        const QColor color(DEFAULT_COLS.at(graphs().size() % DEFAULT_COLS.size()));
        if (options.symbol) {
            options.symbolPen = QPen(color);
        } else {
            options.pen = QPen(color);
        }
    }
    auto* curve = new LoggerPlot(this, options);
    curves_.append(curve);
    if (legend_ && !options.name.isEmpty()) legend_->addCurve(curve);
    return curve;
}

void LoggerGraph::append(const QVector<double>& values, std::optional<double> t) {
    // The clock is read once, so all curves get the same time for one row of values.
    const double when = t ? *t : nowSeconds();
    // Surplus values are ignored, and curves beyond the last value get nothing.
    const int n = std::min(values.size(), curves_.size());
    for (int i = 0; i < n; ++i) {
        if (curves_[i]) curves_[i]->append(values[i], when);
    }
}

void LoggerGraph::append(const QString& values, std::optional<double> t) {
    // Empty fields are kept by the split, so positions still match the curves: "1.5,,3" feeds the
    // first and third curve and leaves the second untouched.
    append(values.split(QLatin1Char(',')), t);
}

void LoggerGraph::append(const QStringList& values, std::optional<double> t) {
    // Read every field first, so that a bad one leaves all curves as they were.
    const int n = std::min(values.size(), curves_.size());
    QVector<std::optional<double>> parsed(n);
    for (int i = 0; i < n; ++i) {
        if (values[i].trimmed().isEmpty()) continue;  // a missing value
        parsed[i] = LoggerPlot::parseValue(values[i]);
    }
    const double when = t ? *t : nowSeconds();
    for (int i = 0; i < n; ++i) {
        if (parsed[i] && curves_[i]) curves_[i]->append(*parsed[i], when);
    }
}

void LoggerGraph::clear() {
    for (const auto& curve : curves_) {
        if (curve) curve->clear();
    }
    // Clearing also turns automatic ranging back on for both axes.
    enableAutoRange(true, true);
}

void LoggerGraph::autoscale(bool x, bool y) {
    enableAutoRange(x, y);
}

LoggerGraph* createLoggingPlot(QCustomPlot* canvas, QCPLayoutGrid* parent, const QString& ylabel,
                               std::optional<int> row, int col, std::optional<QPointF> legend) {
    juvlog::warning(logger(), QStringLiteral("deprecated"));
    LoggerGraphOptions options;
    options.ylabel = ylabel;
    options.row = row;
    options.col = col;
    options.legend = legend;
    return new LoggerGraph(canvas, parent, options);
}

// ---------------------------------------------------------------------------------------------
// RemovableScatterPlot

RemovableScatterPlot::RemovableScatterPlot(QCPAxisRect* plot, const ScatterOptions& options)
    : QCPGraph(plot->axis(QCPAxis::atBottom), plot->axis(QCPAxis::atLeft)) {
    setLineStyle(QCPGraph::lsNone);
    QCPScatterStyle style(options.symbol, options.size);
    style.setPen(options.pen);
    style.setBrush(options.brush);
    setScatterStyle(style);
    // The canvas reports clicks on all its plottables through this one signal, hence the check for
    // this curve.
    connect(parentPlot(), &QCustomPlot::plottableClick, this,
            [this](QCPAbstractPlottable* plottable, int, QMouseEvent* event) {
                if (plottable == this) handleClick(event->localPos());
            });
}

// Finds the points whose symbol box covers the pixel, measured as a square: at size 10 a point 5
// px away horizontally and 3 px vertically is hit, one 6 px away is not. The indices follow the
// container's order by key.
QVector<int> RemovableScatterPlot::pointsAt(const QPointF& pixel) const {
    QVector<int> hits;
    const double half = scatterStyle().size() / 2.0;
    int index = 0;
    for (auto it = data()->constBegin(); it != data()->constEnd(); ++it, ++index) {
        const QPointF p = coordsToPixels(it->key, it->value);
        if (std::abs(p.x() - pixel.x()) <= half && std::abs(p.y() - pixel.y()) <= half) {
            hits.append(index);
        }
    }
    return hits;
}

// Asks about each point under the click in turn, so overlapping points can be removed one by one;
// answering no keeps that point and goes on to the next.
void RemovableScatterPlot::handleClick(const QPointF& pixel) {
    const QVector<int> hits = pointsAt(pixel);
    if (hits.isEmpty()) return;
    // The hit points' positions first: removing one shifts the indices of the others.
    QVector<QCPGraphData> points;
    for (int index : hits) points.append(*data()->at(index));
    bool removed = false;
    for (const QCPGraphData& point : points) {
        const bool yes =
            msgbox_yesno(parentPlot(), QStringLiteral("Remove datapoint"),
                         QStringLiteral("Remove value at %1?").arg(floatText(point.key)));
        if (!yes) continue;
        QVector<QCPGraphData> kept;
        bool taken = false;
        for (auto it = data()->constBegin(); it != data()->constEnd(); ++it) {
            // Points are matched by value, and taken limits this to one match. Of two identical
            // points, each yes removes just one.
            if (!taken && it->key == point.key && it->value == point.value) {
                taken = true;
                continue;
            }
            kept.append(*it);
        }
        // The true says the points are already sorted, which holds because they were copied in
        // container order.
        data()->set(kept, true);
        removed = true;
        Q_EMIT pointRemoved(point.key, point.value);
    }
    if (removed) {
        // Sent once after all questions, while pointRemoved goes out for each point.
        Q_EMIT plotChanged();
        queueReplot(this);
    }
}
