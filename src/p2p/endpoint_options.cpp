/*
 * Keeps relay URLs sorted and unique by binary search for the insertion point.
 */
#include "p2p/endpoint_options.hpp"

#include <algorithm>

namespace qm::p2p {

void RelayMap::add(std::string url) {
    auto it = std::lower_bound(urls_.begin(), urls_.end(), url);
    if (it == urls_.end() || *it != url) urls_.insert(it, std::move(url));
}

}  // namespace qm::p2p
