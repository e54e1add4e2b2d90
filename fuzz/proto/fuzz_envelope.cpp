// Random control records through the envelope parser and the signature check.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/envelope.hpp"

// Runs two separate checks on one record: a parsed envelope must write back to the bytes it came
// from, and the signature check must cope with any body and signature. The second runs even when
// the envelope was refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    std::span<const std::uint8_t> record(data, size);
    auto envelope = parse_envelope(record);
    if (envelope) {
        // A parsed envelope writes back to the same 14 bytes.
        const auto again = write_envelope(*envelope);
        if (!std::equal(again.begin(), again.end(), record.begin())) __builtin_trap();
    }
    // Below this size the subtraction for the body could wrap and last() would reach outside the
    // record.
    if (size >= kEnvelopeSize + kSignatureSize) {
        static const auto key = [] {
            const std::uint8_t seed_key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                               0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                               0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
            return *parse_public_key(std::span<const std::uint8_t, 32>(seed_key));
        }();
        SignatureBinding binding;
        const auto body = record.first(size - kSignatureSize);
        const auto parts = control_signing_parts(binding, body);
        // Either answer is accepted; only a crash or a bad read counts here.
        auto ok = verify_signed_parts(key, parts, record.last<kSignatureSize>());
        (void)ok;
    }
    return 0;
}
