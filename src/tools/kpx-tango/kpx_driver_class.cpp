/*
 * Tells Tango what a KPXDriver device offers and creates the devices. Tango enters through
 * class_factory, which makes the single class object, and then calls its command, attribute and
 * device factories. Attributes come from the table attribute_specs(): each entry becomes a scalar
 * or list object that keeps just its AttrId and forwards to the device's read_value or
 * write_value. A new table entry therefore needs no new class here, but the device has to handle
 * its id.
 */
#include "kpx_driver_class.h"

#include "driver_attributes.h"
#include "kpx_driver.h"

namespace {

class ScalarAttr : public Tango::Attr {
public:
    explicit ScalarAttr(const AttrSpec& s) : Tango::Attr(s.name, s.type, s.write), id_(s.id) {}
    void read(Tango::DeviceImpl* dev, Tango::Attribute& att) override {
        // The cast is unchecked; it holds because device_factory creates nothing but KPXDriver
        // objects for this class.
        static_cast<KPXDriver*>(dev)->read_value(id_, att);
    }
    void write(Tango::DeviceImpl* dev, Tango::WAttribute& att) override {
        static_cast<KPXDriver*>(dev)->write_value(id_, att);
    }

private:
    const AttrId id_;
};

// This base constructor takes no write type and makes the attribute read-only, so s.write is not
// used and there is no write().
class ListAttr : public Tango::SpectrumAttr {
public:
    explicit ListAttr(const AttrSpec& s)
        : Tango::SpectrumAttr(s.name, s.type, s.max_x), id_(s.id) {}
    void read(Tango::DeviceImpl* dev, Tango::Attribute& att) override {
        static_cast<KPXDriver*>(dev)->read_value(id_, att);
    }

private:
    const AttrId id_;
};

// The member function is a template argument, so each command is a type of its own and stores no
// pointer.
template <void (KPXDriver::*action)()>
class VoidCommand : public Tango::Command {
public:
    VoidCommand(const char* name, const char* what)
        : Tango::Command(name, Tango::DEV_VOID, Tango::DEV_VOID, what,
                         "Nothing; a refusal raises DevFailed with the reason in plain words") {}
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any&) override {
        (static_cast<KPXDriver*>(dev)->*action)();
        // Tango takes ownership of the returned Any; an empty one stands for DEV_VOID.
        return new CORBA::Any();
    }
};

// These are defaults only: an attribute configuration stored in the database takes precedence over
// them.
void set_default_properties(const AttrSpec& s, Tango::Attr& attr) {
    Tango::UserDefaultAttrProp prop;
    prop.set_label(s.label);
    prop.set_description(s.description);
    // The unit must not be null, as its first character is read; an empty text means none. The
    // optional fields below use null for "not set".
    if (*s.unit) prop.set_unit(s.unit);
    if (s.format) prop.set_format(s.format);
    if (s.min) prop.set_min_value(s.min);
    if (s.max) prop.set_max_value(s.max);
    const EventDefaults& e = s.events;
    if (e.abs_change) prop.set_event_abs_change(e.abs_change);
    if (e.rel_change) prop.set_event_rel_change(e.rel_change);
    if (e.archive_abs_change) prop.set_archive_event_abs_change(e.archive_abs_change);
    if (e.archive_rel_change) prop.set_archive_event_rel_change(e.archive_rel_change);
    if (e.archive_period) prop.set_archive_event_period(e.archive_period);
    attr.set_default_properties(prop);
}

}  // namespace

KPXDriverClass* KPXDriverClass::instance_ = nullptr;

KPXDriverClass::KPXDriverClass(std::string& name) : Tango::DeviceClass(name) {
    std::string property("Address");
    std::string description(
        "The driver's address: COMn or /dev/... for its serial port, host or host:port for its "
        "network link. Required: without it the device stays in FAULT.");
    // This only announces the property to configuration tools; the value is read by
    // KPXDriver::find_address.
    add_wiz_dev_prop(property, description);
}

KPXDriverClass::~KPXDriverClass() {
    // init() creates a class only when the pointer is null, so after a restart it would otherwise
    // return the deleted object.
    instance_ = nullptr;
}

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
    command_list.push_back(new VoidCommand<&KPXDriver::lock>(
        "Lock", "No argument: engages the lock (refused with the laser off or already locked)"));
    command_list.push_back(
        new VoidCommand<&KPXDriver::unlock>("Unlock", "No argument: releases the lock"));
}

void KPXDriverClass::attribute_factory(std::vector<Tango::Attr*>& att_list) {
    for (const AttrSpec& s : attribute_specs()) {
        // A max_x of 0 marks a scalar, anything else a list of up to max_x values. The casts give
        // both branches of the conditional one common type.
        Tango::Attr* attr = s.max_x ? static_cast<Tango::Attr*>(new ListAttr(s))
                                    : static_cast<Tango::Attr*>(new ScalarAttr(s));
        set_default_properties(s, *attr);
        if (s.evented) {
            attr->set_change_event(true, true);
            attr->set_archive_event(true, true);
        }
        att_list.push_back(attr);
    }
}

void KPXDriverClass::device_factory(const Tango::DevVarStringArray* devlist_ptr) {
    // One address names one driver: two devices on it would poll it with separate guards.
    if (!KPXDriver::address_override.empty() && devlist_ptr->length() > 1)
        Tango::Except::throw_exception(
            "KPX_OneAddressManyDevices",
            "--address names one driver, but this server has " +
                std::to_string(devlist_ptr->length()) +
                " devices: give each device its own property Address instead",
            "KPXDriverClass::device_factory");
    // All devices are built before the first is exported. Each constructor already runs
    // init_device, so a device without an address is still created and exported, in FAULT.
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
    // Tango declares this function and leaves its definition to the server; it is called while the
    // server initialises.
    add_class(KPXDriverClass::init("KPXDriver"));
}
