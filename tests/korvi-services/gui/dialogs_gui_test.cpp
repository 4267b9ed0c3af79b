// The GTK message dialog: shown without blocking, answered by a response.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>

#include "korvi/services/dialogs.hpp"

namespace {

// Looks a message dialog up by title among the program's toplevel windows, null when there is
// none. The loop doesn't stop at a match, so of two equal titles the later in the list wins; open
// dialogs need distinct titles.
GtkDialog* find_dialog(const char* title) {
    GList* windows = gtk_window_list_toplevels();
    GtkDialog* found = nullptr;
    for (GList* it = windows; it; it = it->next) {
        auto* window = static_cast<GtkWindow*>(it->data);
        if (GTK_IS_MESSAGE_DIALOG(window) && g_strcmp0(gtk_window_get_title(window), title) == 0) {
            found = reinterpret_cast<GtkDialog*>(window);
        }
    }
    // The caller owns the list but not the windows in it, so found stays valid after this.
    g_list_free(windows);
    return found;
}

TEST(GtkDialogs, MessageDialogAnswersThroughItsCallback) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    korvi::Dialogs dialogs(korvi::gtk_dialog_backend());
    // Empty means not answered yet, which a plain bool couldn't tell from a refusal.
    std::optional<bool> first, second;
    ASSERT_TRUE(dialogs.message({"Keep computer awake", "It failed.", korvi::MessageKind::Error, false, {}, {}},
                                [&](bool ok) { first = ok; }));
    ASSERT_TRUE(dialogs.message({"Install update", "Now?", korvi::MessageKind::Warning, true, "Install", "Later"},
                                [&](bool ok) { second = ok; }));
    // Tests whether an answer exists, not its value: even an answer of false would fail here.
    EXPECT_FALSE(first) << "showing does not wait for the user";
    GtkDialog* a = find_dialog("Keep computer awake");
    GtkDialog* b = find_dialog("Install update");
    ASSERT_TRUE(a && b);
    // Emits the response signal as a button click would, with no real input needed.
    gtk_dialog_response(a, GTK_RESPONSE_OK);
    gtk_dialog_response(b, GTK_RESPONSE_CANCEL);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(first, true);
    // An empty optional equals neither true nor false, so this also fails if the callback never
    // ran.
    EXPECT_EQ(second, false);
    EXPECT_FALSE(find_dialog("Keep computer awake")) << "an answered dialog is gone";
}

TEST(GtkDialogs, AWithdrawnMessageDialogGoesUnanswered) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    korvi::Dialogs dialogs(korvi::gtk_dialog_backend());
    int answers = 0;
    // Unlike message above, ask is used here for the ticket it returns, through which the caller
    // can take the dialog down.
    auto ticket = dialogs.ask({"Change Primary", "Set?", korvi::MessageKind::Info, true, "Set", "Cancel"},
                              [&](bool) { ++answers; });
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(find_dialog("Change Primary"));
    ticket->withdraw();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(find_dialog("Change Primary")) << "a withdrawn dialog is gone";
    // Withdrawing twice must do no harm, and the count of zero shows neither call was passed on as
    // a cancel.
    ticket->withdraw();
    EXPECT_EQ(answers, 0);

    // Answered, the dialog has gone on its own, and a late withdrawal is nothing.
    std::optional<bool> answer;
    auto asked = dialogs.ask({"Answer me", "Now?", korvi::MessageKind::Info, true, {}, {}},
                             [&](bool ok) { answer = ok; });
    ASSERT_TRUE(asked);
    GtkDialog* shown = find_dialog("Answer me");
    ASSERT_TRUE(shown);
    gtk_dialog_response(shown, GTK_RESPONSE_OK);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // The ticket outlives its dialog; the answer must still be the true given by the OK response.
    asked->withdraw();
    EXPECT_EQ(answer, true);
}

}  // namespace
