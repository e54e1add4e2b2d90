/*
 * Exercises the ledger in created.json, which keeps one item per kind with its state and day. Each
 * update reads the file, changes or appends the item for its kind and writes the result back, so
 * the tests chain updates on one path and read the file between them. Content that breaks the
 * format is moved to a .bad file and a new ledger begins, while a path that cannot be read makes
 * the update fail and stays as it is.
 */
#include "portable/created_files.hpp"

#include <gtest/gtest.h>

#include "portable/fixtures.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable {
namespace {

using qm::testing::HoldsValue;
using testing::TempDir;

TEST(CreatedFiles, RecordsEachKindOnceInFirstRecordedOrder) {
    TempDir dir;
    const auto path = dir / "created.json";
    // The first update works without an existing file and creates it.
    ASSERT_THAT(update_created_file(path, CreatedKind::LinkRegistration, CreatedState::Pending, 20000), HoldsValue());
    EXPECT_EQ(testing::read_file(path),
              "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"kind\": \"linkRegistration\",\n"
              "      \"state\": \"pending\",\n      \"day\": 20000\n    }\n  ]\n}");
    ASSERT_THAT(update_created_file(path, CreatedKind::UpdateLeftover, CreatedState::Pending, 20001), HoldsValue());
    // Changes the state of the first item after a second was added. The item is replaced in place,
    // so the order stays that of first recording.
    ASSERT_THAT(update_created_file(path, CreatedKind::LinkRegistration, CreatedState::Created, 20000), HoldsValue());
    EXPECT_THAT(read_created_file(testing::read_file(path)),
                HoldsValue(std::vector<CreatedItem>{{CreatedKind::LinkRegistration, CreatedState::Created, 20000},
                                                    {CreatedKind::UpdateLeftover, CreatedState::Pending, 20001}}));
    EXPECT_EQ(testing::python_redump({path}, true).at(0), testing::read_file(path));

    // Starts from a ledger holding another kind, to show that an update keeps items it does not
    // concern.
    testing::write_file(path, encode_created_file({{CreatedKind::StartupEntry, CreatedState::Created, 5}}));
    ASSERT_THAT(update_created_file(path, CreatedKind::UpdateLeftover, CreatedState::Pending, 6), HoldsValue());
    EXPECT_THAT(read_created_file(testing::read_file(path)),
                HoldsValue(std::vector<CreatedItem>{{CreatedKind::StartupEntry, CreatedState::Created, 5},
                                                    {CreatedKind::UpdateLeftover, CreatedState::Pending, 6}}));
}

TEST(CreatedFiles, AnUnusableLedgerIsSetAsideAndAnUnreadableOneStops) {
    const std::string item = R"({"kind":"linkRegistration","state":"pending","day":1})";
    // Each text breaks one rule: the same kind twice, an unknown key, an unknown state, an
    // unsupported version, a day of 2^32 that no longer fits 32 bits, and a size one byte above
    // 16384.
    const std::string bad[] = {
        R"({"version":1,"items":[)" + item + "," + item + "]}",
        R"({"version":1,"items":[{"kind":"linkRegistration","state":"pending","day":1,"note":""}]})",
        R"({"version":1,"items":[{"kind":"linkRegistration","state":"done","day":1}]})",
        R"({"version":2,"items":[]})",
        R"({"version":1,"items":[{"kind":"linkRegistration","state":"pending","day":4294967296}]})",
        std::string(16385, ' '),
    };
    for (const std::string& text : bad) {
        // A new folder for each text keeps a .bad file from one round from satisfying the check in
        // the next.
        TempDir dir;
        const auto path = dir / "created.json";
        testing::write_file(path, text);
        ASSERT_THAT(update_created_file(path, CreatedKind::UpdateLeftover, CreatedState::Pending, 9), HoldsValue()) << text;
        // The old bytes are kept unchanged, and the new ledger holds just the item from this
        // update, with nothing salvaged.
        EXPECT_EQ(testing::read_file(dir / "created.json.bad"), text);
        EXPECT_THAT(read_created_file(testing::read_file(path)),
                    HoldsValue(std::vector<CreatedItem>{{CreatedKind::UpdateLeftover, CreatedState::Pending, 9}}));
    }
    TempDir dir;
    const auto path = dir / "created.json";
    // A directory in place of the file makes the read itself fail, so there is no content to judge
    // as damaged.
    std::filesystem::create_directory(path);
    auto failed = update_created_file(path, CreatedKind::LinkRegistration, CreatedState::Pending, 1);
    ASSERT_FALSE(failed.has_value());
    ASSERT_NE(failed.error().as_io(), nullptr);
    // The error must name the read as the failed step, which shows that the update stopped before
    // writing or moving anything.
    EXPECT_EQ(failed.error().as_io()->op, "read");
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
}  // namespace qm::portable
