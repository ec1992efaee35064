#pragma once
// The factory panel's plots: the EagleEye analyser's scan with its fitted model and residuals,
// and the wavemeter box with the four etalons' fringes and the big wavelength label.
#include <QLabel>
#include <QVector>
#include <QWidget>

#include "core/factory/qnt_worker.h"
#include "gui/controls/graphs.h"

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

    // The record's three arrays, each against the sample index; faded while the analyser is
    // lost, since they are then the last ones read.
    void show(const EagleEyeData& record);
    bool stale() const { return stale_; }

private:
    bool stale_ = false;
};

// A one-line label whose font shrinks below its full size when the text would not fit the
// width, so the text is always whole; never below kMinPixels.
class FitLabel : public QLabel {
    Q_OBJECT
public:
    FitLabel(const QString& text, int full_pixels, QWidget* parent = nullptr);
    static constexpr int kMinPixels = 14;

    void setText(const QString& text);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();
    int full_pixels_;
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
    // Shown while the readings are stale: the wavemeter does not answer or its readings fail.
    QLabel* qnt_state;

    bool stale() const { return stale_; }

public Q_SLOTS:
    // The vacuum wavelength; failed readings and frequencies outside 100 to 1200 THz leave
    // the label as it is.
    void show_frequency(double thz);
    // Curve i from profile i; fewer than four profiles are ignored.
    void show_fringes(const Fringes& fringes);
    // The wavemeter's own error text (the quoted part of the description), if any.
    void show_error(const QString& text);
    // Fades the wavelength and the fringes and says why while the readings are stale.
    void show_stale(bool stale);

private:
    FitLabel* label();
    bool stale_ = false;
};

// A curve's colour as drawn: faded when its data are stale.
QPen curve_pen(QPen pen, bool stale);
