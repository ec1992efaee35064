/*
 * A line edit with wider margins whose selection is adapted to copying whole values: a double
 * click takes all the text, and copying drops the selection.
 */
#include "gui/controls/editbox.h"

#include <QFont>
#include <QKeyEvent>
#include <QPalette>

EditBox::EditBox(const QString& text, QWidget* parent, Qt::Alignment alignment,
                 std::optional<int> font_size, bool readonly)
    : QLineEdit(text, parent) {
    setAlignment(alignment);
    setTextMargins(4, 4, 4, 4);
    if (font_size) {
        QFont f = font();
        f.setPointSize(*font_size);
        setFont(f);
    }
    // Passes false for dark, so a box created read-only keeps its normal background.
    if (readonly) setReadOnly(true, false);
}

void EditBox::setReadOnly(bool value, bool dark) {
    QLineEdit::setReadOnly(value);
    if (dark) setBackground(QColor(QStringLiteral("#d0d0d0")));
}

void EditBox::setBackground(const QColor& color) {
    QPalette p = palette();
    p.setColor(QPalette::Base, color);
    setPalette(p);
}

void EditBox::mouseDoubleClickEvent(QMouseEvent* event) {
    QLineEdit::mouseDoubleClickEvent(event);
    // Runs after the base class, which selects only the word under the cursor.
    selectAll();
}

void EditBox::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        // Must precede deselect(), as copy() takes the selected text.
        copy();
        deselect();
        return;
    }
    QLineEdit::keyPressEvent(event);
}
