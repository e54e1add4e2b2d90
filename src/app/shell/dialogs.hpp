#pragma once
// The back office's dialogs, each shown on the main loop for a thread that waits for its answer.
//
// The "Save diagnostics" dialog: GTK's file chooser for saving, shown on the main loop on behalf of a thread
// `diag-save` that each call starts and joins, so the caller (a blocking thread) waits and neither the
// window's thread nor a runtime worker does.
//
// Guarantees of `choose_target`:
// - The dialog is titled "Save diagnostics", proposes the default name, asks before overwriting, offers local
//   files only, and is modal to the window the owner function gives on the main loop (none: no owner).
// - The chosen path, or none when the user cancelled, the loop took no work or dropped it, the thread could
//   not start, or the chosen file's folder is not writable by this process.
// - The thread `diag-save` has ended when the call returns; calls may overlap, each with its own thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app/shell_runtime.hpp"
#include "portable/diagnostics/save_dialog.hpp"

namespace qm::app::shell {

class GtkSaveDialog final : public portable::diagnostics::SaveDialogService {
  public:
    // `owner`, called on the main loop, gives the GtkWindow to own the dialog, or null.
    GtkSaveDialog(MainLoopPost post, std::function<void*()> owner)
        : post_(std::move(post)), owner_(std::move(owner)) {}
    std::optional<std::filesystem::path> choose_target(std::string_view default_name) noexcept override;

  private:
    MainLoopPost post_;
    std::function<void*()> owner_;
};

// The yes/no question box captioned "Quillmere" (question icon, No the default), shown on the main loop
// without an owner while the calling thread waits: true only for Yes; false when the loop takes no work.
bool ask_yes_no_on_main_loop(const MainLoopPost& post, std::string_view question);

// The yes/no warning box captioned "Quillmere" before the loop runs (No the default), starting GTK when it
// has not started: true only for Yes. Without a display the text goes to standard error and the answer is No.
bool ask_warning_anywhere(std::string_view text);

}  // namespace qm::app::shell
