#include "gui/windows/juvcmd_reply_box.h"

#include <QColor>
#include <QDateTime>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

QString reply_time_stamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

ReplyBox::ReplyBox(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QTextEdit::NoWrap);
}

void ReplyBox::add(const QString& text, const QString& colour) {
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));

    QTextCharFormat format;
    format.setForeground(QColor(colour));
    // Inserted as plain text, so replies holding "<", ">" or "&" show exactly as received.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(reply_time_stamp() + QStringLiteral(" : ") + line, format);
    cursor.insertBlock();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void ReplyBox::newBlock() {
    // After every entry the last block is the empty one that ends it; an exchange is separated
    // by one more empty block.
    const QTextBlock last = document()->lastBlock();
    if (document()->isEmpty() || !last.previous().isValid() || last.previous().text().isEmpty())
        return;
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
}
