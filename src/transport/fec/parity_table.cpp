#include "transport/fec/parity_table.hpp"

#include <cmath>

namespace qm::transport::fec {
namespace {

// 1e-4 + 1e-13 in double arithmetic: a tail that is exactly 10^-4 in real numbers but a hair above it in
// doubles (k = 1 at 10 per mille) still passes.
const double kThreshold = 1e-4 + 1e-13;

// P[X > c] for X ~ Binomial(k + c, p), summed upward from c + 1, in this exact order of operations so that
// every build gives the same table.
double binomial_tail(std::uint32_t k, std::uint32_t c, double p) {
    const std::uint32_t n = k + c;
    const double q = 1.0 - p;
    const double r = p / q;
    double t = std::pow(q, static_cast<double>(n));
    double sum = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
        t = (static_cast<double>(n - i) / static_cast<double>(i + 1)) * r * t;
        if (i >= c) sum += t;
    }
    return sum;
}

}  // namespace

ParityTable build_parity_table() {
    ParityTable table{};
    for (std::uint32_t k = 1; k <= kParityRows; ++k) {
        const std::uint32_t lo = parity_low(k);
        const std::uint32_t hi = parity_high(k);
        std::uint32_t m = lo;  // carried from column to column within the row
        for (std::uint32_t loss = 0; loss < kParityColumns; ++loss) {
            const double p = static_cast<double>(loss) / 1000.0;
            if (m < hi && p > 0) {
                std::uint32_t c = m;
                while (binomial_tail(k, c, p) > kThreshold) {
                    ++c;
                    if (c == hi) break;
                }
                m = c;
            }
            table[(k - 1) * kParityColumns + loss] = static_cast<std::uint8_t>(m);
        }
    }
    return table;
}

const ParityTable& parity_table() {
    // Built once under the language's thread-safe initialisation of function-local statics.
    static const ParityTable table = build_parity_table();
    return table;
}

std::uint8_t parity_for(std::uint8_t k, std::uint16_t loss_per_mille) {
    const std::uint32_t rows = k == 0 ? 1 : (k > kParityRows ? kParityRows : k);
    const std::uint32_t loss = loss_per_mille > kMaxLossPerMille ? kMaxLossPerMille : loss_per_mille;
    const std::size_t index = (rows - 1) * kParityColumns + loss;
    const ParityTable& table = parity_table();
    if (index < table.size()) return table[index];
    return static_cast<std::uint8_t>(parity_high(rows));
}

}  // namespace qm::transport::fec
