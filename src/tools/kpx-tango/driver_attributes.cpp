/*
 * Describes each device attribute in one constant table and moves values between a driver snapshot
 * and Tango. A read goes through present(), which checks that the snapshot still counts, copies
 * the value into a member of the buffer with load() and gives Tango a pointer to that member. For
 * the writable attributes, set_write_value() and write_value_changed() keep the write value in
 * step with the driver's own setting. The table, the type switch in present() and the cases in
 * load() must agree on each attribute's type, and the table must keep the order of AttrId.
 */
#include "driver_attributes.h"

namespace {

const char* const kDegC = "\u00b0C";

// Every change, and one archive event a minute while nothing changes.
constexpr EventDefaults kEveryChange{nullptr, nullptr, nullptr, nullptr, "60000"};
// Goes with the entries whose evented flag is false, so the server states no criteria for them.
constexpr EventDefaults kNoEvents{nullptr, nullptr, nullptr, nullptr, nullptr};

// One attribute per entry reads better than one field per line.
// clang-format off
const std::array<AttrSpec, kAttrCount> kSpecs = {{
    {AttrId::LockCode, "LockCode", Tango::DEV_LONG, Tango::READ, 0, "Lock code", "", "%d", nullptr,
     nullptr, "The driver's lock code: any of bits 1 to 3 set means locked, bit 3 locked and stable",
     true, {"1", nullptr, "1", nullptr, "60000"}, false},
    {AttrId::Locked, "Locked", Tango::DEV_BOOLEAN, Tango::READ, 0, "Locked", "", nullptr, nullptr,
     nullptr, "The lock is engaged", true, kEveryChange, false},
    {AttrId::Stable, "Stable", Tango::DEV_BOOLEAN, Tango::READ, 0, "Stable", "", nullptr, nullptr,
     nullptr, "The lock is engaged and stable", true, kEveryChange, false},
    {AttrId::ActualTemperature, "ActualTemperature", Tango::DEV_DOUBLE, Tango::READ, 0,
     "Temperature", kDegC, "%.3f", nullptr, nullptr, "The laser temperature", true,
     {"0.01", nullptr, "0.05", nullptr, "60000"}, false},
    {AttrId::TemperatureSetpoint, "TemperatureSetpoint", Tango::DEV_DOUBLE, Tango::READ_WRITE, 0,
     "Temperature set point", kDegC, "%.2f", "15", "45", "The temperature set point", false,
     kNoEvents, false},
    {AttrId::TecOn, "TecOn", Tango::DEV_BOOLEAN, Tango::READ_WRITE, 0, "TEC on", "", nullptr,
     nullptr, nullptr, "The thermo-electric cooler is on", false, kNoEvents, false},
    {AttrId::Current, "Current", Tango::DEV_DOUBLE, Tango::READ_WRITE, 0, "Current", "mA", "%.2f",
     "0", "2000", "The set laser current (not changed while locked)", false, kNoEvents, false},
    {AttrId::CurrentOn, "CurrentOn", Tango::DEV_BOOLEAN, Tango::READ_WRITE, 0, "Current on", "",
     nullptr, nullptr, nullptr, "The laser current is on", false, kNoEvents, false},
    {AttrId::RampOn, "RampOn", Tango::DEV_BOOLEAN, Tango::READ_WRITE, 0, "Ramp on", "", nullptr,
     nullptr, nullptr, "The current ramp (span) is on (not changed while locked)", false,
     kNoEvents, false},
    {AttrId::RampAmplitude, "RampAmplitude", Tango::DEV_DOUBLE, Tango::READ, 0, "Ramp amplitude",
     "mA", "%.0f", nullptr, nullptr, "The ramp amplitude", false, kNoEvents, false},
    {AttrId::Threshold, "Threshold", Tango::DEV_DOUBLE, Tango::READ, 0, "Lock set point", "a.u.",
     "%.2f", nullptr, nullptr, "The lock set point", false, kNoEvents, false},
    {AttrId::Photodiode, "Photodiode", Tango::DEV_DOUBLE, Tango::READ, 0, "Photodiode", "V", "%.3f",
     nullptr, nullptr, "The photodiode voltage", true, {nullptr, "1", nullptr, "5", "60000"},
     false},
    {AttrId::Scan, "Scan", Tango::DEV_FLOAT, Tango::READ, 1 << 20, "Scan", "V", "%.3f", nullptr,
     nullptr, "The last photodiode scan over the current ramp", false, kNoEvents, false},
    {AttrId::Info, "Info", Tango::DEV_STRING, Tango::READ, 0, "Driver information", "", nullptr,
     nullptr, nullptr, "The driver's reply to INFO", false, kNoEvents, true},
    {AttrId::FirmwareVersion, "FirmwareVersion", Tango::DEV_STRING, Tango::READ, 0,
     "Firmware version", "", nullptr, nullptr, nullptr,
     "The driver's main controller firmware version", false, kNoEvents, true},
    {AttrId::Events, "Events", Tango::DEV_STRING, Tango::READ, DriverSnapshot::kMaxEvents,
     "Event log", "", nullptr, nullptr, nullptr,
     "The newest lines of the driver's event log, newest last", true, kEveryChange, true},
}};
// clang-format on

std::string utf8(const QString& text) {
    // toStdString() encodes as UTF-8, so a character such as the degree sign takes two bytes in
    // the result.
    return text.toStdString();
}

}  // namespace

const std::array<AttrSpec, kAttrCount>& attribute_specs() {
    return kSpecs;
}

