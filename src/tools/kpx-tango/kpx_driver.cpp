#include "kpx_driver.h"

#include <omnithread.h>

#include <cmath>

#include "juvlog/log.h"
#include "monitor_release.h"

namespace {

const log4cplus::Logger& driver_logger() {
    static const log4cplus::Logger l = juvlog::get("tools.kpx_tango.kpx_driver");
    return l;
}

// Texts go out as UTF-8, as the driver sends them.
std::string utf8(const QString& text) {
    return text.toStdString();
}

Tango::DevState tango_state(DriverState s) {
    switch (s) {
        case DriverState::Fault: return Tango::FAULT;
        case DriverState::Off: return Tango::OFF;
        case DriverState::On: return Tango::ON;
        case DriverState::Moving: return Tango::MOVING;
        case DriverState::Running: return Tango::RUNNING;
    }
    return Tango::UNKNOWN;
}

// One attribute: its name, type and the properties the window shows it with.
struct AttrSpec {
    const char* name;
    long type;
    Tango::AttrWriteType write;
    long max_x;  // 0: scalar
    const char* unit;
    const char* format;
    const char* min;
    const char* max;
    const char* description;
    bool events;  // change and archive events pushed by the server
};

const char* const kDegC = "\u00b0C";

const AttrSpec kAttrs[] = {
    {"LockCode", Tango::DEV_LONG, Tango::READ, 0, "", "%d", nullptr, nullptr,
     "The driver's lock code: any of bits 1 to 3 set means locked, bit 3 locked and stable", true},
    {"Locked", Tango::DEV_BOOLEAN, Tango::READ, 0, "", nullptr, nullptr, nullptr,
     "The lock is engaged", true},
    {"Stable", Tango::DEV_BOOLEAN, Tango::READ, 0, "", nullptr, nullptr, nullptr,
     "The lock is engaged and stable", true},
    {"ActualTemperature", Tango::DEV_DOUBLE, Tango::READ, 0, kDegC, "%.3f", nullptr, nullptr,
     "The laser temperature", true},
    {"TemperatureSetpoint", Tango::DEV_DOUBLE, Tango::READ_WRITE, 0, kDegC, "%.2f", "15", "45",
     "The temperature set point", false},
    {"TecOn", Tango::DEV_BOOLEAN, Tango::READ_WRITE, 0, "", nullptr, nullptr, nullptr,
     "The thermo-electric cooler is on", false},
    {"Current", Tango::DEV_DOUBLE, Tango::READ_WRITE, 0, "mA", "%.2f", "0", "2000",
     "The set laser current (not changed while locked)", false},
    {"CurrentOn", Tango::DEV_BOOLEAN, Tango::READ_WRITE, 0, "", nullptr, nullptr, nullptr,
     "The laser current is on", false},
    {"RampOn", Tango::DEV_BOOLEAN, Tango::READ_WRITE, 0, "", nullptr, nullptr, nullptr,
     "The current ramp (span) is on (not changed while locked)", false},
    {"RampAmplitude", Tango::DEV_DOUBLE, Tango::READ, 0, "mA", "%.0f", nullptr, nullptr,
     "The ramp amplitude", false},
    {"Threshold", Tango::DEV_DOUBLE, Tango::READ, 0, "a.u.", "%.2f", nullptr, nullptr,
     "The lock setpoint", false},
    {"Photodiode", Tango::DEV_DOUBLE, Tango::READ, 0, "V", "%.3f", nullptr, nullptr,
     "The photodiode voltage", true},
    {"Scan", Tango::DEV_FLOAT, Tango::READ, 1 << 20, "V", "%.3f", nullptr, nullptr,
     "The last photodiode scan over the current ramp", false},
    {"Info", Tango::DEV_STRING, Tango::READ, 0, "", nullptr, nullptr, nullptr,
     "The driver's reply to INFO", false},
    {"FirmwareVersion", Tango::DEV_STRING, Tango::READ, 0, "", nullptr, nullptr, nullptr,
     "The driver's main controller firmware version", false},
    {"Events", Tango::DEV_STRING, Tango::READ, DriverSnapshot::kMaxEvents, "", nullptr, nullptr,
     nullptr, "The newest lines of the driver's event log, newest last", true},
};

class ScalarAttr : public Tango::Attr {
public:
    explicit ScalarAttr(const AttrSpec& s) : Tango::Attr(s.name, s.type, s.write) {}
    void read(Tango::DeviceImpl* dev, Tango::Attribute& att) override {
        static_cast<KPXDriver*>(dev)->read_value(att);
    }
    void write(Tango::DeviceImpl* dev, Tango::WAttribute& att) override {
        static_cast<KPXDriver*>(dev)->write_value(att);
    }
};

class ListAttr : public Tango::SpectrumAttr {
public:
    explicit ListAttr(const AttrSpec& s) : Tango::SpectrumAttr(s.name, s.type, s.max_x) {}
    void read(Tango::DeviceImpl* dev, Tango::Attribute& att) override {
        static_cast<KPXDriver*>(dev)->read_value(att);
    }
};

template <void (KPXDriver::*action)()>
class VoidCommand : public Tango::Command {
public:
    explicit VoidCommand(const char* name) : Tango::Command(name, Tango::DEV_VOID, Tango::DEV_VOID) {}
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any&) override {
        (static_cast<KPXDriver*>(dev)->*action)();
        return new CORBA::Any();
    }
};

}  // namespace

