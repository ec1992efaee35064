/*
 * Turns what the operator types into commands and keeps them as the combo box's own items, so the
 * history needs no separate list. Return leads through keyPressEvent() to process(), which either
 * refuses the text or files it and emits execCmd; Up and Down open the list, and a highlighted
 * entry is copied into the edit line.
 */
#include "gui/windows/juvcmd_command_box.h"

#include <QKeyEvent>
#include <QLineEdit>

#include "gui/windows/juvcmd_format.h"

CommandBox::CommandBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setMaxCount(MAX_HISTORY);
    // The history is kept by process(); the combo box must not add entries on Return itself.
    setInsertPolicy(QComboBox::NoInsert);
    setDuplicatesEnabled(false);
    // A completer would replace what is typed by a longer history entry.
    setCompleter(nullptr);
    connect(this, QOverload<int>::of(&QComboBox::highlighted), this, &CommandBox::show_highlighted);
}

QStringList CommandBox::history() const {
    QStringList entries;
    for (int i = 0; i < count(); ++i) entries << itemText(i);
    return entries;
}

void CommandBox::process() {
    const QString command = currentText().trimmed();
    if (command.isEmpty()) return;
    if (is_refused(command)) {
        Q_EMIT status(command, QStringLiteral("blue"));
        Q_EMIT status(REFUSED_TEXT, QStringLiteral("red"));
        clearEditText();
        return;
    }
    // The match is case-sensitive, so "ver" and "VER" stay separate entries, while a repeated
    // "VER" moves to the top.
    const int earlier = findText(command, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (earlier >= 0) removeItem(earlier);
    insertItem(0, command);
    setCurrentIndex(0);
    // setCurrentIndex() has put the command into the edit line, so the line is cleared after that
    // call.
    clearEditText();
    if (count() >= MAX_HISTORY) removeItem(count() - 1);
    Q_EMIT execCmd(command);
}

void CommandBox::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            showPopup();
            event->accept();
            return;
        case Qt::Key_Enter:
        case Qt::Key_Return:
            process();
            event->accept();
            return;
        default:
            QComboBox::keyPressEvent(event);
    }
}

void CommandBox::show_highlighted(int index) {
    if (index < 0) return;
    setEditText(itemText(index));
    lineEdit()->selectAll();
}
