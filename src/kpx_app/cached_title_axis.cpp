#include "kpx_app/cached_title_axis.h"

#include <QFontMetrics>
#include <QPainter>
#include <cmath>
#include <utility>

#include "kpx_app/tick_label_memo.h"
#include "kpx_app/window_axis_painter.h"

CachedTitleAxis::CachedTitleAxis(QCPAxisRect* rect, AxisType type, const QColor& background)
    : QCPAxis(rect, type),
      background_(background),
      painter_(WindowAxisPainter::install(this, mAxisPainter)) {
    TickLabelMemo::install(this);
}

void CachedTitleAxis::setDrawnByToolkit(bool toolkit) {
    setTitleCached(!toolkit);
    painter_->setBatched(!toolkit);
}

int CachedTitleAxis::reserved_height() {
    const QFont font = getLabelFont();
    if (reserved_.text != mLabel || reserved_.font != font) {
        // Measured centred, as the toolkit measures it for the margin: that can round up a
        // pixel more than the height the title is drawn in.
        const int flags = Qt::TextDontClip | Qt::AlignHCenter | Qt::AlignVCenter;
        const QRect bounds = QFontMetrics(font).boundingRect(0, 0, 0, 0, flags, mLabel);
        reserved_ = {mLabel, font, bounds.height(), bounds.width()};
    }
    return reserved_.height;
}

int CachedTitleAxis::calculateMargin() {
    if (!cached_ || !visible() || mLabel.isEmpty()) return QCPAxis::calculateMargin();
    // The toolkit's margin without the title (which it keeps until something changes), plus
    // the title's line and its padding, as the toolkit adds them.
    const QString title = std::exchange(mLabel, QString());
    const int margin = QCPAxis::calculateMargin();
    mLabel = title;
    return margin + reserved_height() + labelPadding();
}

QRect CachedTitleAxis::title_area(int height) const {
    // The same steps as the toolkit's axis painter: from the axis line past the outward ticks,
    // the tick labels as drawn (their extent is what the painter recorded) and the padding.
    const QCPAxisPainterPrivate& p = *mAxisPainter;
    const QRect rect = p.axisRect;
    int margin = std::max(0, std::max(p.tickLengthOut, p.subTickLengthOut));
    if (!p.tickLabels.isEmpty()) {
        const QRect labels = p.tickLabelsSelectionBox();
        margin += p.tickLabelPadding + (orientation() == Qt::Horizontal
                                            ? std::abs(labels.bottom() - labels.top())
                                            : std::abs(labels.right() - labels.left()));
    }
    margin += p.labelPadding;
    switch (axisType()) {
        case atLeft:
            // Rotated about the rect's bottom left corner (pixel coordinates of the corner):
            // the text runs up from the bottom edge over the rect's height.
            return QRect(rect.left() - p.offset - margin - height, rect.top() - 1, height, rect.height());
        case atRight:
            return QRect(rect.right() + p.offset + margin, rect.top() - 1, height, rect.height());
        case atTop:
            return QRect(rect.left(), rect.top() - p.offset - margin - height, rect.width(), height);
        case atBottom:
            return QRect(rect.left(), rect.bottom() + p.offset + margin, rect.width(), height);
    }
    return {};
}

const CachedTitleAxis::Measure& CachedTitleAxis::measure(QCPPainter* painter) {
    const QFont font(getLabelFont(), painter->device());
    if (measure_.text != mLabel || measure_.font != font) {
        // As the toolkit's painter measures the title it draws.
        const QRect bounds = QFontMetrics(font).boundingRect(0, 0, 0, 0, Qt::TextDontClip, mLabel);
        measure_ = {mLabel, font, bounds.height(), bounds.width()};
    }
    return measure_;
}

