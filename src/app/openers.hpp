#pragma once
// The release-page opener: hands an address to the desktop's default handler on a thread of its own
// (`open-page`), started per call. The caller gets the thread's answer as a `PageOpening`, which a task
// awaits without blocking its runtime and which a plain thread can wait for; a caller may stop waiting for a
// launcher that hangs, and the thread then ends by itself once the launcher returns.
//
// Guarantees:
// - The answer is true only when the handler accepted the address. A thread that cannot start, or a launcher
//   that throws, answers false and never takes the caller down.
// - An address holding a NUL byte is handed over as the empty text.
// - Calls share nothing and may overlap; each has its own thread, which owns what it uses and touches
//   nothing of its caller's.

#include <functional>
#include <string>
#include <string_view>

#include "rt/blocking_pool.hpp"

namespace qm::app {

// Launches `address` with the default handler; true when it was accepted.
using PageLauncher = std::function<bool(const std::string& address)>;

// The answer of one `open-page` thread: true when the handler accepted the address. A select source; a call
// that started no thread answers at once (`PageOpening::settled`).
using PageOpening = rt::JobHandle<bool>;

class PageOpener {
  public:
    explicit PageOpener(PageLauncher launcher) : launcher_(std::move(launcher)) {}
    // Starts `open-page` with a copy of the address and returns at once.
    PageOpening open_page(std::string_view address) const;

  private:
    PageLauncher launcher_;
};

}  // namespace qm::app
