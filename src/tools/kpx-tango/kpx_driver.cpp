/*
 * Presents one laser driver as a Tango device. init_device finds the address and starts a service,
 * whose thread hands each change of the snapshot to changed(), which pushes the events and updates
 * the write values. Reads are answered from a copy of the snapshot, while writes and the lock
 * commands run through service_->act with the device monitor given up. Request threads and the
 * service thread share the buffers and the status text, so both need the monitor for them. Without
 * an address there is no service: the device stays in FAULT and refuses writes and commands with
 * config_error_.
 */
#include "kpx_driver.h"

#include <omnithread.h>

#include <cmath>

#include "device_errors.h"
#include "juvlog/log.h"
#include "monitor_release.h"

namespace {

// The logger is fetched on the first call, not during static initialisation, so it does not depend
// on the order in which other translation units set up their statics.
const log4cplus::Logger& driver_logger() {
    static const log4cplus::Logger l = juvlog::get("tools.kpx_tango.kpx_driver");
    return l;
}

// Texts go out as UTF-8, as the driver sends them.
std::string utf8(const QString& text) {
    return text.toStdString();
}

// With no default label, compilers that check enum switches can report a state added later; a
// value that matches no case becomes UNKNOWN.
Tango::DevState tango_state(DriverState s) {
    switch (s) {
        case DriverState::Init:
            return Tango::INIT;
        case DriverState::Fault:
            return Tango::FAULT;
        case DriverState::Off:
            return Tango::OFF;
        case DriverState::On:
            return Tango::ON;
        case DriverState::Moving:
            return Tango::MOVING;
        case DriverState::Running:
            return Tango::RUNNING;
    }
    return Tango::UNKNOWN;
}

}  // namespace

std::string KPXDriver::address_override;
const char* const KPXDriver::kDescription =
    "One injection locking laser driver: temperature, current, ramp and lock, polled over its "
    "serial or network link";

KPXDriver::KPXDriver(Tango::DeviceClass* cl, std::string& name)
    : Tango::Device_5Impl(cl, name.c_str(), kDescription) {
    init_device();
}

// Inside a destructor the call resolves to this class's delete_device, which stops the service
// while the members its callback uses still exist.
KPXDriver::~KPXDriver() {
    delete_device();
}

std::string KPXDriver::find_address() {
    // An address from the command line wins, and the database is then not asked at all, which is
    // what lets the device run without one.
    if (!address_override.empty()) return address_override;
    try {
        Tango::DbData data;
        data.push_back(Tango::DbDatum("Address"));
        get_db_device()->get_property(data);
        std::string address;
        // An undefined property comes back as an empty datum; address then stays empty and ends in
        // the same message as a property set to an empty text.
        if (!data[0].is_empty()) data[0] >> address;
        if (address.empty())
            config_error_ =
                "The device property Address is not set: set it to the driver's "
                "address (COMn, /dev/..., host or host:port), then run Init";
        return address;
    } catch (const Tango::DevFailed& e) {
        config_error_ =
            "The device property Address could not be read: " + std::string(e.errors[0].desc.in());
        return {};
    }
}

void KPXDriver::init_device() {
    // Clients see INIT until the driver's first report or failure, also during Init.
    set_state(Tango::INIT);
    set_status("Starting");
    // The first run comes from the constructor, before the device is exported, so only a later
    // Init pushes the INIT state to clients.
    if (initialised_once_) push_change_event("State");
    initialised_once_ = true;

    for (const AttrSpec& s : attribute_specs()) {
        if (!s.evented) continue;
        // The second true makes Tango compare each pushed value with the attribute's event
        // criteria, so push_attribute may be called with unchanged values.
        set_change_event(s.name, true, true);
        set_archive_event(s.name, true, true);
    }
    // Here the last argument is false: each State push goes out unfiltered, and changed() decides
    // beforehand whether one is due.
    set_change_event("State", true, false);
    set_archive_event("State", true, false);

    // Init may follow a failed start, and find_address writes this text only on failure, so an old
    // reason has to be cleared first.
    config_error_.clear();
    const std::string address = find_address();
    if (address.empty()) {
        ERROR_STREAM << config_error_ << std::endl;
        juvlog::error(driver_logger(), QString::fromStdString(get_name() + ": " + config_error_));
        // Returning normally keeps the device alive in FAULT, so that Init can be run again once
        // the property is set.
        set_state(Tango::FAULT);
        set_status(config_error_);
        return;
    }
    INFO_STREAM << "Serving the driver at " << address << std::endl;
    juvlog::info(driver_logger(),
                 QStringLiteral("Device %1 on driver %2")
                     .arg(QString::fromStdString(get_name()), QString::fromStdString(address)));
    // Init runs delete_device first, which leaves the flag true. It must be down before start(),
    // or changed() would drop the first reports.
    closing_ = false;
    // The callback captures this, so the service must not outlive the device; delete_device stops
    // and destroys it.
    service_ = std::make_unique<KPXDriverService>(
        QString::fromStdString(address),
        [this](const DriverSnapshot& before, const DriverSnapshot& now) { changed(before, now); });
    service_->start();
}

