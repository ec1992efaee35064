#pragma once
// How the window words what went wrong with an operator's action or with the link: the action
// by name, what happened in the operator's terms, and what to do. The link layer's own texts
// ("timed out", "... forcibly closed ...") are matched here and never shown as they are.
#include <QString>
#include <exception>

enum class FailureKind {
    LinkLost,  // the driver did not answer or the link broke: the window reconnects by itself
    Refused,   // the driver answered with an error: its words are shown
    Other,
};

struct ActionFailure {
    FailureKind kind;
    QString text;  // for the operator, plain text
};

// `what` is the action as the operator thinks of it ("switch TEC on", "set the current to
// 12.50 mA").
ActionFailure describe_failure(const QString& what, const std::exception& error);

// The reason of a lost link in the operator's words ("no reply", "the connection was closed");
// other texts (the driver's error replies) as they are.
QString link_loss_reason(const QString& link_text);

// The guards' refusals while the lock is engaged.
inline const QString kUnlockFirstCurrent =
    QStringLiteral("Unlock first: the current cannot change while locked");
inline const QString kUnlockFirstRamp =
    QStringLiteral("Unlock first: the ramp cannot change while locked");
