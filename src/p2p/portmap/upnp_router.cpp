/*
 * Gets a UDP port forwarded by a gateway through miniupnpc's blocking calls. Mapping runs
 * discovery only when no device is kept, reads the external address, then requests the port,
 * falling back to a permanent lease and then to a port the router picks. The kept device and the
 * granted external port are shared state: a successful map leaves both for renewals and for unmap.
 * An HTTP error from a request drops the device, so the next map searches again.
 */
#include "p2p/portmap/upnp_router.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <system_error>

#include <asio/ip/address_v4.hpp>

namespace qm::p2p::portmap {

namespace {

constexpr int kConflictInMappingEntry = 718;
constexpr int kNoSuchEntryInArray = 714;
constexpr int kOnlyPermanentLeasesSupported = 725;
constexpr std::int64_t kLongestLease = 604800;  // a week, the longest lease IGDv2 allows

// Positive codes are the router's own UPnP errors, so 718 becomes Refused; negative ones come from
// miniupnpc itself. Call it only for failures: success (0) would fall through to Network.
PortmapError from_upnp(int code) {
    if (code > 0) return PortmapError::Refused;
    switch (code) {
        case UPNPCOMMAND_HTTP_ERROR: return PortmapError::NoRouter;
        case UPNPCOMMAND_INVALID_RESPONSE:
        case UPNPCOMMAND_UNKNOWN_ERROR: return PortmapError::BadAnswer;
        default: return PortmapError::Network;
    }
}

// Accepts only text that is wholly a decimal number from 1 to 65535: "0", "80x", "70000" and an
// empty text all give nullopt.
std::optional<std::uint16_t> parse_port(const char* text) {
    const std::string_view view(text);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), port);
    if (error != std::errc() || end != view.data() + view.size() || port == 0) return std::nullopt;
    return port;
}

}  // namespace

// Owns the URL strings that miniupnpc allocates, so it cannot be copied: two copies would free
// them twice. The pointers from control() and service() point into it and die with it.
struct UpnpRouter::Device {
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() { FreeUPNPUrls(&urls); }

    const char* control() const { return urls.controlURL; }
    const char* service() const { return data.first.servicetype; }

    UPNPUrls urls{};
    IGDdatas data{};
    std::array<char, 64> lan_address{};  // this host's address toward the device, as the mapping's target
};

UpnpRouter::UpnpRouter(UpnpOptions options) : options_(std::move(options)) {}

// Defined here because destroying the unique_ptr needs the complete Device type.
UpnpRouter::~UpnpRouter() = default;

