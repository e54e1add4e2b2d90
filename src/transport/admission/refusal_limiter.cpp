/*
 * Decides whether a refused source gets a written answer or silence, by looking up when it, and
 * for an IPv6 stranger its /48, was last answered, and stamping both only when a write is allowed.
 */
#include "transport/admission/refusal_limiter.hpp"

namespace qm::transport {

bool RefusalLimiter::recent(const rt::Instant* last, rt::Instant now) {
    // A time ahead of now counts as age zero.
    return last != nullptr && (now <= *last || now - *last < kRefusalInterval);
}

bool RefusalLimiter::silent(const SourceKey& source, bool stranger, rt::Instant now) const {
    if (recent(sources_.find(source), now)) return true;
    return stranger && source.tag == SourceTag::Ipv6Prefix && recent(prefixes_.find(source.prefix48()), now);
}

bool RefusalLimiter::may_write(const SourceKey& source, bool stranger, rt::Instant now) {
    // Silence leaves the stamps alone, so knocks at 0, 0.4, 0.8 and 1.2 s are written, silent,
    // silent, written.
    if (silent(source, stranger, now)) {
        count_silent();
        return false;
    }
    sources_.set(source, now);
    if (stranger && source.tag == SourceTag::Ipv6Prefix) prefixes_.set(source.prefix48(), now);
    ++written_;
    return true;
}

void RefusalLimiter::forget() {
    sources_.erase_if([](const rt::Instant&) { return true; });
    prefixes_.erase_if([](const rt::Instant&) { return true; });
}

}  // namespace qm::transport
