/*
 * Draws the analyser's scan and the etalon fringes, and shows the wavelength in a label that fits
 * its font to the width. Whole arrays arrive at a time, are plotted against their sample index,
 * and the ranges are updated before a queued replot. Staleness is shown by the alpha of the curve
 * pens: the analyser plot sets it with every record, while the wavemeter box sets it in show_stale
 * and keeps it across new fringes.
 */
#include "kpx_app/kpx_factory_settings_plots.h"

#include <QLabel>
#include <QVBoxLayout>

#include "core/factory/factory_worker.h"
#include "core/laser/kpx_common.h"
#include "gui/controls/logger_plots.h"
#include "gui/controls/view_box.h"

namespace {

// Keys 0 to n - 1, so 3 gives 0, 1, 2 and 0 gives an empty curve. They ascend, which the callers
// rely on when they pass `true` to setData to skip sorting.
QVector<double> indices(int n) {
    QVector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = i;
    return x;
}

// The axes are passed explicitly because the callers have cleared the canvas's default plot area.
// The curve leaves QCustomPlot's own legend, as the plot area has a separate one.
QCPGraph* add_curve(QCustomPlot* canvas, ViewBox* view, MyLegend* legend, const QString& name,
                    const QPen& pen) {
    QCPGraph* curve = canvas->addGraph(view->axis(QCPAxis::atBottom), view->axis(QCPAxis::atLeft));
    curve->removeFromLegend();
    curve->setPen(pen);
    legend->addCurve(curve, name);
    return curve;
}

// A plot area of its own in the canvas's grid, with the program's axis look.
ViewBox* add_view(PlotWidget* canvas, int row) {
    auto* view = new ViewBox(canvas);
    canvas->plotLayout()->addElement(row, 0, view);
    return view;
}

// What a faded curve or label keeps of its colour.
constexpr int kStaleAlpha = 70;
// The wavelength's full size, and the least room a plot gets.
constexpr int kWavelengthPixels = 72;
constexpr int kPlotMinWidth = 300;
constexpr int kPlotMinHeight = 120;

}  // namespace

// The alpha is set outright, not scaled, so a curve's current pen can be passed in repeatedly
// without fading further, and 255 restores it. Width and style are kept, but a pen that began
// translucent would come back opaque.
QPen curve_pen(QPen pen, bool stale) {
    QColor colour = pen.color();
    colour.setAlpha(stale ? kStaleAlpha : 255);
    pen.setColor(colour);
    return pen;
}

// ---- EagleEye plot ----------------------------------------------------------------------------

EagleEyePlot::EagleEyePlot(QWidget* parent) : PlotWidget(parent) {
    setMinimumSize(kPlotMinWidth, kPlotMinHeight);
    setPlottingHint(QCP::phFastPolylines, true);
    // Removes the default plot area, which would otherwise occupy the grid cell that add_view
    // fills next.
    plotLayout()->clear();
    view = add_view(this, 0);
    for (QCPAxis* axis : view->axes()) {
        applyAxisLook(axis);
        axis->setTickLabelFont(font_1());
    }
    QCPAxis* left = view->axis(QCPAxis::atLeft);
    QFont label_font = left->labelFont();
    label_font.setPixelSize(12);  // labelStyle_1
    left->setLabelFont(label_font);
    left->setLabel(QStringLiteral("EagleEye"));

    auto* legend = new MyLegend(view);
    raw_data = add_curve(this, view, legend, QStringLiteral("raw"), QPen(QColor("#f00")));
    fitted_data = add_curve(this, view, legend, QStringLiteral("fitted"), QPen(QColor("#00f")));
    residuals = add_curve(this, view, legend, QStringLiteral("residuals"), QPen(QColor("#f0f")));
}

// This overload hides QWidget::show, so code holding an EagleEyePlot pointer must use setVisible
// to show the widget itself.
void EagleEyePlot::show(const EagleEyeData& record) {
    const std::pair<QCPGraph*, const QVector<double>*> curves[] = {
        {raw_data, &record.raw_data}, {fitted_data, &record.fitted_data}, {residuals, &record.residuals}};
    stale_ = record.ee_lost;
    for (const auto& [curve, data] : curves) {
        curve->setData(indices(data->size()), *data, true);
        curve->setPen(curve_pen(curve->pen(), stale_));
    }
    // Done once after the three curves are set, so the range is not computed from a mix of new and
    // old data.
    view->updateAutoRange();
    replot(QCustomPlot::rpQueuedReplot);
}

// ---- Wavemeter box ----------------------------------------------------------------------------