void KPXDriver::delete_device() {
    // The flag goes up before stop(), so that a callback beginning now returns at once and does
    // not queue for the monitor.
    closing_ = true;
    if (service_) service_->stop();
    service_.reset();
    // Without a service read_attr_hardware leaves read_ alone, so values from before a failed Init
    // would otherwise still be served.
    read_ = DriverSnapshot();
}

Tango::DevState KPXDriver::dev_state() {
    Tango::DevState s = Tango::FAULT;
    if (service_) s = tango_state(state_of(service_->snapshot()));
    set_state(s);
    // The base class turns ON into ALARM when an attribute is outside its alarm limits.
    return Tango::Device_5Impl::dev_state();
}

Tango::ConstDevString KPXDriver::dev_status() {
    status_ = service_ ? utf8(status_of(service_->snapshot())) : config_error_;
    set_status(status_);
    // The base class adds the attributes in alarm.
    return Tango::Device_5Impl::dev_status();
}

// Tango calls this once per read request, before read_value for the single attributes, so the
// values of one request all come from the same snapshot.
void KPXDriver::read_attr_hardware(std::vector<long>&) {
    if (service_) read_ = service_->snapshot();
}

namespace {

void refuse_config_without_database() {
    if (!Tango::Util::_UseDb)
        device_errors::refuse(
            QStringLiteral("Attribute configuration cannot be changed without a database: start "
                           "the server with a file database (-file=FILE) or a Tango database"),
            "KPXDriver::set_attribute_config");
}

}  // namespace

// Clients call the variant that belongs to their interface version, so the check stands in each of
// the four overrides, ahead of the base class call.
void KPXDriver::set_attribute_config(const Tango::AttributeConfigList& new_conf) {
    refuse_config_without_database();
    Tango::Device_5Impl::set_attribute_config(new_conf);
}

void KPXDriver::set_attribute_config_3(const Tango::AttributeConfigList_3& new_conf) {
    refuse_config_without_database();
    Tango::Device_5Impl::set_attribute_config_3(new_conf);
}

// Version 4 of the interface kept the configuration list of version 3 and added the client's
// identity, hence the _3 type.
void KPXDriver::set_attribute_config_4(const Tango::AttributeConfigList_3& new_conf,
                                       const Tango::ClntIdent& cl_ident) {
    refuse_config_without_database();
    Tango::Device_5Impl::set_attribute_config_4(new_conf, cl_ident);
}

void KPXDriver::set_attribute_config_5(const Tango::AttributeConfigList_5& new_conf,
                                       const Tango::ClntIdent& cl_ident) {
    refuse_config_without_database();
    Tango::Device_5Impl::set_attribute_config_5(new_conf, cl_ident);
}

void KPXDriver::read_value(AttrId id, Tango::Attribute& att) {
    // The AttrId serves as the index, so the ids have to run from 0 to kAttrCount - 1.
    buffers_[size_t(id)].present(spec_of(id), read_, att);
}

// The data type picks the branch and the id picks the controller action. set_temperature,
// switch_tec and switch_current leave outcome at its default value, so for them only an exception
// signals failure.
void KPXDriver::write_value(AttrId id, Tango::WAttribute& att) {
    if (!service_) device_errors::refuse(QString::fromStdString(config_error_), "KPXDriver::write");
    const double restore = service_->remembered_ramp_amplitude();
    ActionOutcome outcome;
    // Lives until the function ends: logging and check() below also run without the monitor, and
    // the destructor takes it back on a return and on a throw alike.
    const MonitorReleased waiting(*this);
    try {
        if (att.get_data_type() == Tango::DEV_DOUBLE) {
            Tango::DevDouble v = 0;
            att.get_write_value(v);
            // NaN compares false with any limit, so a later range check could miss it. It and both
            // infinities are refused before act() is called.
            if (!std::isfinite(v))
                device_errors::refuse(QStringLiteral("The value is not a number"),
                                      "KPXDriver::write");
            if (id == AttrId::TemperatureSetpoint)
                service_->act([v](KPXController& c) { c.set_temperature(v); });
            else if (id == AttrId::Current)
                outcome = service_->act([v](KPXController& c) { return c.set_current(v); });
        } else {
            Tango::DevBoolean v = false;
            att.get_write_value(v);
            if (id == AttrId::TecOn)
                service_->act([v](KPXController& c) { c.switch_tec(v); });
            else if (id == AttrId::CurrentOn)
                service_->act([v](KPXController& c) { c.switch_current(v); });
            else if (id == AttrId::RampOn)
                outcome = service_->act(
                    [v, restore](KPXController& c) { return c.switch_ramp(v, restore); });
        }
    } catch (const Tango::DevFailed&) {
        // A refusal raised above already has the form Tango returns to clients, so it passes
        // unchanged; other exceptions are logged and converted below.
        throw;
    } catch (const std::exception& e) {
        WARN_STREAM << "Writing " << att.get_name() << " failed: " << e.what() << std::endl;
        device_errors::rethrow(e, "KPXDriver::write");
    }
    if (!outcome)
        INFO_STREAM << "Writing " << att.get_name() << ": " << utf8(outcome.message) << std::endl;
    device_errors::check(outcome, "KPXDriver::write");
}

