#include "gui/toolkit/juvui_msgbox.h"

#include <QDate>
#include <QStringList>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui_testing.h"

namespace juvui::testing {
namespace {
MsgboxResponder& msgbox_responder() {
    static MsgboxResponder responder;
    return responder;
}
}  // namespace

MsgboxResponder set_msgbox_responder(MsgboxResponder responder) {
    MsgboxResponder previous = std::move(msgbox_responder());
    msgbox_responder() = std::move(responder);
    return previous;
}

MsgboxRecorder::MsgboxRecorder(QMessageBox::StandardButton answer_button) : answer(answer_button) {
    previous_ = set_msgbox_responder([this](const MsgboxRecord& record) {
        records.push_back(record);
        return answer;
    });
}

MsgboxRecorder::~MsgboxRecorder() {
    set_msgbox_responder(std::move(previous_));
}

}  // namespace juvui::testing

namespace {

using juvui::testing::MsgboxKind;

QMessageBox::StandardButton show_box(MsgboxKind kind, QWidget* parent, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     Qt::TextFormat format = Qt::RichText) {
    if (const auto& responder = juvui::testing::msgbox_responder())
        return responder({kind, title, text, buttons, parent});

    QMessageBox::Icon icon = QMessageBox::Information;
    if (kind == MsgboxKind::Critical) icon = QMessageBox::Critical;
    if (kind == MsgboxKind::Question) icon = QMessageBox::Question;
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(format);
    return static_cast<QMessageBox::StandardButton>(box.exec());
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
    if (const auto* dev_error = dynamic_cast<const DeviceError*>(&error)) {
        if (dev_error->query) message += QStringLiteral("<p>Query: ") + *dev_error->query;
    }
    return msgbox_deverr(message, error_text(error), parent, title);
}

QMessageBox::StandardButton msgbox_deverr(const QString& text, const QString& error,
                                          QWidget* parent, const QString& title) {
    return msgbox_critical(text + QStringLiteral("<p><font color=red>") + error, parent, title);
}

bool msgbox_yesno(QWidget* parent, const QString& title, const QString& text) {
    return show_box(MsgboxKind::Question, parent, title, text,
                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool msgbox_yesno_plain(QWidget* parent, const QString& title, const QString& text) {
    return show_box(MsgboxKind::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No,
                    Qt::PlainText) == QMessageBox::Yes;
}

void msgbox_info(QWidget* parent, const QString& title, const QString& text) {
    show_box(MsgboxKind::Information, parent, title, text, QMessageBox::Ok);
}

void msgbox_NIY(QWidget* parent) {
    msgbox_critical(QStringLiteral("Not implemented yet.<p>Please consult the product manual or "
                                   "Juvitek support for alternatives."),
                    parent);
}

QString about_text(const QString& name, const QString& description, const QString& version,
                   const QList<JUVDevice*>& devices, const QString& appended) {
    QString message = QStringLiteral(
                          "<b>%1 v%2</b><br>%3<br>Copyright \u00a9 %4 Juvitek. All rights "
                          "reserved.")
                          .arg(name, version, description)
                          .arg(QDate::currentDate().year());
    QString device_text;
    for (JUVDevice* dev : devices) {
        if (!dev) continue;
        if (!device_text.isEmpty()) device_text += QStringLiteral("<br>");
        const QString info = dev->ask(QStringLiteral("INFO")).display();
        const QStringList words = info.split(QLatin1Char(' '));
        if (words.size() < 2)
            throw DeviceError(QStringLiteral("Unexpected INFO reply: ") + info,
                              QStringLiteral("INFO"), dev->connection());
        device_text += QStringLiteral("Model: %1 %2<br>Serial: %3<br>")
                           .arg(words.at(0), words.at(1), words.last());
        for (const auto& [component, ver] : dev->ask_dict(QStringLiteral("VER")))
            device_text += QStringLiteral("%1: v%2<br>").arg(component, ver);
    }
    if (!device_text.isEmpty())
        message += QStringLiteral("<p><u>Device information:</u><br>") + device_text;
    message += appended;
    return message;
}

void msgbox_about(QWidget* parent, const QString& name, const QString& description,
                  const QString& version, const QList<JUVDevice*>& devices,
                  const QString& appended) {
    msgbox_info(parent, QStringLiteral("About"),
                about_text(name, description, version, devices, appended));
}
