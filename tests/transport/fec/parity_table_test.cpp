/*
 * Pins down how many parity shards a block of k data shards gets at a given loss in thousandths.
 * Lookups are compared with known thresholds, with the table's own bounds and with the output of a
 * separate script. The upper limit for repairs is held against the 255 shards a block may have.
 * The tests share only the table that parity_table() hands out.
 */
#include "transport/fec/parity_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/facility.hpp"
#include "support/test_dirs.hpp"

namespace qm::transport::fec {
namespace {

// Rows as the rule produces them: for each row, the loss at which the entry first takes each value.
struct TellingRow {
    std::uint8_t k;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> first_from;  // (value, loss)
};

TEST(ParityTable, TellingRowsChangeExactlyWhereTheRuleSays) {
    // For k = 20 the row reads: 3 parity shards up to loss 10, 4 from 11, 5 from 21, 6 from 32.
    // Long rows leave values out, so k = 100 goes from 16 straight to 20.
    const TellingRow rows[] = {
        {1, {{1, 0}, {2, 11}}},
        {2, {{1, 0}, {2, 6}}},
        {6, {{1, 0}, {2, 3}}},
        {7, {{2, 0}, {3, 11}}},
        {10, {{2, 0}, {3, 8}}},
        {20, {{3, 0}, {4, 11}, {5, 21}, {6, 32}}},
        {50, {{8, 0}, {9, 33}, {10, 40}, {11, 48}, {12, 55}, {13, 63}, {14, 71}, {15, 79}}},
        {100, {{15, 0}, {16, 47}, {20, 66}, {25, 90}, {30, 114}}},
        {218, {{33, 0}, {34, 68}, {40, 84}, {50, 109}, {60, 134}, {66, 149}}},
    };
    for (const TellingRow& row : rows) {
        for (const auto& [value, loss] : row.first_from) {
            EXPECT_EQ(parity_for(row.k, loss), value) << "k=" << int(row.k) << " loss=" << loss;
            // A value that starts at loss 0 has no smaller loss to compare with, and loss - 1
            // would be negative.
            if (loss > 0) {
                EXPECT_LT(parity_for(row.k, loss - 1), value) << "k=" << int(row.k) << " loss=" << loss;
            }
        }
    }
}

TEST(ParityTable, ClampsItsArgumentsAndKeepsItsBounds) {
    EXPECT_EQ(parity_for(1, 0), 1);
    EXPECT_EQ(parity_for(100, 0), 15);
    EXPECT_EQ(parity_for(218, 0), 33);
    EXPECT_EQ(parity_for(1, 10), 1);  // the threshold's slack decides this one
    EXPECT_EQ(parity_for(1, 11), 2);
    EXPECT_EQ(parity_for(218, 300), 66);
    EXPECT_EQ(parity_for(100, 300), 30);
    for (std::uint16_t loss : {0, 7, 150, 300, 1000, 65535}) {
        EXPECT_EQ(parity_for(0, loss), parity_for(1, loss));
        EXPECT_EQ(parity_for(250, loss), parity_for(218, loss));
        EXPECT_EQ(parity_for(37, loss), parity_for(37, loss > 300 ? 300 : loss));
    }
    for (std::uint32_t k = 1; k <= kParityRows; ++k) {
        const auto k8 = static_cast<std::uint8_t>(k);
        EXPECT_EQ(parity_for(k8, 0), parity_low(k));
        for (std::uint16_t loss = 1; loss <= kMaxLossPerMille; ++loss) {
            // More loss may never mean less parity. The fatal assertion stops at the first break
            // rather than reporting thousands.
            ASSERT_GE(parity_for(k8, loss), parity_for(k8, loss - 1)) << "k=" << k << " loss=" << loss;
            ASSERT_LE(parity_for(k8, loss), parity_high(k)) << "k=" << k << " loss=" << loss;
        }
    }
}

TEST(ParityTable, MaxParityLeavesRoomAboveTheTableWithinTheBlockLimit) {
    EXPECT_EQ(max_parity_for(1), 6);
    EXPECT_EQ(max_parity_for(10), 7);
    EXPECT_EQ(max_parity_for(100), 50);
    EXPECT_EQ(max_parity_for(218), 37);
    EXPECT_EQ(max_parity_for(170), 85);
    // The counter is wider than a byte: a std::uint8_t never exceeds 255, so the loop would not
    // end.
    for (std::uint32_t k = 1; k <= 255; ++k) {
        const auto k8 = static_cast<std::uint8_t>(k);
        EXPECT_LE(k + max_parity_for(k8), 255u);
        // For k = 100 the floor is the larger of 30 + 4 and 50, so 50. For k = 218 it is 109, but
        // only 37 shards fit below 255, so the check is skipped.
        const std::uint32_t floor = std::max<std::uint32_t>(parity_for(k8, 300) + 4, (k + 1) / 2);
        if (255 - k >= floor) {
            EXPECT_GE(max_parity_for(k8), floor) << "k=" << k;
        }
    }
}

TEST(ParityTable, ConcurrentFirstLookupsSeeOneTable) {
    std::vector<std::thread> threads;
    std::vector<const ParityTable*> seen(4);
    // Each thread writes its own preallocated slot, so the vector needs no lock; i is captured by
    // value because the loop goes on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &parity_table(); });
    for (auto& t : threads) t.join();
    for (const auto* table : seen) EXPECT_EQ(table, seen[0]);
}

// An independent rebuild of the rule in Python must give the same 65,618 bytes.
TEST(ParityTable, MatchesAnIndependentRebuildInPython) {
    const std::string python = "/usr/bin/python3";
    QM_REQUIRE_FACILITY("python3", std::ifstream(python).good(), qm::testing::package("python3"));
    const std::string out = qm::testing::binary_dir() + "/parity_table_python.bin";
    const std::string command =
        python + " " + qm::testing::source_dir() + "/tests/transport/fec/parity_table.py > " + out;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ParityTable& table = parity_table();
    // Equal sizes keep bytes[i] in range in the loop below.
    ASSERT_EQ(bytes.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        ASSERT_EQ(static_cast<std::uint8_t>(bytes[i]), table[i])
            << "k=" << i / kParityColumns + 1 << " loss=" << i % kParityColumns;
    }
}

}  // namespace
}  // namespace qm::transport::fec