QNTLayoutBox::QNTLayoutBox(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    canvas = new PlotWidget(this);
    canvas->setMinimumSize(kPlotMinWidth, kPlotMinHeight);
    canvas->setPlottingHint(QCP::phFastPolylines, true);
    canvas->plotLayout()->clear();
    qnt_graph_1_3 = add_view(canvas, 0);
    qnt_graph_4 = add_view(canvas, 1);
    for (ViewBox* view : {qnt_graph_1_3, qnt_graph_4}) {
        // Grid and inward ticks, no tick numbers.
        myAxisItems(view, false);
        for (QCPAxis* axis : view->axes()) applyAxisLook(axis);
    }
    auto* legend_1_3 = new MyLegend(qnt_graph_1_3);
    auto* legend_4 = new MyLegend(qnt_graph_4);
    // Indices 0 to 2 go to the upper plot and 3 to the lower. The position in qnt_plots must match
    // the position of the profile in show_fringes.
    for (int i = 0; i < 4; ++i) {
        QPen pen{QColor(QNT_COLOURS[static_cast<size_t>(i)])};
        pen.setWidth(2);
        ViewBox* view = i < 3 ? qnt_graph_1_3 : qnt_graph_4;
        qnt_plots.append(add_curve(canvas, view, i < 3 ? legend_1_3 : legend_4,
                                   QStringLiteral("Etalon %1").arg(i + 1), pen));
    }
    layout->addWidget(canvas, 2);

    frequency_THz = new FitLabel(QStringLiteral("---"), kWavelengthPixels, this);
    frequency_THz->setAlignment(Qt::AlignCenter);
    frequency_THz->setTextFormat(Qt::PlainText);  // the wavemeter's own text is shown as sent
    frequency_THz->setContentsMargins(10, 10, 10, 0);
    layout->addWidget(frequency_THz);

    qnt_state = new QLabel(QStringLiteral("Wavemeter not answering: readings are stale, reconnecting"), this);
    qnt_state->setAlignment(Qt::AlignCenter);
    qnt_state->setWordWrap(true);
    qnt_state->setStyleSheet(QStringLiteral("color: #ff1000"));
    qnt_state->setVisible(false);
    layout->addWidget(qnt_state);
}

void QNTLayoutBox::show_stale(bool stale) {
    // Repeated reports of the same state cost no restyling or redraw.
    if (stale == stale_) return;
    stale_ = stale;
    qnt_state->setVisible(stale);
    frequency_THz->setStyleSheet(stale ? QStringLiteral("color: gray") : QString());
    for (QCPGraph* curve : qnt_plots) curve->setPen(curve_pen(curve->pen(), stale));
    canvas->replot(QCustomPlot::rpQueuedReplot);
}

void QNTLayoutBox::show_frequency(double thz) {
    if (const auto text = wavelength_text(thz)) label()->setText(*text);
}

void QNTLayoutBox::show_fringes(const Fringes& fringes) {
    // Tested before any curve changes, so a short record leaves the four old curves intact.
    // Profiles beyond the number of curves are ignored.
    if (fringes.size() < qnt_plots.size()) return;
    for (int i = 0; i < qnt_plots.size(); ++i)
        qnt_plots[i]->setData(indices(fringes[i].size()), fringes[i], true);
    qnt_graph_1_3->updateAutoRange();
    qnt_graph_4->updateAutoRange();
    canvas->replot(QCustomPlot::rpQueuedReplot);
}

void QNTLayoutBox::show_error(const QString& text) {
    if (const auto part = quoted_part(text)) label()->setText(*part);
}

// The cast is valid because the constructor puts a FitLabel there. Text must be set through this:
// QLabel::setText is not virtual, so a call on frequency_THz itself would change the text without
// refitting the font.
FitLabel* QNTLayoutBox::label() { return static_cast<FitLabel*>(frequency_THz); }

// ---- Fitting label ----------------------------------------------------------------------------

FitLabel::FitLabel(const QString& text, int full_pixels, QWidget* parent)
    : QLabel(text, parent), full_pixels_(full_pixels) {
    QFont big = font();
    big.setPixelSize(full_pixels);
    big.setBold(true);
    setFont(big);
}

void FitLabel::setText(const QString& text) {
    QLabel::setText(text);
    fit();
}

// The width is measured at the smallest font, so a layout may squeeze the label and let fit()
// shrink the text. With the current font the label would insist on its present width. The height
// does follow the current font.
QSize FitLabel::minimumSizeHint() const {
    QFont small = font();
    small.setPixelSize(kMinPixels);
    const QFontMetrics metrics(small);
    const QMargins m = contentsMargins();
    return {metrics.horizontalAdvance(text()) + m.left() + m.right(),
            QFontMetrics(font()).height() + m.top() + m.bottom()};
}

// Measured at full size even while the font is reduced; otherwise a shrunken label would ask only
// for its shrunken width and might never get the room to grow back.
QSize FitLabel::sizeHint() const {
    QFont full = font();
    full.setPixelSize(full_pixels_);
    const QMargins m = contentsMargins();
    return {QFontMetrics(full).horizontalAdvance(text()) + m.left() + m.right(),
            QFontMetrics(full).height() + m.top() + m.bottom()};
}

void FitLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

// Starts from the full size each time, so the text grows again when the room widens or the text
// gets shorter. It steps down a pixel at a time until the text fits or kMinPixels is reached; at
// that floor the text may still be wider than the label.
void FitLabel::fit() {
    const int room = contentsRect().width();
    QFont f = font();
    int pixels = full_pixels_;
    f.setPixelSize(pixels);
    while (pixels > kMinPixels && QFontMetrics(f).horizontalAdvance(text()) > room) {
        --pixels;
        f.setPixelSize(pixels);
    }
    // Changing the font makes the layout ask for the size again, which can bring another resize
    // and another fit. Skipping an unchanged size lets that cycle settle.
    if (f.pixelSize() != font().pixelSize()) setFont(f);
}
