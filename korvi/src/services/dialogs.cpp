// Dialogs: the checks, the main-thread hop, the GTK back end and the seam.
#include "korvi/services/dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

#include "korvi/app.hpp"
#include "korvi/glib.hpp"
#include "korvi/window.hpp"

namespace korvi {
namespace {


// One shown message dialog, until it is answered or withdrawn.
struct MessageCall {
    // Moved out before it is run or dropped, so an answer is given at most once.
    MessageAnswer answer;
    // Non-null while the dialog is on screen. The response handler and the closer both clear it
    // first, so whichever comes second finds null and returns.
    GtkWidget* widget = nullptr;
};
using SharedMessageCall = std::shared_ptr<MessageCall>;

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    // A copy, not a reference: the signal closure owns the pointer behind data, and destroying the
    // widget below disconnects that closure. The local copy keeps the call alive to the end.
    SharedMessageCall call = *static_cast<SharedMessageCall*>(data);
    if (!call->widget) return;
    MessageAnswer answer = std::move(call->answer);
    call->answer = nullptr;
    // Cleared before the destroy and the answer, so a closer run from either of them finds nothing
    // left to destroy.
    call->widget = nullptr;
    gtk_widget_destroy(gobject_cast<GtkWidget>(dialog));
    // Only the OK button counts as true; Cancel and closing the window both give false. The answer
    // runs last, when the dialog is already gone, so it may show another one.
    if (answer) answer(response == GTK_RESPONSE_OK);
}

// One shown save dialog: the chooser with our reference, until it is
// answered or closed.
struct SaveCall {
    SaveFileAnswer answer;
    // An owned reference, as the native chooser is no widget that GTK keeps alive for us. Whoever
    // exchanges it for null, the response handler or the closer, must also unref it.
    GtkFileChooserNative* chooser = nullptr;
};
using SharedSaveCall = std::shared_ptr<SaveCall>;

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    SharedSaveCall call = *static_cast<SharedSaveCall*>(data);
    if (!call->chooser) return;
    // Stays empty when the user cancels, and also when an accepted choice has no local file name.
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(gobject_cast<GtkFileChooser>(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    SaveFileAnswer answer = std::move(call->answer);
    // Our reference goes before the answer runs; the name was copied into chosen above, so nothing
    // below needs the chooser.
    g_object_unref(std::exchange(call->chooser, nullptr));
    if (answer) answer(std::move(chosen));
}

class GtkDialogBackend final : public DialogBackend {
protected:
    // Builds the dialog and returns without waiting. The response handler and the returned closer
    // share one MessageCall, through which they settle who ends the dialog.
    DialogCloser show_message(const MessageDialog& dialog, MessageAnswer answer) override {
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (dialog.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
        if (dialog.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
        // The message goes in as an argument to "%s", never as the format itself, so a text such
        // as "50% done" is shown as it stands.
        GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                                   dialog.message.c_str());
        gtk_window_set_title(gobject_cast<GtkWindow>(widget), dialog.title.c_str());
        if (dialog.with_cancel) {
            gtk_dialog_add_button(gobject_cast<GtkDialog>(widget), dialog.cancel_label.value_or("Cancel").c_str(),
                                  GTK_RESPONSE_CANCEL);
        }
        gtk_dialog_add_button(gobject_cast<GtkDialog>(widget), dialog.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
        // Must follow the adding of the OK button, because GTK looks for an existing button with
        // this response to make it the default.
        gtk_dialog_set_default_response(gobject_cast<GtkDialog>(widget), GTK_RESPONSE_OK);
        auto call = std::make_shared<MessageCall>(MessageCall{std::move(answer), widget});
        // The closure gets its own heap-allocated shared pointer, freed by the deleter when the
        // closure goes. The closer holds another, so either side may outlive the other.
        connect_signal(widget, "response", on_message_response, new SharedMessageCall(call),
                       [](gpointer data, GClosure*) { delete static_cast<SharedMessageCall*>(data); });
        gtk_window_present(gobject_cast<GtkWindow>(widget));
        return [call] {
            GtkWidget* shown = std::exchange(call->widget, nullptr);
            if (!shown) return;
            // Destroyed without a response: the answer goes uncalled.
            MessageAnswer dropped = std::move(call->answer);
            call->answer = nullptr;
            gtk_widget_destroy(shown);
        };
    }

    DialogCloser show_save_file(const SaveFileDialog& dialog, GtkWindow* parent, SaveFileAnswer answer) override {
        // A null label makes GTK use its own default text for that button.
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            dialog.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
            dialog.accept_label ? dialog.accept_label->c_str() : nullptr,
            dialog.cancel_label ? dialog.cancel_label->c_str() : nullptr);
        if (parent) gtk_native_dialog_set_modal(gobject_cast<GtkNativeDialog>(chooser), TRUE);
        auto* files = gobject_cast<GtkFileChooser>(chooser);
        // GTK itself asks before an existing file is chosen, so an accepted path already carries
        // the user's consent to overwrite.
        gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
        if (dialog.directory) gtk_file_chooser_set_current_folder(files, dialog.directory->c_str());
        if (dialog.file_name) gtk_file_chooser_set_current_name(files, dialog.file_name->c_str());
        for (const auto& filter : dialog.filters) {
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
            // The chooser takes over the new filter's floating reference, so there is no unref
            // here.
            gtk_file_chooser_add_filter(files, gtk_filter);
        }
        auto call = std::make_shared<SaveCall>(SaveCall{std::move(answer), chooser});
        connect_signal(chooser, "response", on_save_response, new SharedSaveCall(call),
                       [](gpointer data, GClosure*) { delete static_cast<SharedSaveCall*>(data); });
        gtk_native_dialog_show(gobject_cast<GtkNativeDialog>(chooser));
        return [call] {
            GtkFileChooserNative* shown = std::exchange(call->chooser, nullptr);
            if (!shown) return;
            // Dropped before the chooser is destroyed, so closing never reports a path or a cancel
            // to the caller.
            call->answer = nullptr;
            // Hidden without a response; the reference we held goes, and the
            // chooser with it.
            gtk_native_dialog_destroy(gobject_cast<GtkNativeDialog>(shown));
            g_object_unref(shown);
        };
    }
};

}  // namespace

namespace detail {
// A save dialog's life on the GTK thread: closed before it showed, or the
// way to take it off the screen while it waits for its answer.
struct SaveFileSlot {
    bool closed = false;
    // Empty until the dialog shows and again once it is answered. With the GTK back end, the
    // closer holds the call, the call holds the answer and the answer holds this slot; clearing
    // the closer breaks that circle.
    DialogCloser close;
};
// The same for a message dialog.
struct MessageSlot {
    bool closed = false;
    DialogCloser close;
};
}  // namespace detail

// Works at each stage: before the dialog shows, the flag makes the queued task return; while it
// shows, the closer removes it; after the answer, the closer is empty and only the flag changes.
// The slot has no lock, so this must run on the thread that shows the dialogs.
void MessageTicket::withdraw() const {
    if (!m_slot) return;
    m_slot->closed = true;
    // Taken out of the slot before the call, so a second withdrawal finds nothing to close.
    if (auto close = std::exchange(m_slot->close, nullptr)) close();
}

void SaveFileTicket::close() const {
    if (!m_slot) return;
    m_slot->closed = true;
    if (auto close = std::exchange(m_slot->close, nullptr)) close();
}

// The back end passes into shared ownership, since each queued task copies the pointer and may run
// after this object is gone. An empty dispatcher means dialogs are shown directly on the calling
// thread; an empty window lookup means save dialogs get no parent.
Dialogs::Dialogs(std::unique_ptr<DialogBackend> backend, Dispatcher dispatch, WindowLookup window_of)
    : m_backend(std::move(backend)), m_dispatch(std::move(dispatch)), m_window_of(std::move(window_of)) {}

// Success means that the dialog was handed on, not that it was answered. On failure nothing is
// shown and the answer is never called.
platform::Result<void> Dialogs::message(MessageDialog dialog, MessageAnswer answer) const {
    if (dialog.cancel_label && !dialog.with_cancel) return platform::fail("a Cancel label needs a dialog with Cancel");
    // Only a label that is present but empty is refused; an absent one passes, and the GTK back
    // end then uses "OK" or "Cancel".
    if ((dialog.ok_label && dialog.ok_label->empty()) || (dialog.cancel_label && dialog.cancel_label->empty())) {
        return platform::fail("a dialog button label must not be empty");
    }
    // Mutable because the answer is moved out of the capture, which makes this a task to run once.
    auto show = [backend = m_backend, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        (void)backend->show_message(dialog, std::move(answer));
    };
    if (m_dispatch) m_dispatch(std::move(show));
    else show();
    return {};
}

// Like message(), but the dialog can be withdrawn through the returned ticket, which shares a slot
// with the queued task.
platform::Result<MessageTicket> Dialogs::ask(MessageDialog dialog, MessageAnswer answer) const {
    if (dialog.cancel_label && !dialog.with_cancel) return platform::fail("a Cancel label needs a dialog with Cancel");
    if ((dialog.ok_label && dialog.ok_label->empty()) || (dialog.cancel_label && dialog.cancel_label->empty())) {
        return platform::fail("a dialog button label must not be empty");
    }
    auto slot = std::make_shared<detail::MessageSlot>();
    auto show = [backend = m_backend, slot, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        // Withdrawn before it showed: the answer goes uncalled with this.
        if (slot->closed) return;
        auto answered = [slot, answer = std::move(answer)](bool ok) {
            // Cleared before the caller's answer runs, so a withdrawal made from inside that
            // answer does not try to close a dialog that has ended.
            slot->close = nullptr;
            if (answer) answer(ok);
        };
        auto close = backend->show_message(dialog, std::move(answered));
        // The closer is empty when the back end answered inside the call, and the flag may have
        // been set by that very answer; in both cases there is nothing to keep.
        if (!slot->closed && close) slot->close = std::move(close);
    };
    if (m_dispatch) m_dispatch(std::move(show));
    else show();
    return MessageTicket(std::move(slot));
}

// Unlike the message calls, this checks no labels and has no failure of its own to report; a
// cancelled dialog reaches the answer as an empty path.
platform::Result<SaveFileTicket> Dialogs::save_file(SaveFileDialog dialog, SaveFileAnswer answer) const {
    auto slot = std::make_shared<detail::SaveFileSlot>();
    auto show = [backend = m_backend, window_of = m_window_of, slot, dialog = std::move(dialog),
                 answer = std::move(answer)]() mutable {
        if (slot->closed) return;
        // Looked up when the dialog shows, not when it was requested: a window that closed in
        // between is no longer found, and the dialog opens without a parent.
        GtkWindow* parent = dialog.parent && window_of ? window_of(*dialog.parent) : nullptr;
        // Once answered there is nothing left to close.
        auto answered = [slot, answer = std::move(answer)](std::optional<std::filesystem::path> path) {
            slot->close = nullptr;
            if (answer) answer(std::move(path));
        };
        auto close = backend->show_save_file(dialog, parent, std::move(answered));
        // A dialog answered inside the call (the test seam's rules) has gone.
        if (!slot->closed && close) slot->close = std::move(close);
    };
    if (m_dispatch) m_dispatch(std::move(show));
    else show();
    return SaveFileTicket(std::move(slot));
}

std::unique_ptr<DialogBackend> gtk_dialog_backend() { return std::make_unique<GtkDialogBackend>(); }

// Answers the message that has waited longest, and returns false when none is waiting.
bool TestDialogBackend::answer_message(State& state, bool ok) {
    MessageAnswer answer;
    {
        std::lock_guard lock(state.mutex);
        if (state.pending_messages.empty()) return false;
        answer = std::move(state.pending_messages.front());
        state.pending_messages.pop_front();
        // Ids and answers are parallel queues matched by position, so both must lose their front
        // together.
        if (!state.pending_message_ids.empty()) state.pending_message_ids.pop_front();
    }
    // Called after the lock is released, because an answer may show or withdraw another dialog,
    // which takes the same mutex.
    if (answer) answer(ok);
    return true;
}

// Answers the oldest waiting save dialog; an empty path stands for a cancel. Here id and answer
// sit in one entry, so a single pop removes both.
bool TestDialogBackend::answer_save_file(State& state, std::optional<std::filesystem::path> path) {
    SaveFileAnswer answer;
    {
        std::lock_guard lock(state.mutex);
        if (state.pending_saves.empty()) return false;
        answer = std::move(state.pending_saves.front().answer);
        state.pending_saves.pop_front();
    }
    if (answer) answer(std::move(path));
    return true;
}

// Records every dialog. With a rule, the answer comes before this returns and the closer is empty;
// without one, the answer waits for answer_message() or for the closer.
DialogCloser TestDialogBackend::show_message(const MessageDialog& dialog, MessageAnswer answer) {
    std::function<bool(const MessageDialog&)> rule;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->messages.push_back(dialog);
        // Copied under the lock and run after it, so a rule may itself use this back end.
        rule = m_state->message_rule;
        id = ++m_state->next_message;
        if (!rule) {
            m_state->pending_messages.push_back(std::move(answer));
            m_state->pending_message_ids.push_back(id);
        }
    }
    if (rule) {
        if (answer) answer(rule(dialog));
        return {};
    }
    return [weak = std::weak_ptr<State>(m_state), id] {
        auto state = weak.lock();
        if (!state) return;
        // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
        // mutex is free again when the answer and its captures go.
        MessageAnswer dropped;  // let go of outside the lock
        std::lock_guard lock(state->mutex);
        auto& ids = state->pending_message_ids;
        auto it = std::find(ids.begin(), ids.end(), id);
        // Already answered or closed, so the count of closed messages stays as it is.
        if (it == ids.end()) return;
        // The id is turned into a position only now, as positions shift when earlier messages are
        // answered. With ids 5, 6 and 7 waiting, closing 6 gives position 1 and leaves 5 and 7
        // with their own answers.
        const auto at = it - ids.begin();
        dropped = std::move(state->pending_messages[at]);
        state->pending_messages.erase(state->pending_messages.begin() + at);
        ids.erase(it);
        ++state->closed_messages;
    };
}

// Follows the same two paths as show_message(), with the save rule and queue; the parent window is
// ignored.
DialogCloser TestDialogBackend::show_save_file(const SaveFileDialog& dialog, GtkWindow*, SaveFileAnswer answer) {
    std::function<std::optional<std::filesystem::path>(const SaveFileDialog&)> rule;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->saves.push_back(dialog);
        rule = m_state->save_rule;
        id = ++m_state->next_save;
        if (!rule) m_state->pending_saves.push_back(PendingSave{id, std::move(answer)});
    }
    if (rule) {
        if (answer) answer(rule(dialog));
        return {};
    }
    // Weak: the waiting answer holds this closer, and the state holds it.
    return [weak = std::weak_ptr<State>(m_state), id] {
        auto state = weak.lock();
        if (!state) return;
        SaveFileAnswer dropped;  // let go of outside the lock
        std::lock_guard lock(state->mutex);
        auto& pending = state->pending_saves;
        auto it = std::find_if(pending.begin(), pending.end(), [id](const PendingSave& p) { return p.id == id; });
        if (it == pending.end()) return;
        dropped = std::move(it->answer);
        pending.erase(it);
        ++state->closed_saves;
    };
}

// Sets up a Dialogs for the application, using the factory's back end or, when no factory is
// given, the GTK one.
Service dialog_service(std::function<std::unique_ptr<DialogBackend>()> factory) {
    Service service;
    service.name = "dialog";
    service.setup = [factory = std::move(factory)](AppHandle app) -> platform::Result<void> {
        // The application holds the managed Dialogs, so a strong handle inside its callbacks would
        // keep the application alive through its own service.
        const WeakAppHandle weak = app.weak();
        // Gives null both when the application is gone and when no window has the label; the save
        // dialog then shows without a parent.
        auto window_of = [weak](const std::string& label) -> GtkWindow* {
            auto live = weak.lock();
            if (!live) return nullptr;
            auto window = live->get_window(label);
            return window ? window->gtk_window() : nullptr;
        };
        app.manage(std::make_shared<Dialogs>(factory ? factory() : gtk_dialog_backend(),
                                             [weak](MainTask task) { weak.post(std::move(task)); },
                                             std::move(window_of)));
        return {};
    };
    return service;
}

}  // namespace korvi
