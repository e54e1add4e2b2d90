#pragma once
// A CA and a relay server certificate made by GnuTLS's certtool in a folder of the test's own, for the suites
// that run the relay server over real TLS.
#include <filesystem>
#include <optional>

#include "p2p/wire_capture.hpp"

namespace qm::p2p::testing {

inline constexpr const char* kRelayHost = "relay.test";

struct Certificates {
    wire::TempDir dir;
    // ca signs chain (for kRelayHost, with its key); other_ca signs nothing the server presents.
    std::filesystem::path ca, chain, key, other_ca;
};

bool have_certtool();
std::optional<Certificates> make_certificates();

}  // namespace qm::p2p::testing