std::string KPXDriver::address_override;

KPXDriver::KPXDriver(Tango::DeviceClass* cl, std::string& name) : Tango::Device_5Impl(cl, name) {
    init_device();
}

KPXDriver::~KPXDriver() {
    delete_device();
}

std::string KPXDriver::address_from_property() {
    Tango::DbData data;
    data.push_back(Tango::DbDatum("Address"));
    get_db_device()->get_property(data);
    std::string address;
    if (!data[0].is_empty()) data[0] >> address;
    return address;
}

void KPXDriver::init_device() {
    for (const AttrSpec& s : kAttrs) {
        if (!s.events) continue;
        set_change_event(s.name, true, false);
        set_archive_event(s.name, true, false);
    }
    set_change_event("State", true, false);
    set_archive_event("State", true, false);

    std::string address = address_override;
    if (address.empty()) address = address_from_property();
    if (address.empty())
        Tango::Except::throw_exception(
            "KPX_NoAddress",
            "No driver address: give --address or set the device property Address",
            "KPXDriver::init_device");
    juvlog::info(driver_logger(), QStringLiteral("Device %1 on driver %2")
                               .arg(QString::fromStdString(get_name()),
                                    QString::fromStdString(address)));
    closing_ = false;
    service_ = std::make_unique<KPXDriverService>(
        QString::fromStdString(address),
        [this](const DriverSnapshot& before, const DriverSnapshot& now) { changed(before, now); });
    service_->start();
}

void KPXDriver::delete_device() {
    closing_ = true;
    if (service_) service_->stop();
    service_.reset();
}

Tango::DevState KPXDriver::dev_state() {
    const Tango::DevState s = service_ ? tango_state(state_of(service_->snapshot())) : Tango::FAULT;
    set_state(s);
    return s;
}

Tango::ConstDevString KPXDriver::dev_status() {
    status_ = service_ ? utf8(status_of(service_->snapshot())) : std::string("Not started");
    set_status(status_);
    return status_.c_str();
}

void KPXDriver::read_attr_hardware(std::vector<long>&) {
    if (service_) read_ = service_->snapshot();
}

void KPXDriver::fill(const std::string& name, const DriverSnapshot& s) {
    if (name == "LockCode") long_ = s.lock_code;
    else if (name == "Locked") bool_ = s.locked;
    else if (name == "Stable") bool_ = s.stable;
    else if (name == "ActualTemperature") double_ = s.actual_temperature;
    else if (name == "TemperatureSetpoint") double_ = s.temperature_setpoint;
    else if (name == "TecOn") bool_ = s.tec_on;
    else if (name == "Current") double_ = s.current;
    else if (name == "CurrentOn") bool_ = s.current_on;
    else if (name == "RampOn") bool_ = s.ramp_on;
    else if (name == "RampAmplitude") double_ = s.ramp_amplitude;
    else if (name == "Threshold") double_ = s.threshold;
    else if (name == "Photodiode") double_ = s.photodiode;
    else if (name == "Scan") floats_.assign(s.scan.begin(), s.scan.end());
    else if (name == "Info" || name == "FirmwareVersion") {
        text_ = utf8(name == "Info" ? s.info : s.firmware_version);
        text_ptr_ = const_cast<char*>(text_.c_str());
    } else if (name == "Events") {
        lines_.clear();
        for (const QString& line : s.events) lines_.push_back(utf8(line));
        line_ptrs_.clear();
        for (std::string& line : lines_) line_ptrs_.push_back(const_cast<char*>(line.c_str()));
    }
}

