#pragma once
// The factory panel, shown below the main window's graphs in internal mode: the driver's lock
// gains, ramp and edge positions (sent to the driver from here), the EagleEye controls and
// plot (handed to the factory worker's thread), an export box and, when a wavemeter was chosen
// at start-up, the wavemeter box. The main window fills in the readings.
#include <QString>
#include <QVector>
#include <QWidget>
#include <functional>
#include <optional>

#include "kpx_app/kpx_factory_settings_boxes.h"
#include "kpx_app/kpx_factory_settings_plots.h"

class FactoryWorker;
class KPXWorker;
class QHBoxLayout;
struct EagleEyeData;

// What the panel needs of the main window, so that it can be built and tested on its own.
struct FactoryPanelHost {
    QWidget* window = nullptr;          // parent of the panel's error boxes
    std::function<void()> export_span;  // the window's export of the scan plot to CSV
};

// The start currents of a series as the operator typed them: numbers separated by ",", blanks
// around each allowed. Nothing for an empty text or any part that is not a finite number.
std::optional<QVector<double>> parse_start_currents(const QString& text);

class KPXFactorySettings : public QWidget {
    Q_OBJECT
public:
    // The driver's device is the poller's; the factory worker may live on another thread (its
    // calls are queued to it); `got_qnt` adds the wavemeter box.
    KPXFactorySettings(KPXWorker* poller, FactoryWorker* factory, FactoryPanelHost host,
                       bool got_qnt, QWidget* parent = nullptr);

    GainSettings* gain_settings;
    RampSettings* ramp_settings;
    EdgePositionSettings* edge_position_settings;
    EagleEyeSettings* eagle_eye_settings;
    ExportSettings* export_settings;
    EagleEyePlot* eagle_eye_plot;
    QNTLayoutBox* qnt_box = nullptr;  // only with a wavemeter

    QHBoxLayout* members() const { return members_; }

    // The "Ramp" value, which the window uses as the default ramp amplitude.
    double default_ramp_amplitude() const;

    // Asks for a text (title, prompt); nothing when cancelled. Tests replace it.
    std::function<std::optional<QString>(QWidget* parent, const QString& title,
                                         const QString& prompt)>
        prompt_text;

public Q_SLOTS:
    // The record's curves into the plot, its verdict into the indicator, its connection state
    // into the "EagleEye" box.
    void show_eagle_eye_data(const EagleEyeData& record);
    // The factory worker's measurement state: the state line and which buttons can start one.
    void show_mode_progress(bool running, const QString& state);
    // "Measure multiple mode": asks for the start currents and starts the series.
    void start_series();
    // "Abort EE measurement": stop measuring, drop any series, state none.
    void abort_measurement();

private:
    void wire_eagle_eye();
    // Runs `call` on the factory worker's thread (queued), or not at all without a worker.
    void to_factory(std::function<void(FactoryWorker*)> call);

    KPXWorker* poller_;
    FactoryWorker* factory_;
    FactoryPanelHost host_;
    QHBoxLayout* members_;
};
