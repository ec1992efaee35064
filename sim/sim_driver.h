#pragma once
// The simulated injection locking laser driver (device type KPX): its command vocabulary on
// top of the driver model, plus the controls that tests use to steer it.
#include <memory>
#include <string>
#include <vector>

#include "sim/command_table.h"
#include "sim/driver_model.h"
#include "sim/flash_unit.h"
#include "sim/fault.h"
#include "sim/instrument.h"
#include "sim/response.h"
#include "sim/sim_clock.h"

namespace sim {

struct DriverIdentity {
    std::string type = "KPX";
    std::string board = "KPXD-ILD-R3";
    std::string firmware = "1.4.3";  // the "UC" component
    std::string display = "1.0.0";   // the "DISP" component
    std::string name = "Sim Driver";
    std::string serial = "KPX00042";
};

class SimDriver : public Instrument {
public:
    using Response = sim::Response;

    static constexpr int kDefaultScanPoints = 1000;
    static constexpr const char* kEdgePosMinFirmware = "1.4.3";

    SimDriver();

    // Test controls; all thread-safe.
    void set_firmware_version(const std::string& v);  // "UC" version; no blanks
    void set_info(const std::string& type, const std::string& board, const std::string& name,
                  const std::string& serial);
    // Pins the lock code (no progression) until the next SLAVE,LOCK / SLAVE,UNLOCK; -1 unpins.
    void set_lock_code(int code);
    void set_scan_points(int n);    // floats per scan; 0 gives an empty block
    void set_time_scale(double s);  // simulated seconds per wall second; 0 freezes the clock
    void advance_time(double seconds);
    void push_event(int code, const std::string& text);
    // The lock is lost (an event with code 3); with relock the firmware locks again, logging
    // "Lock lost, starting relock" and going 2 -> 0xA once more.
    void drop_lock(bool relock = true);
    int lock_code() const;
    // What an optical instrument watching the laser sees; thread-safe.
    struct LaserState {
        bool current_on = false;
        double current_ma = 0;       // the current applied now
        bool lock_engaged = false;   // the lock is locking or holds
        double lock_point_ma = 0;    // where the lock holds the current
    };
    LaserState laser_state() const;
    // The range around the lock point in which the amplifier stays single-mode without the
    // lock; the photodiode signal with the ramp stopped follows it.
    void set_locking_range(double below_ma, double above_ma);
    // The unit's flash memory and its upload protocol (faults, timing, update mode).
    void set_flash_fault(FlashFault f);
    void set_flash_timing(const FlashTiming& t);
    void set_flash_needs_update_mode(bool on);
    void set_update_mode(bool on);  // firmware update mode: INFO says "IAP"
    bool update_mode() const;
    std::string component_version(const std::string& component) const;
    // Sets a component's version; a new name becomes a further component of VER.
    void set_component_version(const std::string& component, const std::string& v);
    double flash_busy_seconds() const;
    int flash_uploads() const;
    double temperature() const;
    std::vector<Event> events() const;

protected:
    Response respond(const std::string& command) override;
    Response respond_in_update_mode(const std::string& command) override;
    Response respond_in_flash_update_mode(const std::string& command);
    std::vector<Response> respond_raw(const char* data, size_t size, size_t* taken) override;

private:
    using Getter = std::function<std::string()>;
    // Applies the argument text; returns an error message, or an empty text on success.
    using Setter = std::function<std::string(const CommandArgs&)>;

    void build_commands();
    void add_action(const std::string& name, std::function<Response()> action);
    void add_setting(const std::string& name, Getter get, Setter set);
    // A number setting with a range; units maps allowed unit texts to factors.
    void add_number(const std::string& name, double* field, double low, double high,
                    const std::map<std::string, double>& units, Getter get);

    std::string info_text(bool update_mode) const;
    std::string version_text() const;
    std::string status_text();
    Response scan_block();
    Response backlog(const CommandArgs& args);
    std::string set_device_name(const std::string& text);
    std::string set_edge_positions(const CommandArgs& args);

    SimClock clock_;
    // Mutable: readers bring the model up to the present before they look.
    mutable DriverModel model_;
    DriverIdentity identity_;
    CommandTable commands_;
    FlashUnit flash_{{{"UC", "1.4.3"}, {"DISP", "1.0.0"}}};
    int scan_points_ = kDefaultScanPoints;
    double now_ = 0.0;  // simulated time of the command being answered
};

}  // namespace sim