void CachedTitleAxis::paint_title(QPainter& painter, const QRect& area, int height) const {
    // The toolkit's own calls, from the same corner: whole pixels apart, so the glyphs fall on
    // the pixel grid as they do on the canvas.
    const int flags = Qt::TextDontClip | Qt::AlignCenter;
    switch (axisType()) {
        case atLeft:
            painter.translate(0, area.height());
            painter.rotate(-90);
            painter.drawText(0, 0, area.height(), height, flags, mLabel);
            break;
        case atRight:
            painter.translate(area.width(), 0);
            painter.rotate(90);
            painter.drawText(0, 0, area.height(), height, flags, mLabel);
            break;
        default:
            painter.drawText(0, 0, area.width(), height, flags, mLabel);
    }
}

const QImage& CachedTitleAxis::picture(QCPPainter* painter, const QRect& area, int height) {
    const QFont font = getLabelFont();
    const QColor color = getLabelColor();
    const qreal ratio = painter->device()->devicePixelRatioF();
    Picture& pic = picture_;
    if (pic.text == mLabel && pic.font == font && pic.color == color && pic.size == area.size() &&
        pic.pixel_ratio == ratio)
        return pic.image;
    // Opaque: copied onto the canvas without blending. Same resolution as the canvas, so that
    // fonts sized in points come out the same size.
    pic = {mLabel, font, color, area.size(), ratio, QImage(area.size() * ratio, QImage::Format_RGB32)};
    pic.image.setDevicePixelRatio(ratio);
    pic.image.setDotsPerMeterX(qRound(painter->device()->logicalDpiX() / 0.0254));
    pic.image.setDotsPerMeterY(qRound(painter->device()->logicalDpiY() / 0.0254));
    pic.image.fill(background_);
    QPainter title(&pic.image);
    title.setRenderHints(painter->renderHints());
    title.setFont(font);
    title.setPen(QPen(color));
    paint_title(title, area, height);
    return pic.image;
}

void CachedTitleAxis::draw(QCPPainter* painter) {
    // Vector exports and unusual painters draw the title as text.
    const bool plain = painter->modes().testFlag(QCPPainter::pmVectorized) ||
                       painter->modes().testFlag(QCPPainter::pmNoCaching) ||
                       !painter->transform().isIdentity() || tickLabelSide() != lsOutside;
    if (!cached_ || plain || mLabel.isEmpty()) {
        QCPAxis::draw(painter);
        return;
    }
    const QString title = std::exchange(mLabel, QString());
    QCPAxis::draw(painter);
    mLabel = title;
    const Measure& m = measure(painter);
    const QRect area = title_area(m.height);
    const int room = orientation() == Qt::Horizontal ? area.width() : area.height();
    if (m.length <= room) {
        painter->drawImage(area.topLeft(), picture(painter, area, m.height));
        return;
    }
    // Longer than the axis: the title reaches past its area, over whatever lies there.
    painter->save();
    painter->setFont(getLabelFont());
    painter->setPen(QPen(getLabelColor()));
    painter->translate(area.topLeft());
    paint_title(*painter, area, m.height);
    painter->restore();
}

void use_cached_title_axes(QCPAxisRect* rect, const QColor& background) {
    QCPAxis* replaced[2] = {};
    const QCPAxis::AxisType types[2] = {QCPAxis::atBottom, QCPAxis::atLeft};
    for (int i = 0; i < 2; ++i) {
        auto* axis = new CachedTitleAxis(rect, types[i], background);
        if (QCPAxis* old = rect->axis(types[i])) {
            axis->setRange(old->range());
            axis->setVisible(old->visible());
            axis->grid()->setVisible(old->grid()->visible());
            axis->grid()->setPen(old->grid()->pen());
            axis->grid()->setZeroLinePen(old->grid()->zeroLinePen());
            rect->removeAxis(old);
        }
        rect->addAxis(types[i], axis);
        replaced[i] = axis;
    }
    rect->setRangeDragAxes(replaced[0], replaced[1]);
    rect->setRangeZoomAxes(replaced[0], replaced[1]);
    // The hidden top and right axes work out their ticks and labels at every redraw too.
    for (QCPAxis* axis : rect->axes())
        if (!axis->ticker().dynamicCast<TickLabelMemo>()) TickLabelMemo::install(axis);
}
