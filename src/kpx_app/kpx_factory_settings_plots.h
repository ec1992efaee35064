#pragma once
// The factory panel's plots: the EagleEye analyser's scan with its fitted model and residuals,
// and the wavemeter box with the four etalons' fringes and the big wavelength label.
#include <QVector>
#include <QWidget>

#include "core/factory/qnt_worker.h"
#include "gui/controls/graphs.h"

class QLabel;
class ViewBox;
struct EagleEyeData;

class EagleEyePlot : public PlotWidget {
    Q_OBJECT
public:
    explicit EagleEyePlot(QWidget* parent = nullptr);

    ViewBox* view;
    QCPGraph* raw_data;
    QCPGraph* fitted_data;
    QCPGraph* residuals;

    // The record's three arrays, each against the sample index.
    void show(const EagleEyeData& record);
};

class QNTLayoutBox : public QWidget {
    Q_OBJECT
public:
    explicit QNTLayoutBox(QWidget* parent = nullptr);

    PlotWidget* canvas;
    ViewBox* qnt_graph_1_3;  // etalons 1 to 3
    ViewBox* qnt_graph_4;    // etalon 4
    QVector<QCPGraph*> qnt_plots;  // etalons 1 to 4
    QLabel* frequency_THz;

public Q_SLOTS:
    // The vacuum wavelength; failed readings and frequencies outside 100 to 1200 THz leave
    // the label as it is.
    void show_frequency(double thz);
    // Curve i from profile i; fewer than four profiles are ignored.
    void show_fringes(const Fringes& fringes);
    // The wavemeter's own error text (the quoted part of the description), if any.
    void show_error(const QString& text);
};
