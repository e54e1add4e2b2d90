#include "app/openers.hpp"

#include <memory>

#include "sys/thread.hpp"

namespace qm::app {

bool PageOpener::open_page(std::string_view address) const {
    std::string owned = address.find('\0') == std::string_view::npos ? std::string(address) : std::string();
    auto accepted = std::make_shared<bool>(false);
    auto thread =
        sys::NamedThread::start("open-page", [launcher = launcher_, owned = std::move(owned), accepted] {
            if (!launcher) return;
            try {
                *accepted = launcher(owned);
            } catch (...) {
                *accepted = false;  // a failed launch is a refusal
            }
        });
    if (!thread) return false;
    (void)thread->join();
    return *accepted;
}

}  // namespace qm::app
