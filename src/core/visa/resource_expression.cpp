/*
 * Turns a VISA search expression into a regular expression and tests a resource name against it.
 * matches() hands the expression to to_pattern(), which walks it once from left to right, then
 * anchors the result so that it has to cover the whole name. Both report a malformed expression
 * through invalid(), so callers see one kind of error.
 */
#include "core/visa/resource_expression.h"

#include <QRegularExpression>

#include "core/visa/visa_error.h"

namespace visa {

namespace {

[[noreturn]] void invalid(const QString& expression) {
    throw VisaError(QStringLiteral("VI_ERROR_INV_EXPR"),
                    QStringLiteral("Invalid resource expression: %1").arg(expression));
}

// Translates one VISA expression into a regular expression pattern (unanchored).
QString to_pattern(const QString& expression) {
    QString out;
    int depth = 0;
    bool can_repeat = false;  // "*" and "+" need something before them
    for (int i = 0; i < expression.size(); ++i) {
        const QChar c = expression.at(i);
        if (c == QLatin1Char('\\')) {
            if (++i >= expression.size()) invalid(expression);
            out += QRegularExpression::escape(QString(expression.at(i)));
            can_repeat = true;
        } else if (c == QLatin1Char('?')) {
            out += QLatin1Char('.');
            can_repeat = true;
        } else if (c == QLatin1Char('*') || c == QLatin1Char('+')) {
            if (!can_repeat) invalid(expression);
            out += c;
            // A quantifier cannot itself be repeated: "a*+" is refused, where a regular expression
            // would read it as a possessive quantifier.
            can_repeat = false;
        } else if (c == QLatin1Char('[')) {
            QString cls = QStringLiteral("[");
            int j = i + 1;
            if (j < expression.size() && expression.at(j) == QLatin1Char('^')) {
                cls += QLatin1Char('^');
                ++j;
            }
            bool closed = false;
            bool empty = true;
            for (; j < expression.size(); ++j) {
                const QChar k = expression.at(j);
                // A "]" directly after "[" or "[^" is an ordinary member: "[]a]" becomes "[\]a]",
                // while "[]" stays unclosed and is refused.
                if (k == QLatin1Char(']') && !empty) {
                    closed = true;
                    break;
                }
                // "-" is left unescaped so that ranges such as 0-9 keep their meaning.
                if (k == QLatin1Char('\\') || k == QLatin1Char('[') || k == QLatin1Char(']') ||
                    k == QLatin1Char('^')) {
                    cls += QLatin1Char('\\');
                }
                cls += k;
                empty = false;
            }
            if (!closed) invalid(expression);
            out += cls + QLatin1Char(']');
            i = j;
            can_repeat = true;
        } else if (c == QLatin1Char('(')) {
            ++depth;
            out += c;
            can_repeat = false;
        } else if (c == QLatin1Char(')')) {
            if (--depth < 0) invalid(expression);
            out += c;
            can_repeat = true;
        } else if (c == QLatin1Char('|')) {
            out += c;
            can_repeat = false;
        } else {
            out += QRegularExpression::escape(QString(c));
            can_repeat = true;
        }
    }
    if (depth != 0) invalid(expression);
    return out;
}

}  // namespace

bool matches(const QString& expression, const QString& resource) {
    // The group holds both anchors on all alternatives: "a|b" becomes \A(?:a|b)\z, whereas \Aa|b\z
    // would also accept "ax".
    const QRegularExpression re(QStringLiteral("\\A(?:%1)\\z").arg(to_pattern(expression)),
                                QRegularExpression::CaseInsensitiveOption);
    // Catches what the translation lets through, such as the reversed range "[9-0]".
    if (!re.isValid()) invalid(expression);
    return re.match(resource).hasMatch();
}

}  // namespace visa