PortmapResult<void> UpnpRouter::discover() {
    int error = 0;
    // One search type, so discovery waits once: an IGDv2 answers a search for version 1 too.
    UPNPDev* found = upnpDiscoverDevice("urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                        static_cast<int>(options_.discovery_wait.count()), nullptr, nullptr,
                                        UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (found == nullptr) {
        return std::unexpected(error == UPNPDISCOVER_SOCKET_ERROR ? PortmapError::Network : PortmapError::NoRouter);
    }
    // Created before the device is examined, so that every early return below frees whatever URLs
    // were filled in.
    auto device = std::make_unique<Device>();
    const int kind = UPNP_GetValidIGD(found, &device->urls, &device->data, device->lan_address.data(),
                                      static_cast<int>(device->lan_address.size()));
    freeUPNPDevlist(found);
    // 1: a connected IGD; 2: an IGD not connected to its WAN, which cannot forward from the internet;
    // 3: a device that answered the search but whose description or answers (its external address among
    // them) did not make a usable IGD; 0: nothing found.
    if (kind == 3) return std::unexpected(PortmapError::BadAnswer);
    if (kind != 1 || device->control() == nullptr || device->lan_address[0] == '\0') {
        return std::unexpected(PortmapError::NoRouter);
    }
    // Stored only after all checks, so a device kept here has a control URL and a local address to
    // map to.
    device_ = std::move(device);
    return {};
}

PortmapResult<Lease> UpnpRouter::map(std::uint16_t local_port, std::chrono::seconds lifetime) {
    if (!device_) {
        if (auto found = discover(); !found) return std::unexpected(found.error());
    }
    // Only an HTTP error drops the device. After a refusal it is kept, and the next attempt skips
    // the discovery wait.
    auto forget_on_silence = [&](int code) {
        if (code == UPNPCOMMAND_HTTP_ERROR) device_.reset();
        return std::unexpected(from_upnp(code));
    };

    std::array<char, 40> external_text{};
    if (const int code = UPNP_GetExternalIPAddress(device_->control(), device_->service(), external_text.data());
        code != UPNPCOMMAND_SUCCESS) {
        return forget_on_silence(code);
    }
    external_text.back() = '\0';
    std::error_code parse_error;
    const auto external = asio::ip::make_address_v4(external_text.data(), parse_error);
    if (parse_error) return std::unexpected(PortmapError::BadAnswer);

    const std::string internal = std::to_string(local_port);
    // A renewal asks for the port granted before, which may differ from local_port if the router
    // picked it. The port outlives a dropped device, so a new search asks for it again too.
    const std::uint16_t wanted = external_port_.value_or(local_port);
    // The lower bound matters because a lease of 0 would ask for a permanent mapping. A lifetime
    // of 1000000 s is requested, and reported, as 604800.
    const std::int64_t seconds = std::clamp<std::int64_t>(lifetime.count(), 1, kLongestLease);
    bool permanent = false;
    // Reads the flag at each call, so the same request made after the flag is set sends "0" as its
    // lease.
    auto lease_text = [&] { return std::to_string(permanent ? 0 : seconds); };
    auto add = [&](std::uint16_t port) {
        return UPNP_AddPortMapping(device_->control(), device_->service(), std::to_string(port).c_str(),
                                   internal.c_str(), device_->lan_address.data(), options_.description.c_str(),
                                   "UDP", nullptr, lease_text().c_str());
    };
    int code = add(wanted);
    if (code == kOnlyPermanentLeasesSupported) {
        permanent = true;
        code = add(wanted);
    }
    std::uint16_t granted = wanted;
    // Checked after the permanent retry, so a conflict from either request ends up here and the
    // lease form already settled is used again. If 5000 is taken and the router answers "5001",
    // 5001 is what gets stored and reported.
    if (code == kConflictInMappingEntry) {
        std::array<char, 8> reserved{};
        code = UPNP_AddAnyPortMapping(device_->control(), device_->service(), std::to_string(wanted).c_str(),
                                      internal.c_str(), device_->lan_address.data(), options_.description.c_str(),
                                      "UDP", nullptr, lease_text().c_str(), reserved.data());
        if (code == UPNPCOMMAND_SUCCESS) {
            reserved.back() = '\0';
            const auto port = parse_port(reserved.data());
            if (!port) return std::unexpected(PortmapError::BadAnswer);
            granted = *port;
        }
    }
    if (code != UPNPCOMMAND_SUCCESS) return forget_on_silence(code);
    // Reached only when the router accepted, so a failed renewal leaves the earlier port
    // remembered.
    external_port_ = granted;
    return Lease{SocketAddr(external, granted), std::chrono::seconds(permanent ? 0 : seconds), Protocol::Upnp};
}

PortmapResult<void> UpnpRouter::unmap() {
    if (!external_port_ || !device_) return {};
    // The port is forgotten before the request is sent, so a second unmap succeeds without asking
    // the router, even if this removal fails.
    const auto port = std::to_string(*std::exchange(external_port_, std::nullopt));
    const int code = UPNP_DeletePortMapping(device_->control(), device_->service(), port.c_str(), "UDP", nullptr);
    if (code == UPNPCOMMAND_SUCCESS || code == kNoSuchEntryInArray) return {};
    if (code == UPNPCOMMAND_HTTP_ERROR) device_.reset();
    return std::unexpected(from_upnp(code));
}

}  // namespace qm::p2p::portmap
