/*
 * Shows GTK dialogs and brings their answers back to the code that asked. For work posted to the
 * main loop, a promise carries the answer to the waiting thread; the warning box instead runs
 * directly on its caller's thread. A save passes through a helper thread: it posts the dialog,
 * waits for the response handler to fulfil the promise and stores the path, which the caller reads
 * after the join. Exceptions and work dropped by the loop end as no path or as No.
 */
#include "app/shell/dialogs.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "sys/thread.hpp"

namespace qm::app::shell {

namespace {

using Answer = std::optional<std::filesystem::path>;

// One shown dialog; freed by its response.
struct DialogCall {
    std::promise<Answer> answer;
};

// The chosen file, if its folder takes a new file (the dialog itself has no read-only choice to refuse).
Answer chosen_file(GtkFileChooser* chooser) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    if (name == nullptr) return std::nullopt;
    std::filesystem::path path(name);
    g_free(name);
    // The folder is tested because the file itself may not exist yet: for /data/logs/a.zip the
    // check is on /data/logs.
    if (::access(path.parent_path().c_str(), W_OK) != 0) return std::nullopt;
    return path;
}

// Takes back the ownership that `show_dialog` released into `data`, so the call is freed on
// return.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    Answer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        // An exception must not unwind through GTK's C frames; it becomes an empty answer, and the
        // waiting thread is still released.
        try {
            answer = chosen_file(GTK_FILE_CHOOSER(dialog));
        } catch (...) {
            answer.reset();
        }
    }
    call->answer.set_value(std::move(answer));
    gtk_native_dialog_destroy(dialog);
    // Destroying a native dialog hides it but leaves the reference from its creation, which is
    // dropped here.
    g_object_unref(dialog);
}

void show_dialog(void* owner, const std::string& default_name, std::unique_ptr<DialogCall> call) {
    GtkWindow* parent = owner == nullptr ? nullptr : GTK_WINDOW(owner);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        "Save diagnostics", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, default_name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
    // From here the response handler owns the call. Showing the dialog does not block the loop;
    // the answer arrives later.
    g_signal_connect(native, "response", G_CALLBACK(on_response), call.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

std::optional<std::filesystem::path> GtkSaveDialog::choose_target(std::string_view default_name) noexcept {
    try {
        auto answer = std::make_shared<Answer>();
        auto thread = sys::NamedThread::start(
            "diag-save", [post = post_, owner = owner_, name = std::string(default_name), answer] {
                auto call = std::make_unique<DialogCall>();
                // The future is taken before `call` moves into the posted work, as this thread
                // cannot reach it afterwards.
                auto shown = call->answer.get_future();
                // Work the loop drops unrun frees the call, which breaks the promise: no path.
                const bool posted = post && post([owner, name, call = std::move(call)]() mutable {
                                        show_dialog(owner ? owner() : nullptr, name, std::move(call));
                                    });
                if (!posted) return;
                try {
                    *answer = shown.get();
                } catch (...) {
                    answer->reset();
                }
            });
        if (!thread) return std::nullopt;
        (void)thread->join();
        // The join orders the helper's write before this read, so the shared answer needs no lock.
        return *answer;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// A modal Yes/No box titled with the program's name, No by default; true when Yes was chosen.
bool run_yes_no_box(GtkMessageType type, const std::string& text) {
    // The text goes in as an argument of "%s", so a percent sign in it is shown as it stands.
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_YES_NO, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Quillmere");
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
    // Blocks in a nested main loop; closing the box without a choice gives a response other than
    // Yes and counts as No.
    const gint response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return response == GTK_RESPONSE_YES;
}

}  // namespace

// Call it from a thread other than the main loop's: that thread would wait for work that it has to
// run itself.
bool ask_yes_no_on_main_loop(const MainLoopPost& post, std::string_view question) {
    try {
        auto answer = std::make_unique<std::promise<bool>>();
        auto answered = answer->get_future();
        const bool posted =
            post && post([text = std::string(question), answer = std::move(answer)]() mutable {
                answer->set_value(run_yes_no_box(GTK_MESSAGE_QUESTION, text));
            });
        if (!posted) return false;
        return answered.get();
    } catch (...) {
        return false;  // the loop dropped the question unasked
    }
}

bool ask_warning_anywhere(std::string_view text) {
    // Must come before GTK opens the display, or the restriction to X11 has no effect.
    gdk_set_allowed_backends("x11");
    const std::string message(text);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return false;
    }
    return run_yes_no_box(GTK_MESSAGE_WARNING, message);
}

}  // namespace qm::app::shell
