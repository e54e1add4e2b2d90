/*
 * Takes over from the previous copy after an update. The FIFO tells that copy that this one came
 * up, the instance lock shows that it has let go, and only then are the stores that will be used
 * loaded. The outcome is a claimed instance, a request for a normal start, or an exit code.
 */
#include "app/update_start.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qm::app {

UpdateStartOutcome start_after_update(const portable::update::UpdateToken& token, const StartSteps& steps) {
    auto event = portable::update::open_update_event(token);
    if (!event) return NormalStartInstead{};

    auto folder = steps.resolve_folder();
    if (!folder) return portable::show_startup_store_error(folder.error(), steps.show_error_box);
    // A trial load: its result is dropped, but a failure ends this start before the previous copy
    // is signalled.
    if (!steps.load_stores(*folder)) return 1;
    if (!portable::update::set_update_event(*event)) return 1;
    event->fd.reset();  // the previous copy has what it waited for

    auto attempt = steps.wait_for_lock(folder->path, kUpdateLockWait);
    if (auto* refusal = std::get_if<sys::LockRefusal>(&attempt)) {
        switch (*refusal) {
            case sys::LockRefusal::Busy:
                // Without a probe function the answer counts as no running copy, so the exit code
                // is 1.
                return steps.probe_running_copy && steps.probe_running_copy() ? 0 : 1;
            case sys::LockRefusal::Missing:
                steps.show_error_box(kRemovedFromPcText);
                return 1;
            default:
                return 1;
        }
    }
    auto lock = std::move(std::get<sys::UniqueFd>(attempt));

    // The lock is already held, so this read comes after the previous copy's last save.
    auto reloaded = steps.load_stores(*folder);
    if (!reloaded) return 1;

    if (auto executable = steps.executable_path ? steps.executable_path() : std::nullopt) {
        const auto files = portable::update::swap_file_names(*executable);
        if (auto deleted = portable::update::retry_while_locked(files.old_file, steps.delete_timing);
            !deleted && deleted.error() != EOPNOTSUPP) {
            std::fprintf(stderr, "Quillmere: delete .old: %s (errno %d)\n", std::strerror(deleted.error()),
                         deleted.error());
        }
    }
    return ClaimedInstance{std::move(*reloaded), std::move(lock)};
}

std::optional<std::filesystem::path> running_executable_path() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // Linux appends " (deleted)" to the link's target once the file is unlinked; names derived
    // from such a path would match no real file.
    if (error || exe.empty() || exe.string().ends_with(" (deleted)")) return std::nullopt;
    auto canonical = std::filesystem::weakly_canonical(exe, error);
    if (error) return std::nullopt;
    return canonical;
}

}  // namespace qm::app
