/*
 * Runs a builder on a thread of its own and waits for it, turning a thread that cannot start and a
 * builder that throws into separate errors. The result and failure text are locals captured by
 * reference, so the join must come before either is read.
 */
#include "web/context/context_thread.hpp"

#include <exception>
#include <optional>

#include "sys/thread.hpp"

namespace qm::web {

std::expected<AppContext, ContextThreadError> build_app_context_on_thread(std::function<AppContext()> build) {
    std::optional<AppContext> built;
    std::string failure;
    auto thread = sys::NamedThread::start(
        "app-context",
        [&] {
            // A throw cannot cross to the waiting thread by itself; both handlers leave `built`
            // empty, which the check after the join reports.
            try {
                built = build();
            } catch (const std::exception& error) {
                failure = error.what();
            } catch (...) {
                failure = "unknown failure";
            }
        },
        sys::ThreadOptions{.stack_size = kContextThreadStack});
    if (!thread) {
        return std::unexpected(ContextThreadError{
            ContextThreadError::Kind::ThreadStart,
            std::string("unable to create thread with 8MiB stack: ") + sys::error_text(thread.error())});
    }
    (void)thread->join();
    if (!built) {
        return std::unexpected(
            ContextThreadError{ContextThreadError::Kind::BuildFailed,
                               "creating the generated application context failed: " + failure});
    }
    return std::move(*built);
}

}  // namespace qm::web
