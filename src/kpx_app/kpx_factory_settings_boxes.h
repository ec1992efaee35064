#pragma once
// The settings boxes of the factory panel. The three driver boxes send their commands
// themselves, through the driver's shared device; the EagleEye and export boxes only hold
// their controls, which the panel wires to the factory worker and the main window.
#include <QGroupBox>
#include <QString>
#include <array>
#include <functional>
#include <memory>

class DblSpinner;
class IntSpinner;
class JUVDevice;
class LEDIndicator;
class QCheckBox;
class QFormLayout;
class QLabel;
class QPushButton;

// The driver's device as the poller holds it at the moment of the call; null once closed.
using DeviceSource = std::function<std::shared_ptr<JUVDevice>()>;
// Hands one exchange to the driver link's owner (as an operator action), which runs it on its
// own thread; the exchange reports its own failures.
using DriverRunner = std::function<void(std::function<void(JUVDevice&)>)>;

// A titled group box in the panel's 12-pixel font; the driver boxes hold a form layout with
// right-aligned labels.
class FactoryBox : public QGroupBox {
    Q_OBJECT
public:
    FactoryBox(const QString& title, DeviceSource device, QWidget* parent = nullptr);

    // With a runner the box's commands go through the link's owner; without one (a panel
    // without an owner) they are sent here.
    void set_runner(DriverRunner runner) { runner_ = std::move(runner); }

protected:
    // The device, or "Not connected".
    std::shared_ptr<JUVDevice> device() const;
    QFormLayout* form();
    // Sends through the owner when there is one, else here. A failure is logged as `what`;
    // with `shown` it also ends in an error box (at once here; from the owner, once back).
    void send(const QString& what, bool shown, const std::function<void(JUVDevice&)>& exchange);

private:
    DeviceSource device_;
    DriverRunner runner_;
    QFormLayout* form_ = nullptr;
};

class GainSettings : public FactoryBox {
    Q_OBJECT
public:
    // Asks the driver whether the photodiode is inverted; a failure leaves the box unchecked.
    explicit GainSettings(DeviceSource device, QWidget* parent = nullptr);

    DblSpinner* Kp;
    DblSpinner* Ki;
    DblSpinner* step;
    QCheckBox* invert;

private:
    void send_invert(bool checked);
};

class RampSettings : public FactoryBox {
    Q_OBJECT
public:
    explicit RampSettings(DeviceSource device, QWidget* parent = nullptr);

    IntSpinner* ramp_amp;
    DblSpinner* setpoint;
    QLabel* modulation;

private:
    // Failures are logged only; the spinner keeps the value entered.
    void send_ramp(double mA);
    void send_setpoint(double value);
};

class EdgePositionSettings : public FactoryBox {
    Q_OBJECT
public:
    // The order of the driver's "SLAVE,EDGEPOS" fields.
    enum class EdgeField { Lock = 0, Lower = 1, Upper = 2 };

    // Disabled, and silent, when the driver's firmware is older than MIN_FIRMWARE_VERSION
    // (or its version cannot be read).
    explicit EdgePositionSettings(DeviceSource device, QWidget* parent = nullptr);

    DblSpinner* edge_pos_lb;
    DblSpinner* edge_pos_lock;
    DblSpinner* edge_pos_ub;

    bool supported() const { return supported_; }
    // The driver's "SLAVE,EDGEPOS" reply, "lock lower upper", shown as readings. The boxes
    // take the driver's whole range (0 to 1), so a value is shown as the driver holds it.
    void setReading(const QString& reply);
    // "lock lower upper" as three numbers; throws ValueError when it is not.
    static std::array<double, 3> parse_edges(const QString& reply);

private:
    // Sends the changed edge with the two the driver holds; shows them all afterwards.
    void send_edge_position(EdgeField which, double value);
    bool supported_ = false;
};

class EagleEyeSettings : public QGroupBox {
    Q_OBJECT
public:
    explicit EagleEyeSettings(QWidget* parent = nullptr);

    LEDIndicator* ee_status;
    QCheckBox* ee_connected;
    QPushButton* btn_fit_data;
    QPushButton* btn_measure_mode_width;
    QPushButton* btn_measure_multiple_mode;
    QPushButton* btn_abort_measurement;
    // What the measurement is doing ("Searching upper edge: 118.4 mA, step 0.1").
    QLabel* measurement_state;
    // Shown while the analyser does not answer and is being reconnected.
    QLabel* ee_state;

    // The measurement's state line; the Measure buttons wait while one runs (Abort never).
    void show_progress(bool running, const QString& state);
    // Whether the analyser is lost and being reconnected.
    void show_lost(bool lost);
};

class ExportSettings : public QGroupBox {
    Q_OBJECT
public:
    explicit ExportSettings(QWidget* parent = nullptr);

    QPushButton* btn_export_span;
    QPushButton* btn_long_term_logger;  // always disabled
};
