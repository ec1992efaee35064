#pragma once
// QCustomPlot's header uses Qt's lower-case keywords (signals, foreach), which this project
// switches off with QT_NO_KEYWORDS. Include the plotting toolkit only through this header: it
// lends the header those keywords for the time of its inclusion.
#include <QtGlobal>

#if defined(QT_NO_KEYWORDS) && !defined(QCUSTOMPLOT_H)
#define signals Q_SIGNALS
#define slots Q_SLOTS
#define emit Q_EMIT
#define foreach Q_FOREACH
#include <qcustomplot.h>
#undef signals
#undef slots
#undef emit
#undef foreach
#else
#include <qcustomplot.h>
#endif
