/*
 * Times two operations on input prepared before the loop: parsing one written envelope, and
 * verifying an Ed25519 signature over the signing parts of a control record.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "proto/envelope.hpp"
#include "proto/signer.hpp"

namespace {

using namespace qm::proto;

void BM_ParseEnvelope(benchmark::State& state) {
    const auto bytes = write_envelope({2, 1, 42, {{1, 2, 3, 4, 5, 6, 7, 8}}});
    for (auto _ : state) {
        auto envelope = parse_envelope(bytes);
        benchmark::DoNotOptimize(envelope);
    }
}
BENCHMARK(BM_ParseEnvelope);

// Checking one signed control record of the typical size (an Admit).
void BM_VerifyControlRecord(benchmark::State& state) {
    std::array<std::uint8_t, 32> seed{};
    seed[3] = 9;
    Ed25519Signer signer(seed);
    const auto key = *parse_public_key(signer.public_key());
    SignatureBinding binding;
    binding.nonce.fill(5);
    std::vector<std::uint8_t> record(14 + 43, 0x33);
    const auto parts = control_signing_parts(binding, record);
    const Signature signature = signer.sign_parts(parts);
    for (auto _ : state) {
        // The parts are rebuilt on each pass, so that work is timed too. They must come from the
        // binding and record that were signed, or verification would fail.
        auto ok = verify_signed_parts(key, control_signing_parts(binding, record), signature);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_VerifyControlRecord);

}  // namespace
