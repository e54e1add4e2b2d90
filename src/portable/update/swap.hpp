#pragma once
// The swap: the downloaded release takes the running executable's place, is started with a hand-off
// token, and must signal within 20 s; otherwise it is ended and the previous executable is put back.
//
// Guarantees of `SwapHost::swap_executable`, in order (each step only after all before it succeeded):
// - records the leftovers in created.json (failure: Io Other); deletes ".old", ".new", ".failed" (Io);
// - the download's digest must be the offer's (ChecksumMismatch); free space beside the executable at least
//   the size (DiskFull); the download opened without following a link, a regular file (Io InvalidInput);
// - ".new" is created new (0700, access denied: FolderNotWritable), copied in 8 KiB pieces, flushed, read
//   back in 64 KiB pieces and checked against the size and the offer's digest (ChecksumMismatch); it is
//   deleted through its handle whenever the swap stops before it has the executable's name;
// - the download's folder is emptied (a failure is only logged); the hand-off token is drawn (failure:
//   Io Other, nothing moved yet); ".new" gets the running file's mode bits;
// - the executable is moved to ".old" without replacing (busy: retried every 10 ms for 1 s; access denied:
//   FolderNotWritable); the very inode that was verified gets the executable's name (failure: ".old" is
//   moved back, retried for 5 s; when that fails too the result is RollbackFailed);
// - the restarting reporter is called; the hand-off FIFO is made (existing or failing: rolled back); the
//   new executable is started as [exe, "--updated-from", <32 hex>] (failing: rolled back); the first of
//   (FIFO set, child ended, 20 s) decides: Started, else the child is killed and the files rolled back.
// - An error that leaves no file at the executable's path is RollbackFailed instead.
// Every wait and retry reads `timing`, so a test's clock moves at once.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "portable/update/manifest.hpp"
#include "portable/update/swap_files.hpp"
#include "portable/update/update_error.hpp"
#include "portable/update/update_event.hpp"
#include "sys/fsops.hpp"
#include "sys/process.hpp"

namespace qm::portable::update {

inline constexpr std::chrono::seconds kHandoffLimit{20};
inline constexpr std::chrono::seconds kOldRenameLimit{1};
inline constexpr std::chrono::seconds kRollbackRenameLimit{5};
inline constexpr std::chrono::seconds kKilledChildLimit{5};

struct SwapRequest {
    std::filesystem::path download;
    Sha256 sha256{};  // computed while downloading
    std::uint32_t size{0};
};

enum class SwapOutcome : std::uint8_t { Started, RolledBack, RollbackFailed };
enum class HealthOutcome : std::uint8_t { Healthy, ChildExited, TimedOut };
std::string_view health_outcome_name(HealthOutcome outcome) noexcept;

std::vector<std::string> updated_from_arguments(const std::filesystem::path& executable,
                                                const UpdateToken& token);

class SwapHost {
  public:
    std::filesystem::path executable;    // canonical; empty when unknown
    std::filesystem::path temp_folder;   // canonical when possible
    std::filesystem::path created_file;  // created.json
    std::function<void(int)> exit_requester;
    std::function<void(const std::string&)> error_box;

    // Seams, the system's by default.
    std::shared_ptr<sys::FsOps> files = sys::real_fsops();
    sys::WaitTiming timing;
    std::function<std::expected<UpdateToken, int>()> draw_token;
    std::function<std::expected<sys::ChildProcess, int>(const std::filesystem::path&,
                                                        const std::vector<std::string>&)>
        spawn;
    std::function<std::uint32_t()> today;  // days since 1970

    // NotSupported without an executable path; RunningFromTemp inside the temporary folder.
    std::expected<void, UpdateError> preflight() const;
    std::expected<SwapOutcome, UpdateError> swap_executable(const SwapRequest& request,
                                                            const VerifiedManifest& offer,
                                                            const std::function<void()>& restarting);
    void request_exit() const;
    void show_manual_rollback() const;
    std::string manual_rollback_text() const;
};

// The running executable (/proc/self/exe, none when deleted or unreadable) and the temporary folder.
SwapHost make_swap_host(std::filesystem::path created_file, std::function<void(int)> exit_requester,
                        std::function<void(const std::string&)> error_box);

SwapOutcome roll_back(const SwapFiles& files, sys::ChildProcess* child, sys::FsOps& ops,
                      const sys::WaitTiming& timing);

}  // namespace qm::portable::update
