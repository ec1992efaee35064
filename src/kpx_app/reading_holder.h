#pragma once
// Holds a reading's label in a layout. A label asks for the window's layouts to be computed
// again whenever its text changes, which a reading does with every report: four times a second
// all of the window's layouts would run for a new number. Held here, a new reading repaints
// its label alone, and the layout runs only when the reading no longer fits.
#include <QFont>
#include <QWidget>
#include <optional>

class QLabel;

class ReadingHolder : public QWidget {
    Q_OBJECT
public:
    // Takes the label as its child, with the label's size limits.
    ReadingHolder(QLabel* label, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* label_;
    // The widest single line found to fit since the last resize, in the font it was measured in.
    struct Fitted {
        QFont font;
        int advance = 0;
    };
    std::optional<Fitted> fitted_;
};
