#pragma once
// While a request waits for the driver's owner (an action may wait up to its 2 s start limit
// and then for the driver's answer), the device's monitor is given up, so that other clients'
// requests (State, reads from the last report) are served at once; the request takes the
// monitor back before it goes on. Only the request's own thread, which holds the monitor, may
// create one.
#include <tango.h>

class MonitorReleased {
public:
    explicit MonitorReleased(Tango::DeviceImpl& device) : monitor_(device.get_dev_monitor()) {
        const long held = monitor_.get_locking_ctr();
        for (long i = 0; i < held; ++i) monitor_.rel_monitor();
        released_ = held;
    }
    ~MonitorReleased() {
        for (long i = 0; i < released_; ++i) monitor_.get_monitor();
    }
    MonitorReleased(const MonitorReleased&) = delete;
    MonitorReleased& operator=(const MonitorReleased&) = delete;

private:
    Tango::TangoMonitor& monitor_;
    long released_ = 0;
};
