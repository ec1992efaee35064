#pragma once
// One open link (USB virtual serial port or TCP) to one device of the maker, shared by every
// thread that talks to it. Each exchange runs whole under the device's mutex; failures raise.
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/link/errors.h"
#include "core/link/ordered_dict.h"
#include "core/link/reply.h"

class Link;

inline constexpr int DEFAULT_TCP_PORT = 7802;
inline constexpr double DEFAULT_TIMEOUT = 1.0;
// Largest binary block that ask_bin accepts: far above any scan or event log the devices send.
inline constexpr quint32 MAX_BINARY_REPLY = 16u << 20;
// Largest text reply: over ten times a driver's whole event log. A reply that passes it fails
// at once (ReplyOverrun) instead of growing until the time-out.
inline constexpr int MAX_TEXT_REPLY = 256 << 10;

// The parsed "info" reply.
struct DeviceInfo {
    QString type;
    QString serial;
    QString name;
    QString ver;
    QString code;
    std::optional<QString> model;
    int rev = 0;
    bool iap = false;
};

enum class NumberType { Float, Int };

class JUVDevice {
public:
    // Interprets the address ("COMn", "USB", "/dev/...", host or host:port), opens the link
    // and, with `check`, verifies that the device answers "info". With a minimum version the
    // device's "UC" firmware must be at least that version.
    explicit JUVDevice(const QString& address, std::optional<int> port = std::nullopt,
                       double timeout = DEFAULT_TIMEOUT, const QString& min_version = QString(),
                       bool check = true);
    // Over a link that is already open (a scripted link in tests and fuzzing): no check
    // query is sent. `connection` names the device in messages and is what a later
    // reconnect() opens; `is_usb` chooses how replies are read (serial lines or TCP bursts).
    JUVDevice(std::unique_ptr<Link> link, const QString& connection, bool is_usb);
    ~JUVDevice();
    JUVDevice(const JUVDevice&) = delete;
    JUVDevice& operator=(const JUVDevice&) = delete;

    const QString& connection() const { return connection_; }
    bool is_usb() const { return is_usb_; }
    // JUVDevice("connection")
    QString to_string() const;

    Reply cmd(const QString& command);
    Reply ask(const QString& command);
    TextDict ask_dict(const QString& command);
    QByteArray ask_bin(const QString& command);
    double ask_val(const QString& command, const QString& unit = QString(),
                   NumberType type = NumberType::Float);

    void send(const QString& command);
    void send(const QByteArray& command);
    Reply recv(int chunk = 256);
    qint64 send_raw(const QByteArray& data);
    QByteArray recv_raw(qint64 n);
    QByteArray flush(double wait = 0, int chunk = 256);
    bool has_data(double wait = 0);

    QStringList info(bool query = false);
    DeviceInfo info_dict(bool query = false);
    DeviceInfo dev_info();
    TextDict versions();

    double get_timeout();
    double set_timeout(std::optional<double> timeout = std::nullopt);
    // Closes and reopens the link; without a time-out the link keeps the one it had.
    void reconnect(std::optional<double> timeout = std::nullopt, bool check = true);
    void close();
    bool connected() const;
    // Whether the last exchange left the link out of step with the device (a reply past its
    // cap, or input that would not stop); the next exchange first discards until it is quiet.
    bool out_of_step() const { return out_of_step_.load(); }

private:
    std::shared_ptr<Link> link_or_throw() const;
    void send_locked(Link& link, const QByteArray& data);
    qint64 send_raw_locked(Link& link, const QByteArray& data);
    // One text reply; an overrun leaves the link out of step.
    Reply recv_locked(Link& link, int chunk);
    Reply recv_reply_locked(Link& link, int chunk);
    QByteArray recv_raw_locked(Link& link, qint64 n);
    QByteArray flush_locked(Link& link, double wait, int chunk);
    DeviceError error(const QString& resp, const std::optional<QString>& query) const;

    QString connection_;
    bool is_usb_ = false;
    // Serialises whole exchanges on the link (never taken twice by one operation).
    std::mutex lock_;
    // Written under lock_: a reply overran its cap and its rest may still arrive; the next
    // flush waits for the line to go quiet. Read by out_of_step() from any thread.
    std::atomic<bool> out_of_step_{false};
    // Guards the link pointer itself, so that close() from any thread is safe while an
    // exchange holds its own reference to the link.
    mutable std::mutex link_guard_;
    std::shared_ptr<Link> link_;
    // The link time-out, kept across reconnections.
    std::atomic<double> timeout_{DEFAULT_TIMEOUT};
    // Guards the cached info fields and map.
    mutable std::mutex cache_guard_;
    std::optional<QStringList> info_cache_;
    std::optional<DeviceInfo> info_map_;
};

// true when `tested` is at least `required` (fields compared over the shorter length).
bool check_version(const QString& required, const QString& tested);

// Parses "number [unit][,rest]" and converts between SI-prefixed units of the same base.
double convert_measurement(const QString& value, const QString& out_unit = QString(),
                           const QString& default_unit = QString(),
                           NumberType type = NumberType::Float);
double convert_measurement(double value, const QString& out_unit = QString(),
                           const QString& default_unit = QString());

// Reads a command script on demand: comments after "#" and blank lines skipped.
class ScriptReader {
public:
    explicit ScriptReader(const QString& file_name);  // throws when the file cannot be opened
    ~ScriptReader();
    // The next (line number from 1, command), or nothing at the end.
    std::optional<std::pair<int, QString>> next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
std::unique_ptr<ScriptReader> load_script(const QString& file_name);

// Whether a failure is one of the link ("Not connected", "timed out", "forcibly closed" or a
// USBError) rather than of the device's answer.
bool is_link_failure(const std::exception& error);
// After a link failure, tries a reconnection and answers true; any other failure answers false.
bool reconnectException(const std::exception& error, JUVDevice& device);

// An address as the device link takes it: a serial port ("COMn" with `port`, "USB", "/dev/...",
// cut at the first blank) or "host:port" (the default TCP port added when none is given).
// Throws AssertionError for an empty address.
struct DeviceAddress {
    QString connection;
    bool is_usb = false;
};
DeviceAddress parse_device_address(const QString& address, std::optional<int> port = std::nullopt);
// "host:port" split at the last colon; throws NetworkError("Invalid port in address ...").
std::pair<QString, quint16> split_host_port(const QString& connection);

// The length that a binary reply's 4-byte header announces (little-endian), or nothing for the
// header "ERR:" (an error text follows). Throws DeviceError for a header of another size,
// ReplyOverrun for a length above MAX_BINARY_REPLY.
std::optional<quint32> binary_block_length(const QByteArray& header, const QString& command = QString(),
                                           const std::optional<QString>& dev = std::nullopt);

// The "info" reply cut into its four fields: type, board field, version, name and serial.
QStringList split_identity_line(const QString& reply);
// The "version" reply: "UC" alone for a bare version, else "NAME: ... version ..." entries
// separated by commas or lines. Throws DeviceError for "Command not defined" or a bad entry.
TextDict parse_version_list(const QString& text, const std::optional<QString>& dev = std::nullopt);

// Whether a reply has the form of an "info" reply: type, board field, version[, name serial].
bool is_identity_line(const QString& reply);
// The "info" reply parsed (exposed for tests and the discoverer).
DeviceInfo parse_info(const QStringList& fields);
// Dictionary reply parsing as ask_dict does it; throws DeviceError("Not a dictionary").
TextDict parse_dict(QString reply, const QString& command = QString(),
                    const std::optional<QString>& dev = std::nullopt);
