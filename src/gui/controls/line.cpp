/*
 * Sets up two layout widgets: a sunken line exactly 2 px high and an empty one that grows both
 * ways.
 */
#include "gui/controls/line.h"

HLine::HLine(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setMinimumHeight(2);
    setMaximumHeight(2);
}

SpacerWidget::SpacerWidget(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}
