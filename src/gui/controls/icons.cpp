/*
 * Loads the application icon and plays strip animations: the constructor cuts the strip into
 * frames, and a timer steps through them in a loop between start() and stop().
 */
#include "gui/controls/icons.h"

#include <QFileInfo>

#include "core/program/resources.h"

QIcon JUVIcon() {
    if (!QFileInfo::exists(ICON_REGULAR)) return QIcon();
    return QIcon(ICON_REGULAR);
}

PixmapRoller::PixmapRoller(const QString& path, int frame_width, int frame_height, int frame_ms,
                           QWidget* parent)
    : QLabel(parent) {
    setFixedSize(frame_width, frame_height);
    const QPixmap strip(path);
    // A width of zero would never advance x0 and the loop would not end.
    if (frame_width > 0)
        for (int x0 = 0; x0 < strip.width(); x0 += frame_width)
            frames_.push_back(strip.copy(x0, 0, frame_width, frame_height));
    timer_.setInterval(frame_ms);
    connect(&timer_, &QTimer::timeout, this, &PixmapRoller::nextFrame);
}

void PixmapRoller::start() {
    if (frames_.isEmpty()) return;
    timer_.start();
    // nextFrame() steps before it shows, so starting from -1 makes frame 0 the first one.
    index_ = -1;
    nextFrame();
}

void PixmapRoller::stop() {
    timer_.stop();
    clear();
}

void PixmapRoller::nextFrame() {
    if (frames_.isEmpty()) return;
    index_ = (index_ + 1) % frames_.size();
    setPixmap(frames_.at(index_));
}

JUVSpinner::JUVSpinner(QWidget* parent) : PixmapRoller(LOADING_STILLS, 32, 32, 100, parent) {}
