#pragma once
// A ticker that remembers the tick labels it has written. QCustomPlot writes every tick label
// of an axis anew with each redraw (a number formatted through the locale), while the ticks of
// the window's axes mostly stay where they were from one report to the next.
#include <QHash>
#include <QLocale>

#include "gui/controls/qcp.h"

class TickLabelMemo : public QCPAxisTicker {
public:
    // Puts a memo in place of `axis`'s ticker, with the same tick count, strategy and origin.
    static QSharedPointer<TickLabelMemo> install(QCPAxis* axis);

protected:
    QString getTickLabel(double tick, const QLocale& locale, QChar formatChar,
                         int precision) override;

private:
    struct Key {
        quint64 tick;  // the number's bits: 0 and -0 are written differently
        ushort format;
        int precision;
        bool operator==(const Key& o) const {
            return tick == o.tick && format == o.format && precision == o.precision;
        }
    };
    friend uint qHash(const Key& key, uint seed) {
        return qHash(key.tick, seed) ^ qHash(key.format, seed) ^ qHash(key.precision, seed);
    }
    // Ticks come and go as the ranges move: the memo is emptied when it has grown this far.
    static constexpr int kMaxLabels = 256;
    QHash<Key, QString> labels_;
    QLocale locale_;
};