void KPXDriver::read_value(Tango::Attribute& att) {
    const std::string name = att.get_name();
    fill(name, read_);
    // Readings made while the driver does not answer are stale; what it said of itself and its
    // event log stay valid.
    const bool kept = name == "Info" || name == "FirmwareVersion" || name == "Events";
    if (!kept && state_of(read_) == DriverState::Fault) {
        att.set_quality(Tango::ATTR_INVALID);
        return;
    }
    switch (att.get_data_type()) {
        case Tango::DEV_LONG: att.set_value(&long_); break;
        case Tango::DEV_BOOLEAN: att.set_value(&bool_); break;
        case Tango::DEV_DOUBLE: att.set_value(&double_); break;
        case Tango::DEV_FLOAT: att.set_value(floats_.data(), long(floats_.size())); break;
        case Tango::DEV_STRING:
            if (name == "Events")
                att.set_value(line_ptrs_.data(), long(line_ptrs_.size()));
            else
                att.set_value(&text_ptr_);
            break;
        default: break;
    }
}

void KPXDriver::refuse(const QString& why, const char* origin) {
    Tango::Except::throw_exception("KPX_Refused", utf8(why), origin);
}

void KPXDriver::write_value(Tango::WAttribute& att) {
    const std::string name = att.get_name();
    const double restore = service_->remembered_ramp_amplitude();
    const MonitorReleased waiting(*this);
    try {
        ActionOutcome outcome;
        if (att.get_data_type() == Tango::DEV_DOUBLE) {
            Tango::DevDouble v = 0;
            att.get_write_value(v);
            if (!std::isfinite(v)) refuse(QStringLiteral("Not a number"), "KPXDriver::write");
            if (name == "TemperatureSetpoint")
                service_->act([v](KPXController& c) { c.set_temperature(v); });
            else if (name == "Current")
                outcome = service_->act([v](KPXController& c) { return c.set_current(v); });
        } else {
            Tango::DevBoolean v = false;
            att.get_write_value(v);
            if (name == "TecOn")
                service_->act([v](KPXController& c) { c.switch_tec(v); });
            else if (name == "CurrentOn")
                service_->act([v](KPXController& c) { c.switch_current(v); });
            else if (name == "RampOn")
                outcome = service_->act(
                    [v, restore](KPXController& c) { return c.switch_ramp(v, restore); });
        }
        if (!outcome) refuse(outcome.message, "KPXDriver::write");
    } catch (const Tango::DevFailed&) {
        throw;
    } catch (const std::exception& e) {
        refuse(error_text(e), "KPXDriver::write");
    }
}

void KPXDriver::lock() {
    const double restore = service_->remembered_ramp_amplitude();
    ActionOutcome outcome;
    const MonitorReleased waiting(*this);
    try {
        outcome = service_->act([restore](KPXController& c) { return c.set_lock(restore); });
    } catch (const std::exception& e) {
        refuse(error_text(e), "KPXDriver::Lock");
    }
    if (!outcome) refuse(outcome.message, "KPXDriver::Lock");
}

void KPXDriver::unlock() {
    const MonitorReleased waiting(*this);
    try {
        service_->act([](KPXController& c) { c.set_unlock(); });
    } catch (const std::exception& e) {
        refuse(error_text(e), "KPXDriver::Unlock");
    }
}

