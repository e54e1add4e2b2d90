#pragma once
// The desktop's default handler for an address (GIO's default application for its scheme).

#include <string>

namespace qm::app::shell {

// True when a handler took the address; GIO's error is dropped (the caller reports "notAvailable").
bool launch_default_for_uri(const std::string& address);

}  // namespace qm::app::shell
