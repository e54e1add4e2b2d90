/*
 * Turns the DRM text under /proc into load percentages. One path runs from `scan` through
 * `parse_drm_fdinfo` to a map of cumulative engine times; `collect` keeps the last two such maps
 * with their times, and `read` divides the difference by the elapsed time. So `read` yields
 * nothing until `collect` has run twice, and calling it again without a new `collect` gives the
 * same figures.
 */
#include "media/linux/gpu_fdinfo.hpp"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <cstdio>

namespace qm::media {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole text must be the number: "12" parses, while "12 ns", "+12" and an empty string give
// nothing, because from_chars either fails or stops before the end.
template <class T>
std::optional<T> parse_number(std::string_view s, int base = 10) {
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<DrmClientUsage> parse_drm_fdinfo(std::string_view text) {
    DrmClientUsage usage;
    bool has_client = false;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const auto line = text.substr(0, eol);
        // A last line without a newline still counts: `line` then runs to the end of the text, and
        // the emptied `text` ends the loop.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = trim(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        if (key == "drm-driver") {
            usage.driver = value;
        } else if (key == "drm-pdev") {
            usage.pdev = value;
        } else if (key == "drm-client-id") {
            auto id = parse_number<std::uint64_t>(value);
            // A bad client id rejects the whole file, unlike a bad engine line, because the id is
            // what `scan` uses to count a client once.
            if (!id) return std::nullopt;
            usage.client_id = *id;
            // Capacity keys share the engine prefix but carry no time, so they must not be read as
            // an engine named "capacity-...".
            has_client = true;
        } else if (key.starts_with("drm-engine-") && !key.starts_with("drm-engine-capacity-")) {
            // "<ns> ns"
            const auto space = value.find(' ');
            // For "1500 ns" the space is at 4 and the rest trims to "ns"; a value without a unit
            // or with another one is skipped.
            if (space == std::string_view::npos || trim(value.substr(space)) != "ns") continue;
            auto ns = parse_number<std::uint64_t>(value.substr(0, space));
            if (!ns) continue;
            // 11 is the length of "drm-engine-", which leaves just the engine's name.
            usage.engines.push_back({std::string(key.substr(11)), *ns});
        }
    }
    // Zero is a possible client id, so its presence is tracked by a flag and not by the value.
    if (usage.driver.empty() || !has_client) return std::nullopt;
    return usage;
}

bool is_3d_engine(std::string_view engine) noexcept { return engine == "render" || engine == "gfx" || engine == "3d"; }

std::string drm_adapter_key(std::string_view pdev) {
    // domain:bus:device.function, all hexadecimal.
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    // With no first colon the second search starts at 0 and also finds nothing, so the test below
    // sends the text to the fallback.
    const auto c1 = pdev.find(':'), c2 = pdev.find(':', c1 == std::string_view::npos ? 0 : c1 + 1),
               dot = pdev.find('.');
    if (c1 != std::string_view::npos && c2 != std::string_view::npos && dot != std::string_view::npos && c2 < dot) {
        auto d = parse_number<unsigned>(pdev.substr(0, c1), 16);
        auto b = parse_number<unsigned>(pdev.substr(c1 + 1, c2 - c1 - 1), 16);
        auto v = parse_number<unsigned>(pdev.substr(c2 + 1, dot - c2 - 1), 16);
        auto f = parse_number<unsigned>(pdev.substr(dot + 1), 16);
        // The limits are the field widths of the packed number: 8 bits of bus, 5 of device, 3 of
        // function. A larger value would spill into its neighbour and could give two devices one
        // key.
        if (d && b && v && f && *b < 256 && *v < 32 && *f < 8) {
            domain = *d, bus = *b, device = *v, function = *f;
            char text[32];
            // "0000:c1:00.1" gives 0xC100 | 0 | 1, so "luid_0x00000000_0x0000C101". The text takes
            // 26 characters and a terminator, which fits the buffer.
            std::snprintf(text, sizeof text, "luid_0x%08X_0x%08X", domain, bus << 8 | device << 3 | function);
            return text;
        }
    }
    return "luid_" + std::string(pdev);
}

bool DrmFdinfoCounters::open() {
    std::error_code ec;
    // A directory that cannot be opened gives an end iterator through `ec`, so the loop is skipped
    // and the answer is false.
    for (const auto& entry : std::filesystem::directory_iterator(options_.dev_dri, ec)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("card") || name.starts_with("renderD")) return true;
    }
    return false;
}

std::map<DrmFdinfoCounters::Key, std::uint64_t> DrmFdinfoCounters::scan() const {
    std::map<Key, std::uint64_t> out;
    // Client ids are told apart per device. The set spans all processes, so a client whose
    // descriptors are open in two processes is charged to the one listed first.
    std::set<std::tuple<std::string, std::uint64_t>> seen_clients;
    std::error_code ec;
    std::string text;
    for (const auto& process : std::filesystem::directory_iterator(options_.proc, ec)) {
        const auto pid = parse_number<std::uint32_t>(process.path().filename().string());
        if (!pid) continue;
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fdinfo", fd_ec)) {
            std::ifstream in(fd.path());
            if (!in) continue;
            std::ostringstream buffer;
            buffer << in.rdbuf();
            text = buffer.str();
            // A cheap test that spares the line parser the many descriptors that are not DRM
            // files.
            if (text.find("drm-client-id") == std::string::npos) continue;
            auto usage = parse_drm_fdinfo(text);
            if (!usage || !seen_clients.emplace(usage->pdev, usage->client_id).second) continue;
            for (const auto& engine : usage->engines) {
                if (!is_3d_engine(engine.engine)) continue;
                // The stored value is the driver's running total, not a rate; only the difference
                // between two scans means anything.
                out[Key{*pid, usage->pdev, usage->client_id, engine.engine}] = engine.ns;
            }
        }
    }
    return out;
}

bool DrmFdinfoCounters::collect() {
    // The old sample must move aside before the scan replaces it. After the first call
    // `previous_at_` is still empty, which is how `read` knows that there is no interval yet.
    previous_ = std::move(current_);
    previous_at_ = current_at_;
    current_ = scan();
    current_at_ = options_.now();
    return true;
}

bool DrmFdinfoCounters::read(std::vector<GpuCounterItem>& items) {
    items.clear();
    if (!previous_at_ || !current_at_) return false;
    const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*current_at_ - *previous_at_).count();
    // Guards the division below when the clock has not advanced between the two samples.
    if (wall_ns <= 0) return false;
    for (const auto& [key, ns] : current_) {
        auto before = previous_.find(key);
        // A total that went down is skipped as well, since the unsigned subtraction below would
        // wrap to a huge value.
        if (before == previous_.end() || before->second > ns) continue;  // a new client: no rate yet
        const auto& [pid, pdev, client, engine] = key;
        // 250,000,000 ns of engine time in a second of wall time reads as 25.0. The client is not
        // part of the name, so a process with two clients on one device yields two items of the
        // same name.
        items.push_back({"pid_" + std::to_string(pid) + "_" + drm_adapter_key(pdev) + "_phys_0_eng_0_engtype_3D", true,
                         static_cast<double>(ns - before->second) * 100.0 / static_cast<double>(wall_ns)});
    }
    return true;
}

std::unique_ptr<GpuEngineCounters> make_drm_fdinfo_counters() { return std::make_unique<DrmFdinfoCounters>(); }

}  // namespace qm::media
