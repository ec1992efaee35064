#pragma once
// KPXDriverClass: the device class of kpx-tango; declares the attributes, the commands and the
// device property, and creates the devices.
#include <tango.h>

class KPXDriverClass : public Tango::DeviceClass {
public:
    static KPXDriverClass* init(const char* name);
    static KPXDriverClass* instance();
    // RestartServer deletes the class and creates it again through init().
    ~KPXDriverClass() override;

protected:
    explicit KPXDriverClass(std::string& name);
    void command_factory() override;
    void attribute_factory(std::vector<Tango::Attr*>& att_list) override;
    void device_factory(const Tango::DevVarStringArray* devlist_ptr) override;

private:
    static KPXDriverClass* instance_;
};
