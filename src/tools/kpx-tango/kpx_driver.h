#pragma once
// KPXDriver: the control system's device of one laser driver. Attribute reads come from the
// service's snapshot; writes and the Lock/Unlock commands go through the window's controller;
// change and archive events are pushed by the service's thread whenever a report changes them.
#include <tango.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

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

    void read_value(Tango::Attribute& att);
    void write_value(Tango::WAttribute& att);
    void lock();
    void unlock();

    // The address given on the command line; empty: the device property "Address".
    static std::string address_override;

private:
    std::string address_from_property();
    // Called on the service thread: pushes the events of what changed.
    void changed(const DriverSnapshot& before, const DriverSnapshot& now);
    void push(const std::string& name, const DriverSnapshot& s);
    // Fills the value buffers of one attribute from `s`.
    void fill(const std::string& name, const DriverSnapshot& s);
    [[noreturn]] void refuse(const QString& why, const char* origin);

    std::unique_ptr<KPXDriverService> service_;
    // Set while the device is being deleted: the service thread then pushes nothing (it would
    // wait for the device monitor that the deleting thread may hold).
    std::atomic<bool> closing_{false};
    // Value buffers handed to Tango; written under the device monitor only.
    DriverSnapshot read_;
    Tango::DevState state_ = Tango::FAULT;
    std::string status_;
    Tango::DevLong long_ = 0;
    Tango::DevBoolean bool_ = false;
    Tango::DevDouble double_ = 0;
    std::vector<Tango::DevFloat> floats_;
    std::string text_;
    Tango::DevString text_ptr_ = nullptr;
    std::vector<std::string> lines_;
    std::vector<Tango::DevString> line_ptrs_;
};

class KPXDriverClass : public Tango::DeviceClass {
public:
    static KPXDriverClass* init(const char* name);
    static KPXDriverClass* instance();

protected:
    explicit KPXDriverClass(std::string& name);
    void command_factory() override;
    void attribute_factory(std::vector<Tango::Attr*>& att_list) override;
    void device_factory(const Tango::DevVarStringArray* devlist_ptr) override;

private:
    static KPXDriverClass* instance_;
};