// Follows the course of write_value: refuse without a service, fetch the amplitude, give up the
// monitor, act, then check the outcome.
void KPXDriver::lock() {
    if (!service_) device_errors::refuse(QString::fromStdString(config_error_), "KPXDriver::Lock");
    const double restore = service_->remembered_ramp_amplitude();
    ActionOutcome outcome;
    const MonitorReleased waiting(*this);
    try {
        outcome = service_->act([restore](KPXController& c) { return c.set_lock(restore); });
    } catch (const std::exception& e) {
        WARN_STREAM << "Lock failed: " << e.what() << std::endl;
        device_errors::rethrow(e, "KPXDriver::Lock");
    }
    if (!outcome) INFO_STREAM << "Lock: " << utf8(outcome.message) << std::endl;
    device_errors::check(outcome, "KPXDriver::Lock");
}

void KPXDriver::unlock() {
    if (!service_)
        device_errors::refuse(QString::fromStdString(config_error_), "KPXDriver::Unlock");
    const MonitorReleased waiting(*this);
    try {
        // No outcome is taken from set_unlock, so a failure reaches the client only through an
        // exception.
        service_->act([](KPXController& c) { c.set_unlock(); });
    } catch (const std::exception& e) {
        WARN_STREAM << "Unlock failed: " << e.what() << std::endl;
        device_errors::rethrow(e, "KPXDriver::Unlock");
    }
}

// Needs the device monitor, which changed() holds. State and status are set before the pushes
// because the events carry what the device holds at that moment.
void KPXDriver::push_state(const DriverSnapshot& s) {
    set_state(tango_state(state_of(s)));
    status_ = utf8(status_of(s));
    set_status(status_);
    // Without a value, Tango reads the state it was just given. The forms that take a
    // DevState* lose the sequence they wrap it in (24 bytes per event in libtango 9.3).
    push_change_event("State");
    push_archive_event("State");
}

void KPXDriver::push_attribute(AttrId id, const DriverSnapshot& s) {
    Tango::Attribute& att = get_device_attr()->get_attr_by_name(spec_of(id).name);
    // Each fire takes the value it was given: hand it over again for the second one. The
    // criteria (abs_change, rel_change, archive_period...) decide what goes out; an INVALID
    // value after a VALID one always does.
    for (const bool archive : {false, true}) {
        buffers_[size_t(id)].present(spec_of(id), s, att);
        if (att.get_quality() == Tango::ATTR_INVALID) {
            // An INVALID value is stamped with the time of this push, so the event does not depend
            // on a date left from an earlier value.
            struct timeval now;
            gettimeofday(&now, nullptr);
            att.set_date(now);
        }
        if (archive)
            att.fire_archive_event();
        else
            att.fire_change_event();
    }
}

// Logs transitions only: On to Fault is a warning, Fault to On an info line, On to Moving a debug
// line. A new status text within the same state logs nothing.
void KPXDriver::log_state_change(const DriverSnapshot& before, const DriverSnapshot& now) {
    const DriverState was = state_of(before);
    const DriverState is = state_of(now);
    if (was == is) return;
    const std::string status = utf8(status_of(now));
    if (is == DriverState::Fault)
        WARN_STREAM << "State FAULT: " << status << std::endl;
    else if (was == DriverState::Fault)
        INFO_STREAM << "The driver answers again: " << status << std::endl;
    else
        DEBUG_STREAM << "State " << Tango::DevStateName[tango_state(is)] << ": " << status
                     << std::endl;
}

void KPXDriver::changed(const DriverSnapshot& before, const DriverSnapshot& now) {
    // Tested before asking for the monitor, since the deleting thread may hold it while it waits
    // for this thread, and again afterwards, since deletion may have begun during the wait.
    if (closing_) return;
    // This thread is not one of omniORB's: it makes itself known for the pushes.
    omni_thread::ensure_self known;
    try {
        // Taking the monitor can time out with DevFailed, which the catch below turns into a log
        // line.
        Tango::AutoTangoMonitor sync(this);
        if (closing_) return;
        log_state_change(before, now);
        // A new status text alone is enough, so a State event may repeat the state sent before.
        if (state_of(before) != state_of(now) || status_of(before) != status_of(now))
            push_state(now);
        for (const AttrSpec& spec : attribute_specs()) {
            if (spec.evented) push_attribute(spec.id, now);
            // Write values follow the driver's own set points and switches, so that panels
            // pre-fill their inputs with what the driver holds.
            if (spec.write == Tango::READ_WRITE && now.have_report &&
                write_value_changed(spec.id, before, now))
                set_write_value(spec.id, now, get_device_attr()->get_w_attr_by_name(spec.name));
        }
    } catch (const Tango::DevFailed& e) {
        // The try encloses the whole round: after a failure the remaining attributes are skipped
        // until the next change, and the DevFailed does not reach the service thread.
        juvlog::warning(driver_logger(), QStringLiteral("Event not pushed: %1")
                                             .arg(QString::fromStdString(e.errors[0].desc.in())));
    }
}
