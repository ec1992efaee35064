#pragma once
// Constants shared by the control application's modules.
#include <QFont>
#include <QString>
#include <QStringList>
#include <array>

inline const QString MIN_FIRMWARE_VERSION = QStringLiteral("1.4.3");

// Lock code masks: any of bits 1..3 = lock engaged; bit 3 = locked and stable.
inline constexpr int STATUS_LOCKED = 14;
inline constexpr int STATUS_STABLE = 8;

// Spectrum-analyser single-mode test
inline constexpr double EE_THRESH = 0.2;
inline constexpr int EE_BLANK = 20;
inline constexpr double EE_MINPEAK = 0.5;
inline constexpr double EE_BASELINE = 0.1;
inline constexpr double EE_PEAKSCAN = 0.8;

// Mode-width measurement states
inline constexpr int MODE_WIDTH_NONE = 0;
inline constexpr int MODE_WIDTH_START = 1;
inline constexpr int MODE_WIDTH_FIRST = 2;
inline constexpr int MODE_WIDTH_SECOND = 3;
inline constexpr int MODE_WIDTH_PENDING = -1;

// Ramp amplitude in mA used at start and when the driver reports 1 mA or less.
inline constexpr double DEFAULT_RAMP_AMPLITUDE = 30;

// Wavemeter camera full scale and the pen colours of its four fringe curves.
inline constexpr int CAM_MAX = 2500;
inline const std::array<QString, 4> QNT_COLOURS = {QStringLiteral("#f80"), QStringLiteral("#f0f"),
                                                   QStringLiteral("#08f"), QStringLiteral("#f00")};

// Font of group boxes, labels and plot texts (pixel size 12), and the axis label style.
QFont font_1();
inline const QString labelStyle_1 = QStringLiteral("font-size: 12px");
