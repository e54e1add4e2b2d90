#include "app/openers.hpp"

#include "sys/thread.hpp"

namespace qm::app {

PageOpening PageOpener::open_page(std::string_view address) const {
    if (!launcher_) return PageOpening::settled(false);
    std::string owned = address.find('\0') == std::string_view::npos ? std::string(address) : std::string();
    auto cell = std::make_shared<rt::detail::OutcomeCell<bool>>();
    auto thread = sys::NamedThread::start(
        "open-page", [launcher = launcher_, owned = std::move(owned), cell]() mutable {
            bool accepted = false;
            try {
                accepted = launcher(owned);
            } catch (...) {
                accepted = false;  // a failed launch is a refusal
            }
            launcher = nullptr;  // nothing of the launch outlives the answer
            cell->set(accepted);
        });
    if (!thread) return PageOpening::settled(false);
    // Its answer is what the caller waits for; the thread itself is never joined, so a caller that stopped
    // waiting for a hung launcher leaves nothing behind but the thread, which ends with the launcher.
    thread->detach();
    return PageOpening(std::move(cell));
}

}  // namespace qm::app
