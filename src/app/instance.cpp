/*
 * Decides at start whether this process becomes the running copy or ends with an exit code.
 * `check_single_instance` offers its message to a copy that may be running, and only if that does
 * not settle the matter resolves the folder, takes the lock and loads the stores, in that order.
 * The helpers return either a way to go on (`TakeOver` or the lock's descriptor) or an exit code,
 * which the caller returns at once. Everything outside is reached through `StartSteps`.
 */
#include "app/instance.hpp"

#include <thread>

namespace qm::app {

namespace {

// The copy that answered is exiting, so this process should wait for its lock instead of ending.
struct TakeOver {};
using Settled = std::variant<int, TakeOver>;

bool is_background(const LaunchMode& mode) {
    return std::holds_alternative<BackgroundLaunch>(mode);
}
bool is_smoke_test(const LaunchMode& mode) {
    return std::holds_alternative<SmokeTestLaunch>(mode);
}

void pause_for(const StartSteps& steps, rt::Duration pause) {
    if (steps.pause) {
        steps.pause(pause);
    } else {
        std::this_thread::sleep_for(pause);
    }
}

Settled settle_forward_reply(ForwardResult result, const LaunchMode& mode,
                             const std::optional<HandOffMessage>& message, bool wait,
                             const StartSteps& steps) {
    // For these two modes any answer settles it, whatever its detail: they never retry and never
    // show a box.
    if (is_background(mode)) return 0;
    if (is_smoke_test(mode)) return 2;
    const auto started = steps.clock->now();
    for (;;) {
        // A retry that comes back None or Failed skips this block and is treated like busy, so the
        // loop goes on until the budget is spent.
        if (result.status == ForwardResult::Status::Answered) {
            switch (result.detail) {
                case 0:
                    return 0;
                case 1:
                    return 2;
                case 3:
                    return TakeOver{};
                default:
                    break;  // busy
            }
        }
        // Tested before the pause, so the result of the last retry is still honoured when it
        // settles the matter, even if the budget ran out meanwhile.
        if (steps.clock->now() - started >= kBusyRetryBudget) {
            steps.show_error_box(kInstanceMessages[0]);
            return 1;
        }
        pause_for(steps, kBusyRetryPause);
        result = steps.forward(message, wait);
    }
}

// The lock waited for; a box and exit 1 when it is not had.
std::variant<sys::UniqueFd, int> wait_for_lock(const std::filesystem::path& folder, rt::Duration limit,
                                               std::size_t held_message, const StartSteps& steps) {
    // `held_message` picks the box for a busy lock only; the other refusals have fixed messages.
    auto attempt = steps.wait_for_lock(folder, limit);
    if (auto* fd = std::get_if<sys::UniqueFd>(&attempt)) return std::move(*fd);
    switch (std::get<sys::LockRefusal>(attempt)) {
        case sys::LockRefusal::Busy:
            steps.show_error_box(kInstanceMessages[held_message]);
            break;
        case sys::LockRefusal::Missing:
            steps.show_error_box(kInstanceMessages[3]);
            break;
        default:
            steps.show_error_box(kInstanceMessages[4]);
            break;
    }
    return 1;
}

std::variant<sys::UniqueFd, int> take_over_lock(const std::filesystem::path& folder,
                                                const StartSteps& steps) {
    // The first wait passes over a busy lock silently, since the exiting copy is expected to let
    // go. Only a second wait, on the same folder, ends in a box for a busy lock; other refusals
    // are reported without it.
    auto attempt = steps.wait_for_lock(folder, kExitingCopyLockWait);
    if (auto* fd = std::get_if<sys::UniqueFd>(&attempt)) return std::move(*fd);
    if (std::get<sys::LockRefusal>(attempt) != sys::LockRefusal::Busy) {
        steps.show_error_box(
            kInstanceMessages[std::get<sys::LockRefusal>(attempt) == sys::LockRefusal::Missing ? 3 : 4]);
        return 1;
    }
    return wait_for_lock(folder, kHeldLockWait, 0, steps);
}

// The hand-off's copy of a link, wiped when the decision is made whichever way it goes.
class WipedHandOff {
  public:
    explicit WipedHandOff(std::optional<HandOffMessage> message) : message_(std::move(message)) {}
    // Not copyable, because each copy would be one more link in memory to wipe.
    WipedHandOff(const WipedHandOff&) = delete;
    WipedHandOff& operator=(const WipedHandOff&) = delete;
    ~WipedHandOff() {
        if (!message_) return;
        if (auto* link = std::get_if<std::string>(&*message_)) wipe_string(*link);
    }
    const std::optional<HandOffMessage>& get() const noexcept { return message_; }

