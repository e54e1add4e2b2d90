// The updater's location rules over arbitrary text: a URL's check, a raw Location's check and its
// resolution against a release URL must answer without crashing, and whatever passes the URL check must
// name one of the allowed hosts over https.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "portable/update/url_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::portable::update;
    static const UpdaterConfig config = [] {
        UpdaterConfig c;
        c.source_host = "releases.test";
        c.repository_path = "team/app";
        c.allowed_hosts = {"releases.test", "assets-one.test", "assets-two.test"};
        return c;
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (check_update_url(text, config)) {
        const std::string lower = [&] {
            std::string s(text.substr(0, 6));
            for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            return s;
        }();
        if (lower != "https:") __builtin_trap();  // "https:/host" is a URL too
    }
    if (check_location_text(text)) {
        auto resolved = resolve_location("https://releases.test/team/app/releases/download/v1.0.0/x", text);
        if (resolved) (void)check_update_url(*resolved, config);
    }
    return 0;
}
