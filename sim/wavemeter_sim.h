#pragma once
// The simulated Fizeau wavemeter (device type QNT): it reports the optical frequency, the
// camera's exposure and, for each of its four etalons, one line of 8-bit camera samples
// holding the interference fringes. The fringe phases follow the frequency, the fringe
// contrast and the exposure follow the light that reaches the camera.
#include <string>

#include "sim/command_table.h"
#include "sim/instrument.h"
#include "sim/response.h"
#include "sim/sim_clock.h"

namespace sim {

struct WavemeterIdentity {
    std::string type = "QNT";
    std::string board = "QNTW-FZ4-R2";
    std::string firmware = "2.1.0";
    std::string name = "Sim Wavemeter";
    std::string serial = "QNT00017";
};

class SimWavemeter : public Instrument {
public:
    static constexpr int kEtalons = 4;
    static constexpr int kDefaultImagePoints = 512;
    // The exposure the camera's automatic control settles at with full light, and its ceiling:
    // a reading at the ceiling means too little light ("CAM,EXP" of 500 or more).
    static constexpr int kNominalExposure = 150;
    static constexpr int kMaxExposure = 500;
    static constexpr double kDefaultFrequencyThz = 384.230484;

    SimWavemeter();

    // Test controls; all thread-safe.
    void set_frequency(double thz);
    // Peak-to-peak wander of the reading around the set frequency (THz), over a period of a
    // minute of simulated time; 0 keeps the reading exact.
    void set_wander(double thz);
    // Light on the camera, 0 (dark) to 1 (full); below about 0.3 the exposure hits its ceiling.
    void set_light(double level);
    // false: the unit cannot evaluate its fringes and answers NaN for the frequency.
    void set_valid(bool valid);
    // Samples per camera line sent by "MEAS,IMG" (0 sends an empty block).
    void set_image_points(int n);
    void set_time_scale(double s);  // simulated seconds per wall second; 0 freezes the clock
    void set_name(const std::string& name);

    double frequency() const;
    int exposure() const;
    // The camera line of etalon 0..3 as "MEAS,IMG" sends it.
    std::string image(int etalon) const;

protected:
    Response respond(const std::string& command) override;

private:
    void build_commands();
    // The helpers below expect mutex_ held.
    double frequency_locked() const;
    int exposure_locked() const;
    std::string image_locked(int etalon) const;
    std::string info_text() const;

    SimClock clock_;
    WavemeterIdentity identity_;
    CommandTable commands_;
    double frequency_thz_ = kDefaultFrequencyThz;
    double wander_thz_ = 0.000004;
    double light_ = 1.0;
    bool valid_ = true;
    int image_points_ = kDefaultImagePoints;
};

}  // namespace sim
