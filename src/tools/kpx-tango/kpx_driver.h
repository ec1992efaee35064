#pragma once
// KPXDriver: the control system's device of one laser driver. Attribute reads come from the
// service's snapshot; writes and the Lock/Unlock commands go through the window's controller;
// change and archive events are pushed by the service's thread after every change of the
// snapshot, with the attributes' event criteria deciding what goes out.
#include <tango.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "driver_attributes.h"
#include "driver_service.h"

class KPXDriver : public Tango::Device_5Impl {
public:
    KPXDriver(Tango::DeviceClass* cl, std::string& name);
    ~KPXDriver() override;

    void init_device() override;
    void delete_device() override;
    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;
    void read_attr_hardware(std::vector<long>& attr_list) override;

    // Without a database libtango 9.3 crashes in storing a changed attribute configuration:
    // refused there (a file database stores it).
    void set_attribute_config(const Tango::AttributeConfigList& new_conf) override;
    void set_attribute_config_3(const Tango::AttributeConfigList_3& new_conf) override;
    void set_attribute_config_4(const Tango::AttributeConfigList_3& new_conf,
                                const Tango::ClntIdent& cl_ident) override;
    void set_attribute_config_5(const Tango::AttributeConfigList_5& new_conf,
                                const Tango::ClntIdent& cl_ident) override;

    void read_value(AttrId id, Tango::Attribute& att);
    void write_value(AttrId id, Tango::WAttribute& att);
    void lock();
    void unlock();

    // The address given on the command line; empty: the device property "Address".
    static std::string address_override;
    static const char* const kDescription;

private:
    // The driver's address, or empty with config_error_ saying why.
    std::string find_address();
    // Called on the service thread: pushes events and write values of what changed.
    void changed(const DriverSnapshot& before, const DriverSnapshot& now);
    void push_state(const DriverSnapshot& s);
    void push_attribute(AttrId id, const DriverSnapshot& s);
    void log_state_change(const DriverSnapshot& before, const DriverSnapshot& now);

    std::unique_ptr<KPXDriverService> service_;
    // Set while the device is being deleted: the service thread then pushes nothing (it would
    // wait for the device monitor that the deleting thread may hold).
    std::atomic<bool> closing_{false};
    // Why the device cannot serve a driver (no address); empty when it can.
    std::string config_error_;
    bool initialised_once_ = false;

    // What reads and pushes hand to Tango; used under the device monitor only.
    DriverSnapshot read_;
    std::array<AttrBuffer, kAttrCount> buffers_;
    std::string status_;
};
