#pragma once
// Where an export is saved: the shell's save dialog behind an interface, and a scripted stand-in.
//
// Guarantees: `choose_target` blocks until the user chose a path or dismissed the dialog (or it failed to
// show), so the caller runs it on a blocking thread; it never throws. The shell's implementation shows a
// dialog titled "Save diagnostics" on a thread of its own, "diag-save", owned by the main window.

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::portable::diagnostics {

class SaveDialogService {
  public:
    virtual ~SaveDialogService() = default;
    // The chosen path, or nothing when the dialog was dismissed or could not be shown.
    virtual std::optional<std::filesystem::path> choose_target(std::string_view default_name) noexcept = 0;
};

// Answers from a script, in order; nothing once the script is used up. Records each default name asked.
class ScriptedSaveDialog final : public SaveDialogService {
  public:
    void script(std::optional<std::filesystem::path> answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::optional<std::filesystem::path> choose_target(std::string_view default_name) noexcept override {
        std::lock_guard lock(mutex_);
        try {
            asked_.emplace_back(default_name);
        } catch (...) {
        }
        if (answers_.empty()) return std::nullopt;
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::filesystem::path>> answers_;
    std::vector<std::string> asked_;
};

}  // namespace qm::portable::diagnostics
