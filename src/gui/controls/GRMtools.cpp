/*
 * Edits and reads a laser diode driver through text commands and blank-separated replies. An input
 * built with a command sends its text when an edit finishes, then replaces it with the value found
 * in the driver's answer or, failing that, in the reply to a second query. The state reader first
 * collects parts that may be absent, then takes one REPORT or, when that raises a device error, a
 * series of single queries brought to the same keys. Inputs hold a plain pointer to the device and
 * do not own it, so the device must outlive them.
 */
#include "gui/controls/GRMtools.h"

#include <QDoubleValidator>
#include <QRegularExpression>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui_guard.h"
#include "juvlog/log.h"

namespace {

const auto& logger() {
    static const auto l = juvlog::get("app.GRMtools");
    return l;
}

// A run of blanks counts as one separator and a blank text gives an empty list, so callers check
// the size or use value(i), which tolerates a missing word.
QStringList words(const QString& text) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.split(blanks, Qt::SkipEmptyParts);
}

QString replyText(const Reply& reply) {
    return reply.is_text() ? reply.text() : reply.display();
}

// Commands asked one by one when the driver does not know "REPORT".
const char* const kFallbackQueries[] = {
    "CURRENT", "TEC",   "TEMP",  "TSET",  "INTERLOCK",  "ILIM",     "AUTOTEC",   "INVERT",
    "ISET",    "KPX",   "VMAX",  "TMIN",  "TMAX",       "TCURRENT", "ITEC",      "VTEC",
    "VLD",     "PID,P", "PID,I", "PID,D", "MODULATION", "KEY",      "PDOVERRIDE"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Labels

dialogLabel::dialogLabel(const QString& text, QWidget* parent, int size)
    : QLabel(text + QLatin1Char(' '), parent) {
    // The text is read as markup, so a literal "<" or "&" has to be escaped by the caller.
    setTextFormat(Qt::RichText);
    setStyleSheet(QString::asprintf("font-size: %dpt", size));
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

bigDialogLabel::bigDialogLabel(const QString& text, QWidget* parent)
    : dialogLabel(text, parent, 15) {}

// ---------------------------------------------------------------------------------------------
// Inputs

dialogInput::dialogInput(QWidget* parent) : QLineEdit(parent) {
    // No command and no connection here: finishing an edit in such a field sends nothing.
    applyStyle(11, 125);
}

dialogInput::dialogInput(const QString& command, QWidget* parent, const QString& units)
    : dialogInput(command, nullptr, parent, units) {
    // The delegated constructor has already connected the slot, which is fine because sendCmd
    // reads grm_ only when it runs. The device is taken from the dialog once, so a later change of
    // the dialog's device is not followed.
    if (auto* owner = dynamic_cast<GrmDialog*>(parent)) grm_ = owner->grm();
}

dialogInput::dialogInput(const QString& command, JUVDevice* grm, QWidget* parent,
                         const QString& units)
    : QLineEdit(parent), command_(command), units_(units), grm_(grm) {
    applyStyle(11, 125);
    connectSend();
}

void dialogInput::applyStyle(int fontSize, int maxWidth) {
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setStyleSheet(QString::asprintf("font-size: %dpt", fontSize));
    // The big inputs run this a second time with their own sizes; the test keeps the first
    // validator instead of adding another child object.
    if (!validator()) {
        auto* numbers = new QDoubleValidator(this);
        // The driver reads a decimal point whatever the desktop's locale.
        numbers->setLocale(QLocale::c());
        setValidator(numbers);
    }
    setMaximumWidth(maxWidth);
}

void dialogInput::connectSend() {
    connect(this, &QLineEdit::editingFinished, this,
            wrap_except(this, &dialogInput::sendCmd, QStringLiteral("sendCmd")));
}

void dialogInput::set(const QString& value, const QString& units) {
    // A reading in another unit is dropped: with units_ "mA", a value in "A" would show a number
    // wrong by a factor of 1000.
    if (!units.isEmpty() && !units_.isEmpty() && units != units_) return;
    // setText also clears the modified flag, so a value shown by the program is not sent back to
    // the driver as an edit.
    setText(value);
    if (hasFocus()) selectAll();
}

void dialogInput::focusSet(const QString& text) {
    // Keeps a periodic reading from overwriting what the user is typing.
    if (hasFocus()) return;
    const QStringList parts = text.split(QLatin1Char(' '));
    set(parts.value(0), parts.value(1));
}

void dialogInput::sendCmd() {
    // editingFinished also comes when the focus leaves an untouched field; only text changed by
    // the user is sent.
    if (!isModified()) return;
    // Cleared before anything can throw. Return followed by loss of focus, perhaps to an error
    // box, emits the signal twice, and the second run must not send again. After a failure the
    // field therefore stays silent until it is edited anew.
    setModified(false);
    if (!grm_) throw AssertionError(QStringLiteral("Not connected"));
    QStringList answer = words(
        replyText(grm_->ask(command_ + QLatin1Char(',') + text() + QLatin1Char(' ') + units_)));
    // For example "OK: Now 120.5 mA" loses its first two words and leaves "120.5" and "mA" for
    // set(). A bare "OK:" leaves nothing, which leads to the query below.
    bool acknowledged = !answer.isEmpty() && answer.first() == QLatin1String("OK:");
    if (acknowledged) {
        answer.removeFirst();
        if (!answer.isEmpty() && answer.first().startsWith(QLatin1String("Now"))) {
            answer.removeFirst();
        }
    }
    // Not acknowledged, or acknowledged without the value: ask what the driver holds now.
    if (!acknowledged || answer.isEmpty()) answer = words(replyText(grm_->ask(command_)));
    // With no value to show, the typed text stays in the field.
    if (answer.isEmpty()) return;
    set(answer.value(0), answer.value(1));
}

bigDialogInput::bigDialogInput(QWidget* parent) : dialogInput(parent) {
    // Overrides the smaller font and width that the base constructor has just applied.
    applyStyle(15, 225);
}

bigDialogInput::bigDialogInput(const QString& command, QWidget* parent, const QString& units)
    : dialogInput(command, parent, units) {
    applyStyle(15, 225);
}

bigDialogInput::bigDialogInput(const QString& command, JUVDevice* grm, QWidget* parent,
                               const QString& units)
    : dialogInput(command, grm, parent, units) {
    applyStyle(15, 225);
}

// ---------------------------------------------------------------------------------------------
// Reading the driver

namespace {

// A value the state map needs; a reply without it is a failure for the caller.
QString need(const TextDict& values, const QString& key) {
    const QString* value = values.find(key);
    if (!value) throw DeviceError(QStringLiteral("Missing value ") + key, QStringLiteral("REPORT"));
    return *value;
}

}  // namespace

bool grmRead(JUVDevice& grm, QVariantMap& config) {
    try {
        // The reply itself is not used: a driver error arrives as an exception, and its text
        // becomes "err", empty when there is none. A text containing "Unknown" is passed on to the
        // caller instead.
        grm.ask(QStringLiteral("STATUS"));
        config[QStringLiteral("err")] = QString();
    } catch (const std::exception& e) {
        const QString text = error_text(e);
        if (text.contains(QLatin1String("Unknown"))) throw;
        config[QStringLiteral("err")] = text;
    }

    try {
        // The ramp and the pending events are optional: any standard exception gives an empty
        // entry and the reading goes on.
        config[QStringLiteral("ramp")] =
            QVariant::fromValue(grm.ask_dict(QStringLiteral("RAMP,INFO")));
    } catch (const std::exception&) {
        config[QStringLiteral("ramp")] = QVariant::fromValue(TextDict());
    }

    try {
        config[QStringLiteral("events")] = replyText(grm.ask(QStringLiteral("LOG,PENDING")));
    } catch (const std::exception&) {
        config[QStringLiteral("events")] = QString();
    }

    TextDict values;
    try {
        values = grm.ask_dict(QStringLiteral("REPORT"));
        // Copied to the name the single queries use, so the maps below need only one key.
        if (const QString* mod = values.find(QStringLiteral("MOD"))) {
            values.insert(QStringLiteral("MODULATION"), *mod);
        }
    } catch (const DeviceError&) {
        // Only a device error leads here; other exceptions from REPORT leave the function.
        values = TextDict();
        for (const char* query : kFallbackQueries) {
            const QString command = QString::fromLatin1(query);
            try {
                // Keeps the number and drops the unit, "25.0 C" becoming "25.0". A blank reply is
                // stored as an empty string, which need() accepts because the key exists.
                values.insert(command, words(replyText(grm.ask(command))).value(0));
            } catch (const DeviceError& e) {
                juvlog::debug(logger(),
                              QStringLiteral("Could not read ") + command + QLatin1Char('.'));
                juvlog::error(logger(), e.debug_string());
                // By now "err", "ramp" and "events" are updated, while the other entries of config
                // are still those of the caller.
                return false;
            }
        }
        // REPORT names these Kp, Ki and Kd; the copies let both ways of reading share the code
        // below.
        values.insert(QStringLiteral("Kp"), values.value(QStringLiteral("PID,P")));
        values.insert(QStringLiteral("Ki"), values.value(QStringLiteral("PID,I")));
        values.insert(QStringLiteral("Kd"), values.value(QStringLiteral("PID,D")));
    }

    QVariantMap hb;
    // Once PDV is present, the other two values are required as well. The single queries do not
    // ask for PDV, so "hb" is empty after a fallback.
    if (values.contains(QStringLiteral("PDV"))) {
        hb[QStringLiteral("v")] = need(values, QStringLiteral("PDV"));
        hb[QStringLiteral("vset")] = need(values, QStringLiteral("PDVSET"));
        hb[QStringLiteral("iset")] = need(values, QStringLiteral("PDISET"));
    }
    const QVariantMap temp{
        {QStringLiteral("onoff"), need(values, QStringLiteral("TEC"))},
        {QStringLiteral("actual"), need(values, QStringLiteral("TEMP"))},
        {QStringLiteral("set"), need(values, QStringLiteral("TSET"))},
        {QStringLiteral("PID,P"), need(values, QStringLiteral("Kp"))},
        {QStringLiteral("PID,I"), need(values, QStringLiteral("Ki"))},
        {QStringLiteral("PID,D"), need(values, QStringLiteral("Kd"))},
        {QStringLiteral("invert"), need(values, QStringLiteral("INVERT"))},
        {QStringLiteral("tmax"), need(values, QStringLiteral("TMAX"))},
        {QStringLiteral("tmin"), need(values, QStringLiteral("TMIN"))},
        {QStringLiteral("TECiMax"), need(values, QStringLiteral("TCURRENT"))},
        {QStringLiteral("itec"), need(values, QStringLiteral("ITEC"))},
        {QStringLiteral("vtec"), need(values, QStringLiteral("VTEC"))},
        {QStringLiteral("autotec"), need(values, QStringLiteral("AUTOTEC"))},
    };
    const QVariantMap curr{
        {QStringLiteral("onoff"), need(values, QStringLiteral("CURRENT"))},
        {QStringLiteral("set"), need(values, QStringLiteral("ISET"))},
        {QStringLiteral("vmax"), need(values, QStringLiteral("VMAX"))},
        {QStringLiteral("pdoverride"), need(values, QStringLiteral("PDOVERRIDE"))},
        {QStringLiteral("actual"), need(values, QStringLiteral("KPX"))},
        {QStringLiteral("lim"), need(values, QStringLiteral("ILIM"))},
        {QStringLiteral("vld"), need(values, QStringLiteral("VLD"))},
        {QStringLiteral("modulation"), need(values, QStringLiteral("MODULATION"))},
    };
    const QString interlock = need(values, QStringLiteral("INTERLOCK"));
    const QString key = need(values, QStringLiteral("KEY"));
    // Written only after every need() has succeeded, so a missing value throws without leaving a
    // mix of old and new readings in these five entries.
    config[QStringLiteral("hb")] = hb;
    config[QStringLiteral("temp")] = temp;
    config[QStringLiteral("curr")] = curr;
    config[QStringLiteral("interlock")] = interlock;
    config[QStringLiteral("key")] = key;
    return true;
}

void grmVersion(JUVDevice& grm, QVariantMap& config) {
    const QString reply = replyText(grm.ask(QStringLiteral("INFO")));
    const QStringList fields = words(reply);
    // Checked before config is touched; the first word is not used, the next three are.
    if (fields.size() < 4) {
        throw DeviceError(QStringLiteral("Invalid INFO reply ") + reply, QStringLiteral("INFO"),
                          grm.connection());
    }
    config[QStringLiteral("boardinfo")] = fields[1];
    config[QStringLiteral("firmwareversion")] = fields[2];
    config[QStringLiteral("serialnum")] = fields[3];
    // Firmware "0.97" gives false, "1.02" and "10.2" give true.
    config[QStringLiteral("newtype")] = !fields[2].startsWith(QLatin1String("0."));
    config[QStringLiteral("iap")] = reply.contains(QLatin1String("IAP"));
}

bool isEnabled(const QString& text) {
    static const QStringList off{QStringLiteral("OFF"), QStringLiteral("NO"),
                                 QStringLiteral("NONE"), QStringLiteral("0")};
    // The comparison is case-sensitive, so "off" gives true, and so does an empty text.
    return !off.contains(text);
}
