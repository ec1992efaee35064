#pragma once
// The attributes of the KPXDriver device: what each one is (type, unit, range, label, event
// defaults) and the buffer its value is handed to Tango from. Every attribute has a buffer of its
// own: Tango keeps the pointer given to set_value() until the reply of a read (of several
// attributes at once, or of the polling thread) has been built.
#include <tango.h>

#include <array>
#include <string>
#include <vector>

#include "driver_snapshot.h"

enum class AttrId {
    LockCode,
    Locked,
    Stable,
    ActualTemperature,
    TemperatureSetpoint,
    TecOn,
    Current,
    CurrentOn,
    RampOn,
    RampAmplitude,
    Threshold,
    Photodiode,
    Scan,
    Info,
    FirmwareVersion,
    Events,
};
constexpr int kAttrCount = int(AttrId::Events) + 1;

// Change and archive event criteria a facility may override in its database; nullptr: Tango's
// own default (for booleans, integers and texts every change is an event).
struct EventDefaults {
    const char* abs_change;
    const char* rel_change;  // %
    const char* archive_abs_change;
    const char* archive_rel_change;  // %
    const char* archive_period;      // ms
};

struct AttrSpec {
    AttrId id;
    const char* name;
    long type;
    Tango::AttrWriteType write;
    long max_x;  // 0: scalar
    const char* label;
    const char* unit;
    const char* format;
    const char* min;
    const char* max;
    const char* description;
    bool evented;  // change and archive events pushed by the server
    EventDefaults events;
    // Still valid while the driver does not answer: what it said of itself, its event log.
    bool valid_while_silent;
};

const std::array<AttrSpec, kAttrCount>& attribute_specs();
const AttrSpec& spec_of(AttrId id);

// The value of one attribute, kept while Tango may still read it.
class AttrBuffer {
public:
    // Takes the attribute's value from `s` and hands it to `att`; invalid quality instead while
    // the driver does not answer (except for the attributes that stay valid).
    void present(const AttrSpec& spec, const DriverSnapshot& s, Tango::Attribute& att);

private:
    void load(AttrId id, const DriverSnapshot& s);

    Tango::DevLong long_ = 0;
    Tango::DevBoolean bool_ = false;
    Tango::DevDouble double_ = 0;
    std::vector<Tango::DevFloat> floats_;
    std::vector<std::string> texts_;
    std::vector<Tango::DevString> text_ptrs_;
};

// The write value that matches the driver's own set point or switch, for the writable ones.
void set_write_value(AttrId id, const DriverSnapshot& s, Tango::WAttribute& att);

// Whether the driver's set point or switch behind writable `id` differs between the two.
bool write_value_changed(AttrId id, const DriverSnapshot& before, const DriverSnapshot& now);
