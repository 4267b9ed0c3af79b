// GLib at the shell's edge: GErrors as platform errors, signals to C++
// callables, and the page event script.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <memory>

#include "korvi/glib.hpp"
#include "korvi/webview.hpp"

namespace {

// Checks the places where C++ code meets GLib and the page: a GError turned into a platform error,
// handlers connected to a GObject signal, and the script text that dispatches a DOM event. The
// first two are mostly about ownership, that is, who frees an error and when a connected callable
// is released. The script cases compare whole strings, so any change to the generated text shows
// up here.
TEST(GError, BecomesAPlatformErrorWithItsDomainAndCode) {
    GError* missing = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "No such file");
    const platform::Error error = korvi::take_gerror(missing);  // freed: LeakSanitizer would say otherwise
    EXPECT_EQ(error.message, "No such file");
    // The kind is the pair of domain and code: the next two lines change one part each, and
    // neither matches.
    EXPECT_TRUE(error.is(korvi::gerror_kind(G_FILE_ERROR, G_FILE_ERROR_NOENT)));
    EXPECT_FALSE(error.is(korvi::gerror_kind(G_FILE_ERROR, G_FILE_ERROR_ACCES)));
    EXPECT_FALSE(error.is(korvi::gerror_kind(G_IO_ERROR, G_FILE_ERROR_NOENT)));

    // A null error is allowed and yields the fallback text; an error with an empty message, as
    // below, gets the fallback too.
    EXPECT_EQ(korvi::take_gerror(nullptr, "script evaluation failed"), platform::Error("script evaluation failed"));
    GError* empty = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "");
    EXPECT_EQ(korvi::take_gerror(empty, "snapshot failed").message, "snapshot failed");

    // Unlike take_gerror, describe_gerror does not free its argument, so the error is still
    // readable afterwards and has to be freed here.
    GError* borrowed = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
    EXPECT_EQ(korvi::describe_gerror(borrowed).message, "Operation was cancelled");
    EXPECT_EQ(borrowed->code, G_IO_ERROR_CANCELLED) << "describe leaves the error to its owner";
    g_error_free(borrowed);
}

// A plain C handler: the pointer given when connecting arrives as the last argument, so the int
// must live as long as the connection can fire.
void count_cancel(GCancellable*, gpointer data) { ++*static_cast<int*>(data); }

TEST(Signals, PlainHandlersAndOwningCallablesAreConnectedAndReleased) {
    GCancellable* cancellable = g_cancellable_new();
    int plain = 0;
    const gulong plain_id = korvi::connect_signal(cancellable, "cancelled", count_cancel, &plain);
    EXPECT_NE(plain_id, 0u);

    auto captured = std::make_shared<int>(0);
    // Watches the counter without keeping it alive: once the test drops its own reference, it
    // lives exactly as long as the callable that captured it.
    std::weak_ptr<int> watch = captured;
    GCancellable* seen = nullptr;
    // The signature is spelled out because a lambda with captures is no C function pointer from
    // which the handler's arguments could be read.
    const gulong owning_id = korvi::connect_signal<void(GCancellable*)>(
        cancellable, "cancelled", [captured, &seen](GCancellable* source) {
            ++*captured;
            seen = source;
        });
    EXPECT_NE(owning_id, 0u);
    captured.reset();
    EXPECT_FALSE(watch.expired()) << "the connection owns the callable";

    // Emission is synchronous: both handlers have run when this returns, so the counts can be read
    // without a main loop.
    g_cancellable_cancel(cancellable);
    EXPECT_EQ(plain, 1);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(*watch.lock(), 1);
    EXPECT_EQ(seen, cancellable);

    // Done while the object is still alive, so it is the disconnect and not the object's end that
    // releases the callable.
    g_signal_handler_disconnect(cancellable, owning_id);
    EXPECT_TRUE(watch.expired()) << "disconnecting frees the callable";
    g_object_unref(cancellable);
}

// Texts that would end a string literal or a line in a script travel as data.
TEST(DomEventScript, TypeAndDetailAreJsonLiterals) {
    struct Case {
        std::string type;
        nlohmann::json detail;
        std::string expected;
    };
    const Case cases[] = {
        {"zentrova:window-state", {{"maximized", true}},
         R"(window.dispatchEvent(new CustomEvent("zentrova:window-state",{detail:{"maximized":true}}));)"},
        {"zentrova:history-changed", nullptr,
         R"(window.dispatchEvent(new CustomEvent("zentrova:history-changed",{detail:null}));)"},
        {"x'));alert(1);//", {{"message", "a\"b</script>\u2028c"}},
         R"(window.dispatchEvent(new CustomEvent("x'));alert(1);//",{detail:{"message":"a\"b</script>\u2028c"}}));)"},
        {"bytes", std::string("\xff"),
         R"(window.dispatchEvent(new CustomEvent("bytes",{detail:"\ufffd"}));)"},
    };
    for (const auto& c : cases) EXPECT_EQ(korvi::dom_event_script(c.type, c.detail), c.expected) << c.type;
}

// A page that lists the detail's keys sees them in the order they were built.
TEST(DomEventScript, AnOrderedDetailKeepsItsOrder) {
    // A plain json object sorts its keys, which would give focused, fullscreen, maximized; the
    // ordered type keeps the order of these assignments.
    nlohmann::ordered_json state;
    state["maximized"] = false;
    state["fullscreen"] = false;
    state["focused"] = true;
    EXPECT_EQ(korvi::dom_event_script("zentrova:window-state", state),
              R"(window.dispatchEvent(new CustomEvent("zentrova:window-state",)"
              R"({detail:{"maximized":false,"fullscreen":false,"focused":true}}));)");
}

TEST(DomEventScript, AnOriginLimitsItToThatTopDocument) {
    // The guard sits in a function so that it can return early: in a frame, or in a document of
    // another origin, nothing is dispatched. The origin is written as a quoted literal, like the
    // type.
    EXPECT_EQ(korvi::dom_event_script("zentrova:gateway-notice", {{"message", "hi"}}, "korvi://localhost"),
              "(function(){if(window.top!==window||location.origin!==\"korvi://localhost\")return;"
              "window.dispatchEvent(new CustomEvent(\"zentrova:gateway-notice\",{detail:{\"message\":\"hi\"}}));})();");
}

}  // namespace
