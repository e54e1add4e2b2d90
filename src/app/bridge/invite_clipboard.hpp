#pragma once
// The clipboard as the bridge uses it: the engine event forwarder copies a requested invite link, the engine
// stop removes a copy that is still there. The shell's GTK clipboard is the real one (app/shell).

#include <cstdint>
#include <expected>
#include <string_view>

namespace qm::app::bridge {

enum class ClipboardError : std::uint8_t { InUse, WriteFailed };
// "the clipboard is in use by another program", "the clipboard could not be written"
const char* clipboard_error_text(ClipboardError error) noexcept;

class InviteClipboard {
  public:
    virtual ~InviteClipboard() = default;
    // Places the link on the clipboard and arms its removal two minutes later. The caller keeps and wipes the
    // text. Errors: InUse, WriteFailed.
    virtual std::expected<void, ClipboardError> copy_invite(std::string_view link) = 0;
    // Removes this process's pending copy if it is still the clipboard's content. `only_if_current`: only
    // when `expected_generation` is still the latest copy. A failure is one line on standard error.
    virtual void clear_copied_invite(bool only_if_current, std::uint32_t expected_generation,
                                     std::uint32_t attempts) = 0;
};

}  // namespace qm::app::bridge
