// Dialogs that answer through a callback and never block the caller: message
// dialogs (title, text, kind, a single OK or OK and Cancel with labels of the
// caller's choice) and the save-file chooser, modal to a window of the
// caller's choice and closed by the caller when its question has gone. The public Dialogs checks the
// request and hands it to one back end: GTK, or the test seam, which records
// each dialog and answers it when the test says so (or at once, by a rule).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvi/service.hpp"
#include "korvi/services/global_shortcut.hpp"  // Dispatcher
#include "platform/error.hpp"

typedef struct _GtkWindow GtkWindow;

namespace korvi {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    bool with_cancel = false;                 // OK and Cancel instead of a single OK
    std::optional<std::string> ok_label;      // default "OK"
    std::optional<std::string> cancel_label;  // default "Cancel"; only with_cancel
};

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.json"
};

struct SaveFileDialog {
    std::string title;
    std::optional<std::filesystem::path> directory;
    std::optional<std::string> file_name;
    std::vector<FileFilter> filters;
    // The buttons' labels; none: the toolkit's own.
    std::optional<std::string> accept_label = std::nullopt;
    std::optional<std::string> cancel_label = std::nullopt;
    // The label of the window the dialog is modal to. None, or a window that
    // has gone by the time the dialog shows: a dialog of its own.
    std::optional<std::string> parent = std::nullopt;
};

// True for OK, false for Cancel or a dialog closed without an answer.
using MessageAnswer = std::function<void(bool ok)>;
// The chosen path, or nothing when the user cancelled.
using SaveFileAnswer = std::function<void(std::optional<std::filesystem::path>)>;
// Takes a shown dialog off the screen without answering it.
using DialogCloser = std::function<void()>;
// The GTK window of a window label, or null (the GTK thread).
using WindowLookup = std::function<GtkWindow*(const std::string& label)>;

class DialogBackend {
public:
    virtual ~DialogBackend() = default;

protected:
    friend class Dialogs;
    // The closer takes the dialog off the screen unanswered; none when it
    // was answered inside the call.
    virtual DialogCloser show_message(const MessageDialog& dialog, MessageAnswer answer) = 0;
    // `parent` is the dialog's parent window, or null.
    virtual DialogCloser show_save_file(const SaveFileDialog& dialog, GtkWindow* parent, SaveFileAnswer answer) = 0;
};

namespace detail {
struct SaveFileSlot;
struct MessageSlot;
}  // namespace detail

// A message dialog that was asked for. Withdrawing it (on the GTK thread)
// takes it off the screen, or keeps it from showing; its answer never comes
// and the answer callback is let go of, uncalled: for a question whose asker
// has gone.
class MessageTicket {
public:
    void withdraw() const;

private:
    friend class Dialogs;
    explicit MessageTicket(std::shared_ptr<detail::MessageSlot> slot) : m_slot(std::move(slot)) {}
    std::shared_ptr<detail::MessageSlot> m_slot;
};

// A save dialog that was asked for. Closing it (on the GTK thread) takes it
// off the screen, or keeps it from showing, and its answer never comes: for
// a question that no longer needs asking.
class SaveFileTicket {
public:
    void close() const;

private:
    friend class Dialogs;
    explicit SaveFileTicket(std::shared_ptr<detail::SaveFileSlot> slot) : m_slot(std::move(slot)) {}
    std::shared_ptr<detail::SaveFileSlot> m_slot;
};

class Dialogs {
public:
    // The dispatcher carries each dialog to the GTK thread (the main thread
    // in the application); empty: shown on the calling thread. The lookup
    // finds a dialog's parent window; without one, dialogs have none.
    Dialogs(std::unique_ptr<DialogBackend> backend, Dispatcher dispatch = {}, WindowLookup window_of = {});

    // Answers with the check's error, without showing anything, when a Cancel
    // label is given for a dialog without Cancel or a label is empty.
    platform::Result<void> message(MessageDialog dialog, MessageAnswer answer = {}) const;
    // As message(), with a ticket that can withdraw the dialog.
    platform::Result<MessageTicket> ask(MessageDialog dialog, MessageAnswer answer) const;
    platform::Result<SaveFileTicket> save_file(SaveFileDialog dialog, SaveFileAnswer answer) const;

private:
    std::shared_ptr<DialogBackend> m_backend;
    Dispatcher m_dispatch;
    WindowLookup m_window_of;
};

// GTK dialogs: non-modal message dialogs and the native file chooser.
std::unique_ptr<DialogBackend> gtk_dialog_backend();

// The test seam. Each dialog is recorded; a rule, when set, answers it at
// once, otherwise it waits for answer_message / answer_save_file.
class TestDialogBackend : public DialogBackend {
public:
    struct PendingSave {
        std::uint64_t id = 0;
        SaveFileAnswer answer;
    };
    struct State {
        std::mutex mutex;
        std::vector<MessageDialog> messages;
        std::vector<SaveFileDialog> saves;
        std::deque<MessageAnswer> pending_messages;
        std::deque<PendingSave> pending_saves;
        // Save and message dialogs closed while they waited for their answer.
        std::size_t closed_saves = 0;
        std::size_t closed_messages = 0;
        std::uint64_t next_save = 0;
        std::uint64_t next_message = 0;
        // The ids of the waiting message dialogs, in step with pending_messages.
        std::deque<std::uint64_t> pending_message_ids;
        std::function<bool(const MessageDialog&)> message_rule;
        std::function<std::optional<std::filesystem::path>(const SaveFileDialog&)> save_rule;
    };
    TestDialogBackend() : m_state(std::make_shared<State>()) {}
    std::shared_ptr<State> state() const { return m_state; }

    // Answer the oldest waiting dialog; false when none waits.
    static bool answer_message(State& state, bool ok);
    static bool answer_save_file(State& state, std::optional<std::filesystem::path> path);

protected:
    DialogCloser show_message(const MessageDialog& dialog, MessageAnswer answer) override;
    DialogCloser show_save_file(const SaveFileDialog& dialog, GtkWindow* parent, SaveFileAnswer answer) override;

private:
    std::shared_ptr<State> m_state;
};

// The builder's dialog service: manages a Dialogs on the main thread with the
// GTK back end, or the back end that the factory makes (tests).
Service dialog_service(std::function<std::unique_ptr<DialogBackend>()> factory = {});

}  // namespace korvi
