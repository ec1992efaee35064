#pragma once
// The commander's command entry: an editable combo box whose entries are the command history,
// newest first and without repeats.
#include <QComboBox>
#include <QString>

class CommandBox : public QComboBox {
    Q_OBJECT
public:
    static constexpr int MAX_HISTORY = 20;

    explicit CommandBox(QWidget* parent = nullptr);

    // The history, newest first.
    QStringList history() const;

public Q_SLOTS:
    // Takes the edited text: a refused command is only reported; any other goes to the top of
    // the history and is emitted with execCmd.
    void process();

Q_SIGNALS:
    void execCmd(const QString& command);
    void status(const QString& text, const QString& colour);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void show_highlighted(int index);
};
