// The redactor over arbitrary bytes, followed by the export's self-check over its output: neither may crash
// or read out of bounds; well-formed UTF-8 stays well-formed; no link of the application's scheme survives.
// A token start that survives is allowed here (the export refuses such a text); seeds that leave one are
// kept in the corpus ("residue_*").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "portable/diagnostics/redactor.hpp"
#include "proto/utf8.hpp"

namespace {

bool holds_link(std::string_view text) {
    constexpr std::string_view kScheme = "quillmere://";
    for (std::size_t i = 0; i + kScheme.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < kScheme.size()) {
            char c = text[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kScheme[j]) break;
            ++j;
        }
        if (j == kScheme.size()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qm::portable::diagnostics::Redactor redactor(std::string("/home/zed"), std::string("zed"));
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto output = qm::portable::diagnostics::redact_text(redactor, input);
    (void)qm::portable::diagnostics::find_token_residue(output);
    if (holds_link(output)) __builtin_trap();
    if (qm::proto::is_valid_utf8(input) && !qm::proto::is_valid_utf8(output)) __builtin_trap();
    return 0;
}
