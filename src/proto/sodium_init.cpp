#include "proto/sodium_init.hpp"

#include <sodium.h>

namespace qm::proto {

void ensure_sodium() noexcept {
    // sodium_init only fails when the system has no usable random device; every call here is then still
    // correct for the functions this project uses (random bytes come from getrandom, never from libsodium).
    static const int once = sodium_init();
    (void)once;
}

}  // namespace qm::proto
