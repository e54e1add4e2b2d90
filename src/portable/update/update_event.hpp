#pragma once
// The hand-off signal between a process that installs an update and the new executable it starts: a FIFO
// "quillmere-update-<token as 32 lowercase hex digits>" in the user's runtime folder
// (sys/user_runtime_folder), mode 0600.
//
// - The installing process makes it (`create_update_event`: "already exists" when the name is taken) and
//   keeps it open for reading and writing, so that a writer that leaves without a byte is no signal; the
//   FIFO is set once it holds a byte, and the name is removed when the owner goes.
// - The new process opens it by its token (`open_update_event`) and sets it (`set_update_event`). Opening
//   succeeds only for a FIFO of the effective user that its maker still holds open.
//
// Errors name the failing step and its errno.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "sys/unique_fd.hpp"

namespace qm::portable::update {

using UpdateToken = std::array<std::uint8_t, 16>;

struct UpdateEventError {
    enum class Kind : std::uint8_t {
        NoRuntimeFolder,  // no private folder to hold it
        AlreadyExists,    // create: the name is taken
        NotFound,         // open: no such FIFO, or nobody holds it open
        NotOurs,          // open: not a FIFO, or another user's
        Io,               // any other failure
    };
    Kind kind{Kind::Io};
    int code{0};
    std::string text() const;  // "already exists", "not found (errno 2)", ...
};

// "quillmere-update-" and the token's 32 hex digits.
std::string update_event_name(const UpdateToken& token);
// Where the FIFO of `token` lives. Errors: NoRuntimeFolder.
std::expected<std::filesystem::path, UpdateEventError> update_event_path(const UpdateToken& token);

// The installing process's end.
class UpdateEventOwner {
  public:
    UpdateEventOwner(UpdateEventOwner&&) noexcept = default;
    ~UpdateEventOwner();
    // For poll(2): readable once the event is set.
    int fd() const noexcept { return fd_.get(); }
    bool is_set() const;
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    friend std::expected<UpdateEventOwner, UpdateEventError> create_update_event(const UpdateToken&);
    UpdateEventOwner(sys::UniqueFd fd, std::filesystem::path path)
        : fd_(std::move(fd)), path_(std::move(path)) {}
    sys::UniqueFd fd_;
    std::filesystem::path path_;
};

// Errors: NoRuntimeFolder, AlreadyExists, Io.
std::expected<UpdateEventOwner, UpdateEventError> create_update_event(const UpdateToken& token);

// The new process's end.
struct UpdateEvent {
    sys::UniqueFd fd;
};

// Errors: NoRuntimeFolder, NotFound, NotOurs, Io.
std::expected<UpdateEvent, UpdateEventError> open_update_event(const UpdateToken& token);
// Writes the one byte. Errors: Io.
std::expected<void, UpdateEventError> set_update_event(UpdateEvent& event);

}  // namespace qm::portable::update
