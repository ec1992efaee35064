#pragma once
// How the main window's buttons show the driver's state: the on/off looks of the TEC, current
// and ramp buttons and the lock button's progress through "Lock", "Locking" and "Locked".
#include <QString>

class QPushButton;

// On: green background, "ON"; off: red background, "OFF".
void set_onoff_look(QPushButton* button, bool on);

struct LockLook {
    QString text;
    QString style_sheet;
    bool ramp_off;  // a stable lock shows the ramp as off, whatever the span
};

// The look for a lock code: bit 0x08 locked, bits 0x02/0x04 without 0x08 locking, else idle.
LockLook lock_look(int lock_code);
void set_lock_look(QPushButton* button, int lock_code);
