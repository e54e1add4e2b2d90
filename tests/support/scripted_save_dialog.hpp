#pragma once
// A save dialog that answers from a script, for the suites that export diagnostics.

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable/diagnostics/save_dialog.hpp"

namespace qm::portable::diagnostics {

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
