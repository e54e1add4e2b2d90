#pragma once
// The updater's HTTPS client on libcurl.
//
// - Trusts only the root store compiled into the program and the configuration's extra root: no system
//   store, no file or folder of certificates, nothing from the environment. TLS 1.2 or 1.3, HTTPS only.
// - Never follows redirects itself: each hop is a new GET (header "accept-encoding: identity", user agent
//   "Quillmere-updater/1") whose Location is checked by the rules of url_rules.hpp, at most five hops.
// - No proxy, whatever the environment says. Connect limit 10 s; a read limit of 30 s restarted by every
//   byte received; no overall limit (callers set theirs).
// - Transfers run on the given blocking pool; a task awaiting one that is dropped stops the transfer
//   within about a second, and the download's partial file is deleted.
//
// Errors of `make_update_client`: Unreachable (an unusable extra root, or curl cannot be set up).

#include <expected>
#include <memory>

#include "portable/update/update_client.hpp"
#include "portable/update/updater_config.hpp"
#include "rt/blocking_pool.hpp"
#include "sys/fsops.hpp"

namespace qm::portable::update {

inline constexpr const char* kUpdaterUserAgent = "Quillmere-updater/1";
inline constexpr int kMaxRedirects = 5;

std::expected<std::unique_ptr<UpdateClient>, UpdateError> make_update_client(
    const UpdaterConfig& config, std::shared_ptr<rt::BlockingPool> blocking,
    std::shared_ptr<sys::FsOps> files = sys::real_fsops());

}  // namespace qm::portable::update
