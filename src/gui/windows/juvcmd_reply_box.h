#pragma once
// The commander's exchange view: one time-stamped, coloured line per entry; exchanges are
// separated by an empty line.
#include <QString>
#include <QTextEdit>

class ReplyBox : public QTextEdit {
    Q_OBJECT
public:
    explicit ReplyBox(QWidget* parent = nullptr);

public Q_SLOTS:
    // Appends "<time stamp> : <text>" in `colour` (a colour name) as one line. The text is
    // shown as it is (no markup); line breaks inside it become blanks.
    void add(const QString& text, const QString& colour = QStringLiteral("black"));
    // Starts a new exchange: an empty line, unless the view is empty or already separated.
    void newBlock();
};

// Local time with milliseconds, e.g. "2024-01-31 15:45:02.123".
QString reply_time_stamp();
