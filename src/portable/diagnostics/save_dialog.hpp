#pragma once
// Where an export is saved: the shell's save dialog behind an interface.
//
// Guarantees: `choose_target` blocks until the user chose a path or dismissed the dialog (or it failed to
// show), so the caller runs it on a blocking thread; it never throws. The shell's implementation shows a
// dialog titled "Save diagnostics" on a thread of its own, "diag-save", owned by the main window.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::portable::diagnostics {

class SaveDialogService {
  public:
    virtual ~SaveDialogService() = default;
    // The chosen path, or nothing when the dialog was dismissed or could not be shown.
    virtual std::optional<std::filesystem::path> choose_target(std::string_view default_name) noexcept = 0;
};

}  // namespace qm::portable::diagnostics
