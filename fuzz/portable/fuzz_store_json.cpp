// The strict JSON reader of the store files over arbitrary bytes: it must answer a document or an error
// with a position inside the text, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "portable/store/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto document = qm::portable::store::parse_json_document(bytes);
    if (!document) {
        if (document.error().line == 0 || document.error().line > size + 1) __builtin_trap();
        return 0;
    }
    // Point at every token of the document once, as a typed reader's fault would.
    const auto error = document->error_at({"probe", 0});
    if (error.line == 0) __builtin_trap();
    return 0;
}