// The enum value is the index: LockCode is 0 and Events is 15, the last of the 16 entries. An
// entry moved in the table without the same move in AttrId would make this return another
// attribute's description.
const AttrSpec& spec_of(AttrId id) {
    return kSpecs[size_t(id)];
}

// Copies one field of the snapshot into the member that matches the attribute's type in the table.
// The copy is needed because the caller's snapshot may be gone before Tango has built its reply.
void AttrBuffer::load(AttrId id, const DriverSnapshot& s) {
    switch (id) {
        case AttrId::LockCode:
            long_ = s.lock_code;
            break;
        case AttrId::Locked:
            bool_ = s.locked;
            break;
        case AttrId::Stable:
            bool_ = s.stable;
            break;
        case AttrId::ActualTemperature:
            double_ = s.actual_temperature;
            break;
        case AttrId::TemperatureSetpoint:
            double_ = s.temperature_setpoint;
            break;
        case AttrId::TecOn:
            bool_ = s.tec_on;
            break;
        case AttrId::Current:
            double_ = s.current;
            break;
        case AttrId::CurrentOn:
            bool_ = s.current_on;
            break;
        case AttrId::RampOn:
            bool_ = s.ramp_on;
            break;
        case AttrId::RampAmplitude:
            double_ = s.ramp_amplitude;
            break;
        case AttrId::Threshold:
            double_ = s.threshold;
            break;
        case AttrId::Photodiode:
            double_ = s.photodiode;
            break;
        case AttrId::Scan:
            // assign() may move the vector's storage, so a pointer handed to Tango from an earlier
            // load must no longer be in use here.
            floats_.assign(s.scan.begin(), s.scan.end());
            break;
        case AttrId::Info:
            texts_ = {utf8(s.info)};
            break;
        case AttrId::FirmwareVersion:
            texts_ = {utf8(s.firmware_version)};
            break;
        case AttrId::Events:
            texts_.clear();
            for (const QString& line : s.events) texts_.push_back(utf8(line));
            break;
    }
    // The pointers are collected only once texts_ is complete: a push_back() that grows the vector
    // moves the strings, and pointers taken before it would dangle. For the attributes that are
    // not texts both vectors stay empty.
    text_ptrs_.clear();
    for (std::string& text : texts_) text_ptrs_.push_back(const_cast<char*>(text.c_str()));
}

// Uses the snapshot twice, first to decide whether the reading still counts, then as the source of
// the value. The buffer must outlive the reply, and a second call on the same buffer overwrites
// what the first one handed over.
void AttrBuffer::present(const AttrSpec& spec, const DriverSnapshot& s, Tango::Attribute& att) {
    // Readings are stale while the driver does not answer, and absent before its first report.
    if (!spec.valid_while_silent && (!s.have_report || state_of(s) == DriverState::Fault)) {
        // Tango needs no value along with invalid quality, so the buffer keeps its old content and
        // nothing is handed over. Example: a report has come but answering is false, so state_of()
        // gives Fault and Current turns invalid, while Events is still presented.
        att.set_quality(Tango::ATTR_INVALID);
        return;
    }
    load(spec.id, s);
    // Picks the member that load() has just filled. If a type is changed in the table alone, this
    // hands over a different member, one that load() did not touch.
    switch (spec.type) {
        case Tango::DEV_LONG:
            att.set_value(&long_);
            break;
        case Tango::DEV_BOOLEAN:
            att.set_value(&bool_);
            break;
        case Tango::DEV_DOUBLE:
            att.set_value(&double_);
            break;
        case Tango::DEV_FLOAT:
            att.set_value(floats_.data(), long(floats_.size()));
            break;
        case Tango::DEV_STRING:
            att.set_value(text_ptrs_.data(), long(text_ptrs_.size()));
            break;
        default:
            break;
    }
    att.set_quality(Tango::ATTR_VALID);
}

// The cases are the five READ_WRITE entries of the table; a new writable attribute needs a case
// here and in write_value_changed(). For any other id the call does nothing.
void set_write_value(AttrId id, const DriverSnapshot& s, Tango::WAttribute& att) {
    switch (id) {
        case AttrId::TemperatureSetpoint:
            att.set_write_value(s.temperature_setpoint);
            break;
        case AttrId::Current:
            att.set_write_value(s.current);
            break;
        case AttrId::TecOn:
            att.set_write_value(Tango::DevBoolean(s.tec_on));
            break;
        case AttrId::CurrentOn:
            att.set_write_value(Tango::DevBoolean(s.current_on));
            break;
        case AttrId::RampOn:
            att.set_write_value(Tango::DevBoolean(s.ramp_on));
            break;
        default:
            break;
    }
}

bool write_value_changed(AttrId id, const DriverSnapshot& before, const DriverSnapshot& now) {
    // Before the first report the fields hold defaults, not readings. A driver whose current
    // really is 0 would compare equal to the default 0, and its write value would be taken as
    // unchanged, so everything counts as changed here.
    if (!before.have_report) return true;
    switch (id) {
        case AttrId::TemperatureSetpoint:
            // An exact comparison of doubles is enough, since both values are parsed from the
            // driver's text and equal text gives equal numbers.
            return before.temperature_setpoint != now.temperature_setpoint;
        case AttrId::TecOn:
            return before.tec_on != now.tec_on;
        case AttrId::Current:
            return before.current != now.current;
        case AttrId::CurrentOn:
            return before.current_on != now.current_on;
        case AttrId::RampOn:
            return before.ramp_on != now.ramp_on;
        default:
            return false;
    }
}
