// GLib at the shell's edge: its errors become platform errors, and GObject
// signals reach C++ callbacks, so no caller writes function-pointer casts or
// frees a GError by hand.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"

namespace korvi {

// GLib's casting macros are C casts; this keeps our code free of them.
template <class T, class U>
T* gobject_cast(U* p) noexcept {
    return reinterpret_cast<T*>(p);
}

// The kind a GError's domain and code map to ("g-file-error-quark:4"), for
// callers that branch on one failure: error.is(gerror_kind(G_FILE_ERROR, G_FILE_ERROR_NOENT)).
std::string gerror_kind(GQuark domain, int code);

// The error's message and kind, leaving the GError to its owner (a signal's
// argument). A null error answers `fallback` with no kind.
platform::Error describe_gerror(const GError* error, std::string_view fallback = "unknown error");

// As describe_gerror, and frees the error: the one step after a GLib call
// that failed through a GError** out-parameter.
platform::Error take_gerror(GError* error, std::string_view fallback = "unknown error");

namespace detail {

template <class F>
GCallback as_gcallback(F* function) noexcept {
    // GObject stores every handler as void(*)() and calls it with the
    // signal's own signature; this is the one place the cast is written.
    return reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(function));
}

template <class Signature>
struct SignalTrampoline;

template <class R, class... Args>
struct SignalTrampoline<R(Args...)> {
    template <class F>
    static R call(Args... args, gpointer data) {
        return (*static_cast<F*>(data))(args...);
    }
    template <class F>
    static void release(gpointer data, GClosure*) {
        delete static_cast<F*>(data);
    }
};

}  // namespace detail

// A plain handler with the signal's C signature, its last argument the data.
// Answers the handler id (0 when the signal does not exist on the instance).
template <class R, class... Args>
gulong connect_signal(gpointer instance, const char* signal, R (*handler)(Args...), gpointer data,
                      GConnectFlags flags = G_CONNECT_DEFAULT) {
    return g_signal_connect_data(instance, signal, detail::as_gcallback(handler), data, nullptr, flags);
}

// As above, and `destroy` frees the data when the handler is disconnected or
// the instance is finalized.
template <class R, class... Args>
gulong connect_signal(gpointer instance, const char* signal, R (*handler)(Args...), gpointer data,
                      GClosureNotify destroy, GConnectFlags flags = G_CONNECT_DEFAULT) {
    return g_signal_connect_data(instance, signal, detail::as_gcallback(handler), data, destroy, flags);
}

// A callable that owns its captures, called with the signal's arguments
// (without the trailing data pointer): connect_signal<void(GtkButton*)>(button,
// "clicked", [this](GtkButton*) { ... }). The callable is destroyed with the
// connection.
template <class Signature, class F>
gulong connect_signal(gpointer instance, const char* signal, F callable, GConnectFlags flags = G_CONNECT_DEFAULT) {
    using Stored = std::decay_t<F>;
    using Trampoline = detail::SignalTrampoline<Signature>;
    auto owned = std::make_unique<Stored>(std::move(callable));
    const gulong id = g_signal_connect_data(instance, signal, detail::as_gcallback(&Trampoline::template call<Stored>),
                                            owned.get(), &Trampoline::template release<Stored>, flags);
    // A connection that was made owns the callable from here on; a refused
    // one (no such signal) leaves it to us.
    if (id != 0) owned.release();
    return id;
}

}  // namespace korvi
