#include "kpx_app/kpx_factory_settings_plots.h"

#include <QLabel>
#include <QVBoxLayout>

#include "core/factory/factory_worker.h"
#include "core/laser/kpx_common.h"
#include "gui/controls/logger_plots.h"
#include "gui/controls/view_box.h"

namespace {

QVector<double> indices(int n) {
    QVector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = i;
    return x;
}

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

}  // namespace

// ---- EagleEye plot ----------------------------------------------------------------------------

EagleEyePlot::EagleEyePlot(QWidget* parent) : PlotWidget(parent) {
    setPlottingHint(QCP::phFastPolylines, true);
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

void EagleEyePlot::show(const EagleEyeData& record) {
    const std::pair<QCPGraph*, const QVector<double>*> curves[] = {
        {raw_data, &record.raw_data}, {fitted_data, &record.fitted_data}, {residuals, &record.residuals}};
    for (const auto& [curve, data] : curves) curve->setData(indices(data->size()), *data, true);
    view->updateAutoRange();
    replot(QCustomPlot::rpQueuedReplot);
}

// ---- Wavemeter box ----------------------------------------------------------------------------

QNTLayoutBox::QNTLayoutBox(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    canvas = new PlotWidget(this);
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
    for (int i = 0; i < 4; ++i) {
        QPen pen{QColor(QNT_COLOURS[static_cast<size_t>(i)])};
        pen.setWidth(2);
        ViewBox* view = i < 3 ? qnt_graph_1_3 : qnt_graph_4;
        qnt_plots.append(add_curve(canvas, view, i < 3 ? legend_1_3 : legend_4,
                                   QStringLiteral("Etalon %1").arg(i + 1), pen));
    }
    layout->addWidget(canvas, 2);

    frequency_THz = new QLabel(QStringLiteral("---"), this);
    QFont big = frequency_THz->font();
    big.setPixelSize(72);
    big.setBold(true);
    frequency_THz->setFont(big);
    frequency_THz->setAlignment(Qt::AlignCenter);
    frequency_THz->setTextFormat(Qt::PlainText);  // the wavemeter's own text is shown as sent
    frequency_THz->setContentsMargins(10, 10, 10, 0);
    layout->addWidget(frequency_THz);
}

void QNTLayoutBox::show_frequency(double thz) {
    if (const auto text = wavelength_text(thz)) frequency_THz->setText(*text);
}

void QNTLayoutBox::show_fringes(const Fringes& fringes) {
    if (fringes.size() < qnt_plots.size()) return;
    for (int i = 0; i < qnt_plots.size(); ++i)
        qnt_plots[i]->setData(indices(fringes[i].size()), fringes[i], true);
    qnt_graph_1_3->updateAutoRange();
    qnt_graph_4->updateAutoRange();
    canvas->replot(QCustomPlot::rpQueuedReplot);
}

void QNTLayoutBox::show_error(const QString& text) {
    if (const auto part = quoted_part(text)) frequency_THz->setText(*part);
}
