/*
 * Builds the program's message boxes and sends them through show_box, which either hands a record
 * to an installed responder or runs a modal QMessageBox, and returns the button chosen. The public
 * helpers add only the markup, buttons and kind; the About text is first assembled from live
 * device replies. Function-local statics hold the responder, the URL opener and the list of open
 * link boxes, so these are shared by the whole process.
 */
#include "gui/toolkit/juvui_msgbox.h"

#include <QDate>
#include <QDesktopServices>
#include <QUrl>
#include <QPointer>
#include <QStringList>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui_testing.h"

namespace juvui::testing {
namespace {
// Built on first use; an empty function means that real boxes are shown.
MsgboxResponder& msgbox_responder() {
    static MsgboxResponder responder;
    return responder;
}
}  // namespace

MsgboxResponder set_msgbox_responder(MsgboxResponder responder) {
    // A moved-from std::function has an unspecified state, so the slot is valid again only after
    // the assignment that follows.
    MsgboxResponder previous = std::move(msgbox_responder());
    msgbox_responder() = std::move(responder);
    return previous;
}

namespace {
UrlOpener& url_opener() {
    static UrlOpener opener;
    return opener;
}
}  // namespace

UrlOpener set_url_opener(UrlOpener opener) {
    UrlOpener previous = std::move(url_opener());
    url_opener() = std::move(opener);
    return previous;
}

bool open_url(const QUrl& url) {
    // An installed opener's answer is final: false does not lead to a try with the desktop's
    // browser.
    if (const auto& opener = url_opener()) return opener(url);
    return QDesktopServices::openUrl(url);
}

MsgboxRecorder::MsgboxRecorder(QMessageBox::StandardButton answer_button) : answer(answer_button) {
    // The responder captures this, so the recorder must stay at its address. It reads answer at
    // each box, so a test can change the reply between two boxes.
    previous_ = set_msgbox_responder([this](const MsgboxRecord& record) {
        records.push_back(record);
        return answer;
    });
}

MsgboxRecorder::~MsgboxRecorder() {
    // Nested recorders must end in reverse order of creation. Each puts back what it found, so an
    // inner one outliving the outer would reinstall a responder that points to a dead object.
    set_msgbox_responder(std::move(previous_));
}

}  // namespace juvui::testing

namespace {

using juvui::testing::MsgboxKind;

// The boxes about a lost link that are open now.
QList<QPointer<QMessageBox>>& link_boxes() {
    static QList<QPointer<QMessageBox>> boxes;
    return boxes;
}

QMessageBox::StandardButton show_box(MsgboxKind kind, QWidget* parent, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button =
                                         QMessageBox::NoButton,
                                     bool closes_with_link = false,
                                     Qt::TextFormat format = Qt::RichText) {
    // Tested before a widget is built, so nothing is drawn. A box answered here never enters
    // link_boxes(), and close_link_boxes() has no effect on it.
    if (const auto& responder = juvui::testing::msgbox_responder())
        return responder({kind, title, text, buttons, parent, default_button, closes_with_link});

    QMessageBox::Icon icon = QMessageBox::Information;
    if (kind == MsgboxKind::Critical) icon = QMessageBox::Critical;
    if (kind == MsgboxKind::Question) icon = QMessageBox::Question;
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(format);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    // Must come before exec(), which blocks in a nested event loop: close_link_boxes() can run
    // only from inside that loop and has to find the box there.
    if (closes_with_link) link_boxes().append(&box);
    const auto answer = static_cast<QMessageBox::StandardButton>(box.exec());
    // The box lives on this stack frame, so its entry goes before the return. For a box that was
    // not listed this does nothing.
    link_boxes().removeAll(&box);
    return answer;
}

}  // namespace

QMessageBox::StandardButton msgbox_critical(const QString& message, QWidget* parent,
                                            const QString& title) {
    return show_box(MsgboxKind::Critical, parent, title,
                    QStringLiteral("<font color=red><b>ERROR:</b></font> ") + message,
                    QMessageBox::Ok);
}

QMessageBox::StandardButton msgbox_deverr(const QString& text, const std::exception& error,
                                          QWidget* parent, const QString& title) {
    QString message = text;
    // Other error types give null here and get no query line. Text "Read failed" with query "INFO"
    // and error "timeout" becomes "Read failed<p>Query: INFO<p><font color=red>timeout".
    if (const auto* dev_error = dynamic_cast<const DeviceError*>(&error)) {
        if (dev_error->query) message += QStringLiteral("<p>Query: ") + *dev_error->query;
    }
    return msgbox_deverr(message, error_text(error), parent, title);
}