  private:
    std::optional<HandOffMessage> message_;
};

}  // namespace

std::optional<HandOffMessage> handoff_message_for(const LaunchMode& mode) {
    if (const auto* link = std::get_if<DeepLinkLaunch>(&mode)) return HandOffMessage(link->link);
    // A rejected link still brings the running window forward, but its text is not passed on.
    if (std::holds_alternative<NormalLaunch>(mode) || std::holds_alternative<DeepLinkRejectedLaunch>(mode)) {
        return HandOffMessage(ActivateMessage{});
    }
    // Background and smoke-test launches have no message, which makes `forward` a mere probe for a
    // running copy.
    return std::nullopt;
}

InstanceOutcome check_single_instance(const LaunchMode& mode, const StartSteps& steps) {
    const WipedHandOff wiped(handoff_message_for(mode));
    const auto& message = wiped.get();
    bool copy_exiting = false;
    // None and Failed both fall through: without an answer, the lock decides whether another copy
    // exists.
    if (auto first = steps.forward(message, false); first.status == ForwardResult::Status::Answered) {
        auto settled = settle_forward_reply(first, mode, message, false, steps);
        if (const int* code = std::get_if<int>(&settled)) return *code;
        copy_exiting = true;
    }

    auto folder = steps.resolve_folder();
    if (!folder) return portable::show_startup_store_error(folder.error(), steps.show_error_box);

    // The 1 is a placeholder; each path that reaches the check after this block has replaced it.
    std::variant<sys::UniqueFd, int> lock = 1;
    if (copy_exiting) {
        lock = take_over_lock(folder->path, steps);
    } else {
        auto attempt = steps.take_lock(folder->path);
        if (auto* fd = std::get_if<sys::UniqueFd>(&attempt)) {
            lock = std::move(*fd);
        } else if (std::get<sys::LockRefusal>(attempt) == sys::LockRefusal::Busy) {
            if (is_background(mode)) return 0;
            if (is_smoke_test(mode)) return 2;
            // The lock is held although nobody answered, so its holder may not have opened its
            // socket yet; `wait` makes a missing socket worth retrying.
            const auto second = steps.forward(message, true);
            switch (second.status) {
                case ForwardResult::Status::None:
                    lock = wait_for_lock(folder->path, kHeldLockWait, 2, steps);
                    break;
                case ForwardResult::Status::Failed:
                    // Detail 1 means the socket belongs to another user and selects its own
                    // message.
                    lock = wait_for_lock(folder->path, kHeldLockWait, second.detail == 1 ? 1 : 0, steps);
                    break;
                case ForwardResult::Status::Answered: {
                    auto settled = settle_forward_reply(second, mode, message, true, steps);
                    if (const int* code = std::get_if<int>(&settled)) return *code;
                    lock = take_over_lock(folder->path, steps);
                    break;
                }
            }
        } else {
            steps.show_error_box(kInstanceMessages[4]);
            return 1;
        }
    }
    if (const int* code = std::get_if<int>(&lock)) return *code;

    // The stores are loaded only while the lock is held. If loading fails, `lock` goes out of
    // scope on return and its descriptor with it.
    auto loaded = steps.load_stores(*folder);
    if (!loaded) return portable::show_startup_store_error(loaded.error(), steps.show_error_box);
    return ClaimedInstance{std::move(*loaded), std::move(std::get<sys::UniqueFd>(lock))};
}

}  // namespace qm::app
