#include "kpx_app/reading_holder.h"

#include <QEvent>
#include <QLabel>

ReadingHolder::ReadingHolder(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
    label->setParent(this);
    setSizePolicy(label->sizePolicy());
    setMinimumSize(label->minimumSize());
    setMaximumSize(label->maximumSize());
}

QSize ReadingHolder::sizeHint() const { return label_->sizeHint(); }

QSize ReadingHolder::minimumSizeHint() const { return label_->minimumSizeHint(); }

bool ReadingHolder::event(QEvent* event) {
    // The label's request for a new layout: passed on only when the new text needs more room
    // than the label has.
    if (event->type() == QEvent::LayoutRequest) {
        const QSize wanted = label_->sizeHint();
        if (wanted.width() > width() || wanted.height() > height()) updateGeometry();
        return true;
    }
    return QWidget::event(event);
}

void ReadingHolder::resizeEvent(QResizeEvent*) { label_->setGeometry(rect()); }
