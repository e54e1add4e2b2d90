#pragma once

namespace qm::proto {

// Initialises libsodium once per process; safe to call from any thread, any number of times.
void ensure_sodium() noexcept;

}  // namespace qm::proto
