#pragma once
// Standard message boxes. Every box of the program goes through these helpers, which lets
// tests answer them (see juvui_testing.h) so operator flows run headless.
#include <QList>
#include <QMessageBox>
#include <QString>
#include <exception>

class JUVDevice;
class QUrl;
class QWidget;

// Critical box: the text is prefixed with a red bold "ERROR:".
QMessageBox::StandardButton msgbox_critical(const QString& message, QWidget* parent = nullptr,
                                            const QString& title = QStringLiteral("Error"));

// Critical box for a failed device operation. With an error object, a DeviceError's query is
// shown on a line of its own; the error's text follows in red on a new paragraph.
QMessageBox::StandardButton msgbox_deverr(const QString& text, const std::exception& error,
                                          QWidget* parent = nullptr,
                                          const QString& title = QStringLiteral("Error"));
// The same with the error already rendered as text (no query line).
QMessageBox::StandardButton msgbox_deverr(const QString& text, const QString& error,
                                          QWidget* parent = nullptr,
                                          const QString& title = QStringLiteral("Error"));

// Question box with Yes and No; true for Yes. `default_button` is what Enter answers: No for
// questions whose Yes cannot be undone.
bool msgbox_yesno(QWidget* parent, const QString& title, const QString& text,
                  QMessageBox::StandardButton default_button = QMessageBox::Yes);

// Critical box about a lost link: it closes by itself at close_link_boxes() (the link is back).
void msgbox_link_lost(const QString& message, QWidget* parent = nullptr);
void close_link_boxes();

// Question box with Yes and No whose text is shown as plain text (Qt::PlainText): for text that
// comes from outside, such as a web page, which must not be read as markup. True for Yes.
bool msgbox_yesno_plain(QWidget* parent, const QString& title, const QString& text);

// Information box.
void msgbox_info(QWidget* parent, const QString& title, const QString& text);

// Opens `url` in the system's web browser; without one, an information box shows the address
// for the operator to copy.
void open_web_page(QWidget* parent, const QUrl& url);

// Box for a feature that is not there yet.
void msgbox_NIY(QWidget* parent = nullptr);

// About box: name, version, description and the maker's notice, then for every device given
// (null entries are skipped) its model, serial number and firmware versions. Device failures
// propagate to the caller.
void msgbox_about(QWidget* parent, const QString& name, const QString& description,
                  const QString& version, const QList<JUVDevice*>& devices = {},
                  const QString& appended = QString());

// The About box's message text (what msgbox_about shows).
QString about_text(const QString& name, const QString& description, const QString& version,
                   const QList<JUVDevice*>& devices = {}, const QString& appended = QString());
