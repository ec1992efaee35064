#pragma once
// wrap_except: guards a slot so that any failure is logged and shown in an error box instead of
// escaping into Qt's event loop. The guarded callable accepts the signal's arguments and passes
// the slot as many of them (from the left) as it takes, so it connects like the slot itself:
//
//   connect(btn, &QPushButton::clicked, this, wrap_except(this, [this] { ... }, "start"));
//   connect(box, &DblSpinner::valueChanged, this, WRAP_EXCEPT(this, &KPXApp::set_current));
#include <QObject>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace juvui::detail {

// Logs the failure in flight (called from inside a catch block) and shows it: DeviceError and
// USBError as a device-error box without parent, anything else as a critical box on `window`.
void report_exception(const QString& slot_name, QWidget* window);

QString slot_name_from_expr(const char* expr);  // "&KPXApp::set_current" -> "set_current"

template <class F, class Tup, std::size_t... I>
constexpr bool invocable_with(std::index_sequence<I...>) {
    return std::is_invocable_v<F&, std::tuple_element_t<I, Tup>...>;
}

// The largest n such that F takes the first n arguments of Tup; -1 when none.
template <class F, class Tup, std::size_t N>
constexpr long best_arity() {
    if constexpr (invocable_with<F, Tup>(std::make_index_sequence<N>{}))
        return static_cast<long>(N);
    else if constexpr (N == 0)
        return -1;
    else
        return best_arity<F, Tup, N - 1>();
}

template <class F, class Tup, std::size_t... I>
decltype(auto) call_with(F& f, Tup&& args, std::index_sequence<I...>) {
    return std::invoke(f, std::get<I>(std::forward<Tup>(args))...);
}

template <class F, class... Args>
decltype(auto) call_prefix(F& f, Args&&... args) {
    using Tup = std::tuple<Args&&...>;
    constexpr long n = best_arity<F, Tup, sizeof...(Args)>();
    static_assert(n >= 0, "wrap_except: the slot cannot be called with the signal's arguments");
    return call_with(f, Tup(std::forward<Args>(args)...),
                     std::make_index_sequence<static_cast<std::size_t>(n)>{});
}

// The slot as a callable taking the signal's arguments only (member functions bound to `window`).
// The return types are spelled out so that non-matching argument counts are not viable.
template <class Obj, class F>
auto make_target(Obj* window, F slot) {
    if constexpr (std::is_member_function_pointer_v<F>) {
        return [window, slot](auto&&... args)
                   -> decltype(std::invoke(slot, window, std::forward<decltype(args)>(args)...)) {
            return std::invoke(slot, window, std::forward<decltype(args)>(args)...);
        };
    } else {
        (void)window;
        return [slot](auto&&... args) mutable -> decltype(std::invoke(
                                                  slot, std::forward<decltype(args)>(args)...)) {
            return std::invoke(slot, std::forward<decltype(args)>(args)...);
        };
    }
}

template <class Obj>
QWidget* window_of(Obj* obj) {
    if constexpr (std::is_base_of_v<QObject, Obj>)
        return qobject_cast<QWidget*>(obj);
    else
        return nullptr;
}

}  // namespace juvui::detail

// Guards `slot` (a lambda, function or member function of `window`). On success the guarded
// callable returns the slot's result (as std::optional for non-void slots); after a failure it
// returns nothing and the failure does not propagate. `name` is the slot's name as shown in the
// error box.
template <class Obj, class F>
auto wrap_except(Obj* window, F slot, const QString& name = QString()) {
    QString slot_name = name;
    if (slot_name.isEmpty()) {
        if constexpr (std::is_member_function_pointer_v<F>)
            slot_name = QStringLiteral("slot");
        else
            slot_name = QStringLiteral("<lambda>");
    }
    auto target = juvui::detail::make_target(window, std::move(slot));
    return [window, target, slot_name](auto&&... args) mutable {
        using R =
            decltype(juvui::detail::call_prefix(target, std::forward<decltype(args)>(args)...));
        if constexpr (std::is_void_v<R>) {
            try {
                juvui::detail::call_prefix(target, std::forward<decltype(args)>(args)...);
            } catch (...) {
                juvui::detail::report_exception(slot_name, juvui::detail::window_of(window));
            }
        } else {
            using V = std::decay_t<R>;
            try {
                return std::optional<V>(
                    juvui::detail::call_prefix(target, std::forward<decltype(args)>(args)...));
            } catch (...) {
                juvui::detail::report_exception(slot_name, juvui::detail::window_of(window));
            }
            return std::optional<V>();
        }
    };
}

// wrap_except with the member function's own name shown in the box.
#define WRAP_EXCEPT(window, member) \
    wrap_except((window), (member), ::juvui::detail::slot_name_from_expr(#member))
