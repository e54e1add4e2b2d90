#pragma once
// The release-page opener: hands an address to the desktop's default handler on a thread of its own
// (`open-page`), started per call and joined before the call returns, so no desktop call runs on the window's
// thread or on a runtime worker.
//
// Guarantees:
// - `open_page` is true only when the handler accepted the address. A thread that cannot start, or a launcher
//   that throws, gives false and never takes the caller down.
// - An address holding a NUL byte is handed over as the empty text.
// - Calls share nothing and may overlap; each has its own thread.

#include <functional>
#include <string>
#include <string_view>

namespace qm::app {

// Launches `address` with the default handler; true when it was accepted.
using PageLauncher = std::function<bool(const std::string& address)>;

class PageOpener {
  public:
    explicit PageOpener(PageLauncher launcher) : launcher_(std::move(launcher)) {}
    bool open_page(std::string_view address) const;

  private:
    PageLauncher launcher_;
};

}  // namespace qm::app