QMessageBox::StandardButton msgbox_deverr(const QString& text, const QString& error,
                                          QWidget* parent, const QString& title) {
    return msgbox_critical(text + QStringLiteral("<p><font color=red>") + error, parent, title);
}

bool msgbox_yesno(QWidget* parent, const QString& title, const QString& text,
                  QMessageBox::StandardButton default_button) {
    // Every answer other than Yes, also one from a responder, counts as no.
    return show_box(MsgboxKind::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No,
                    default_button) == QMessageBox::Yes;
}

// show_box renders rich text by default, so the message is escaped: "a < b" is passed as "a &lt;
// b" and reads as written.
void msgbox_link_lost(const QString& message, QWidget* parent) {
    show_box(MsgboxKind::Critical, parent, QStringLiteral("Driver not answering"),
             message.toHtmlEscaped(), QMessageBox::Ok, QMessageBox::Ok, true);
}

void close_link_boxes() {
    // done() hides the box and tells its nested loop to end. show_box removes the entry only after
    // control has returned to exec(), so the list does not change during this walk.
    for (const QPointer<QMessageBox>& box : link_boxes())
        if (box) box->done(QMessageBox::Ok);
}

bool msgbox_yesno_plain(QWidget* parent, const QString& title, const QString& text) {
    return show_box(MsgboxKind::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::NoButton, false, Qt::PlainText) == QMessageBox::Yes;
}

void msgbox_info(QWidget* parent, const QString& title, const QString& text) {
    show_box(MsgboxKind::Information, parent, title, text, QMessageBox::Ok);
}

void open_web_page(QWidget* parent, const QUrl& url) {
    if (juvui::testing::open_url(url)) return;
    // Escaped because the address is placed in markup: the "&" between query parameters becomes
    // "&amp;" and cannot be read as the start of an entity.
    const QString address = url.toString().toHtmlEscaped();
    show_box(MsgboxKind::Information, parent, QStringLiteral("No web browser"),
             QStringLiteral("No web browser could be opened. Open this address in a browser "
                            "(it can be selected and copied):<p><b>%1</b>")
                 .arg(address),
             QMessageBox::Ok);
}

void msgbox_NIY(QWidget* parent) {
    msgbox_critical(QStringLiteral("Not implemented yet.<p>Please consult the product manual or "
                                   "Juvitek support for alternatives."),
                    parent);
}

QString about_text(const QString& name, const QString& description, const QString& version,
                   const QList<JUVDevice*>& devices, const QString& appended) {
    // The first arg() call fills %1 to %3 by placeholder number, so version comes before
    // description here, unlike in the parameter list. The second fills %4 with the year of the
    // system clock.
    QString message = QStringLiteral(
                          "<b>%1 v%2</b><br>%3<br>Copyright \u00a9 %4 Juvitek. All rights "
                          "reserved.")
                          .arg(name, version, description)
                          .arg(QDate::currentDate().year());
    QString device_text;
    for (JUVDevice* dev : devices) {
        if (!dev) continue;
        // Each device's lines already end in a break, so this extra one leaves a blank line
        // between two devices.
        if (!device_text.isEmpty()) device_text += QStringLiteral("<br>");
        const QString info = dev->ask(QStringLiteral("INFO")).display();
        const QStringList words = info.split(QLatin1Char(' '));
        // Guards at(0) and at(1) below. An empty reply splits into one empty word and is refused
        // as well.
        if (words.size() < 2)
            throw DeviceError(QStringLiteral("Unexpected INFO reply: ") + info,
                              QStringLiteral("INFO"), dev->connection());
        device_text += QStringLiteral("Model: %1 %2<br>Serial: %3<br>")
                           .arg(words.at(0), words.at(1), words.last());
        for (const auto& [component, ver] : dev->ask_dict(QStringLiteral("VER")))
            device_text += QStringLiteral("%1: v%2<br>").arg(component, ver);
    }
    // Without devices, or with null entries only, the heading is left out too.
    if (!device_text.isEmpty())
        message += QStringLiteral("<p><u>Device information:</u><br>") + device_text;
    message += appended;
    return message;
}

void msgbox_about(QWidget* parent, const QString& name, const QString& description,
                  const QString& version, const QList<JUVDevice*>& devices,
                  const QString& appended) {
    // The text is complete before the box opens, so a device failure throws with no box shown.
    msgbox_info(parent, QStringLiteral("About"),
                about_text(name, description, version, devices, appended));
}
