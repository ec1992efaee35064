#include "kpx_app/reading_holder.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QTextDocument>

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
        // A line no wider than one that fitted fits too: measuring the line alone costs a third
        // of working out the label's size.
        const QString text = label_->text();
        const bool plain_line = !label_->wordWrap() && !text.contains(QLatin1Char('\n')) &&
                                label_->textFormat() != Qt::RichText && !Qt::mightBeRichText(text);
        const QFont font = label_->font();
        const int advance = plain_line ? QFontMetrics(font).horizontalAdvance(text) : -1;
        if (plain_line && fitted_ && fitted_->font == font && advance <= fitted_->advance)
            return true;
        const QSize wanted = label_->sizeHint();
        if (wanted.width() > width() || wanted.height() > height()) {
            fitted_.reset();
            updateGeometry();
        } else if (plain_line) {
            fitted_ = Fitted{font, advance};
        }
        return true;
    }
    return QWidget::event(event);
}

void ReadingHolder::resizeEvent(QResizeEvent*) {
    fitted_.reset();  // what fitted was measured against the old size
    label_->setGeometry(rect());
}