void KPXDriver::push(const std::string& name, const DriverSnapshot& s) {
    if (name == "State") {
        Tango::DevState st = tango_state(state_of(s));
        set_state(st);
        status_ = utf8(status_of(s));
        set_status(status_);
        // Without a value, Tango reads the state it was just given. The forms that take a
        // DevState* lose the sequence they wrap it in (24 bytes per event in libtango 9.3).
        push_change_event("State");
        push_archive_event("State");
        return;
    }
    fill(name, s);
    if (name == "LockCode") {
        push_change_event(name, &long_);
        push_archive_event(name, &long_);
    } else if (name == "Locked" || name == "Stable") {
        push_change_event(name, &bool_);
        push_archive_event(name, &bool_);
    } else if (name == "Events") {
        push_change_event(name, line_ptrs_.data(), long(line_ptrs_.size()));
        push_archive_event(name, line_ptrs_.data(), long(line_ptrs_.size()));
    } else {
        push_change_event(name, &double_);
        push_archive_event(name, &double_);
    }
}

void KPXDriver::changed(const DriverSnapshot& before, const DriverSnapshot& now) {
    std::vector<std::string> names;
    if (state_of(before) != state_of(now) || status_of(before) != status_of(now))
        names.push_back("State");
    if (now.have_report && now.answering) {
        const bool first = !before.have_report || !before.answering;
        if (first || before.lock_code != now.lock_code) names.push_back("LockCode");
        if (first || before.locked != now.locked) names.push_back("Locked");
        if (first || before.stable != now.stable) names.push_back("Stable");
        if (first || before.actual_temperature != now.actual_temperature)
            names.push_back("ActualTemperature");
        if (first || before.photodiode != now.photodiode) names.push_back("Photodiode");
    }
    if (before.events != now.events) names.push_back("Events");
    if (names.empty() || closing_) return;

    // This thread is not one of omniORB's: it makes itself known for the pushes.
    omni_thread::ensure_self known;
    try {
        Tango::AutoTangoMonitor sync(this);
        for (const std::string& name : names) push(name, now);
    } catch (const Tango::DevFailed& e) {
        juvlog::warning(driver_logger(), QStringLiteral("Event not pushed: %1")
                                      .arg(QString::fromStdString(std::string(e.errors[0].desc))));
    }
}

// --- the class -------------------------------------------------------------------------------

KPXDriverClass* KPXDriverClass::instance_ = nullptr;

KPXDriverClass::KPXDriverClass(std::string& name) : Tango::DeviceClass(name) {}

KPXDriverClass* KPXDriverClass::init(const char* name) {
    if (!instance_) {
        std::string s(name);
        instance_ = new KPXDriverClass(s);
    }
    return instance_;
}

KPXDriverClass* KPXDriverClass::instance() {
    return instance_;
}

void KPXDriverClass::command_factory() {
    command_list.push_back(new VoidCommand<&KPXDriver::lock>("Lock"));
    command_list.push_back(new VoidCommand<&KPXDriver::unlock>("Unlock"));
}

void KPXDriverClass::attribute_factory(std::vector<Tango::Attr*>& att_list) {
    for (const AttrSpec& s : kAttrs) {
        Tango::Attr* attr = s.max_x ? static_cast<Tango::Attr*>(new ListAttr(s))
                                    : static_cast<Tango::Attr*>(new ScalarAttr(s));
        Tango::UserDefaultAttrProp prop;
        prop.set_description(s.description);
        if (*s.unit) prop.set_unit(s.unit);
        if (s.format) prop.set_format(s.format);
        if (s.min) prop.set_min_value(s.min);
        if (s.max) prop.set_max_value(s.max);
        attr->set_default_properties(prop);
        if (s.events) {
            attr->set_change_event(true, false);
            attr->set_archive_event(true, false);
        }
        att_list.push_back(attr);
    }
}

void KPXDriverClass::device_factory(const Tango::DevVarStringArray* devlist_ptr) {
    for (unsigned long i = 0; i < devlist_ptr->length(); i++) {
        std::string name((*devlist_ptr)[i].in());
        device_list.push_back(new KPXDriver(this, name));
    }
    for (Tango::DeviceImpl* dev : device_list) {
        // Without a database the device is exported under its name.
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb)
            export_device(dev);
        else
            export_device(dev, dev->get_name().c_str());
    }
}

// The server's one class.
void Tango::DServer::class_factory() {
    add_class(KPXDriverClass::init("KPXDriver"));
}
