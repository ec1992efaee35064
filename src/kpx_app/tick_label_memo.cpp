/*
 * Answers repeated label requests from a hash, and formats through QCPAxisTicker only on a miss;
 * install copies the old ticker's settings before the axis replaces it.
 */
#include "kpx_app/tick_label_memo.h"

#include <cstring>

QSharedPointer<TickLabelMemo> TickLabelMemo::install(QCPAxis* axis) {
    QSharedPointer<TickLabelMemo> memo(new TickLabelMemo);
    if (const QSharedPointer<QCPAxisTicker> old = axis->ticker()) {
        memo->setTickCount(old->tickCount());
        memo->setTickStepStrategy(old->tickStepStrategy());
        memo->setTickOrigin(old->tickOrigin());
    }
    axis->setTicker(memo);
    return memo;
}

QString TickLabelMemo::getTickLabel(double tick, const QLocale& locale, QChar formatChar,
                                    int precision) {
    if (locale != locale_) {
        // Key holds no locale, so labels of the former one would be found again.
        labels_.clear();
        locale_ = locale;
    }
    Key key{0, formatChar.unicode(), precision};
    std::memcpy(&key.tick, &tick, sizeof tick);
    const auto found = labels_.constFind(key);
    if (found != labels_.constEnd()) return *found;
    // Emptied before the insert, so the hash holds at most 256 labels.
    if (labels_.size() >= kMaxLabels) labels_.clear();
    const QString label = QCPAxisTicker::getTickLabel(tick, locale, formatChar, precision);
    labels_.insert(key, label);
    return label;
}
