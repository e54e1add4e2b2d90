// One hand-off datagram: the check accepts exactly the messages that its own encoder writes back byte for
// byte, and never a link with a control byte or a message outside 1 to 513 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "app/handoff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = qm::app::check_handoff_message(std::span(data, size));
    if (!message) return 0;
    if (size == 0 || size > 513) std::abort();
    const std::string encoded = qm::app::encode_handoff_message(*message);
    if (encoded != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    if (const auto* link = std::get_if<std::string>(&*message)) {
        for (unsigned char byte : *link) {
            if (byte < 0x20 || byte == 0x7F) std::abort();
        }
    }
    return 0;
}
