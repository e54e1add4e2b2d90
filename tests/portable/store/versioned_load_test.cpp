/*
 * Writes small JSON stores into a temporary folder, loads them through versioned_load and checks
 * both the outcome and what is left on disk. load() ties the readers in kReaders to a 64-byte
 * limit and a check on the loaded value. A store file that cannot be used is expected to move to
 * the same name with ".bad" added, its bytes unchanged, while a missing path or a directory is
 * reported and left as it is.
 */
#include "portable/store/versioned_load.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "portable/fixtures.hpp"

namespace qm::portable::store {
namespace {

using testing::TempDir;

// A store of a few small numbers with readers for versions 1 and 2 and a check that refuses 13.
struct Numbers {
    std::vector<std::uint8_t> items;
};

ReadResult<Numbers> read_numbers(std::string_view bytes) {
    return read_document(bytes, [](const JsonNode& root) -> Read<Numbers> {
        QM_READ_TRY(fields, Fields::of(root));
        // The value is not needed, but the key has to be asked for: finish() below refuses keys
        // that nobody declared.
        QM_READ_TRY(version, require_unsigned(fields, "version", UINT32_MAX));
        (void)version;
        QM_READ_TRY(items, require_array(fields, "items"));
        Numbers out;
        for (const JsonNode& item : *items) {
            QM_READ_TRY(n, read_unsigned(item, 255));
            out.items.push_back(static_cast<std::uint8_t>(n));
        }
        QM_READ_CHECK(fields.finish());
        return out;
    });
}

// Both versions share one reader, so version 3 is the lowest number above them that has none.
constexpr VersionReader<Numbers> kReaders[] = {{1, read_numbers}, {2, read_numbers}};

LoadOutcome<Numbers> load(const std::filesystem::path& path) {
    return versioned_load<Numbers>(path, 64, std::span<const VersionReader<Numbers>>(kReaders), [](const Numbers& n) {
        return std::ranges::find(n.items, 13) == n.items.end();
    });
}

TEST(VersionedLoad, EveryUnusableFileIsMovedAsideWithItsProblem) {
    struct Case {
        const char* name;
        std::string text;
        LoadProblem problem;
    };
    // Malformed holds line and column, counted from 1, and {0, 0} where the text parses but its
    // content is refused. In "trailing text" the object fills columns 1 to 24 and a space column
    // 25, so the second object is reported at 26. Version numbers beyond 32 bits are reported as
    // 4294967295.
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":1,\"items\":[]}", Malformed{1, 1}},
        {"trailing text", "{\"version\":1,\"items\":[]} {}", Malformed{1, 26}},
        {"top-level array", "[1]", Malformed{1, 1}},
        {"version 1.0", "{\"version\":1.0,\"items\":[]}", Malformed{0, 0}},
        {"version -1", "{\"version\":-1,\"items\":[]}", Malformed{0, 0}},
        {"version as text", "{\"version\":\"1\",\"items\":[]}", Malformed{0, 0}},
        {"no version", "{\"items\":[]}", Malformed{0, 0}},
        {"version 3", "{\"version\":3,\"items\":[]}", UnsupportedVersion{3}},
        {"version 2^32", "{\"version\":4294967296}", UnsupportedVersion{4294967295u}},
        {"version 2^64", "{\"version\":18446744073709551616}", UnsupportedVersion{4294967295u}},
        {"undeclared key", "{\"version\":1,\"items\":[],\n\"x\":0}", Malformed{2, 1}},
        {"duplicate key", "{\"version\":1,\"items\":[],\"items\":[]}", Malformed{1, 25}},
        {"failed check", "{\"version\":2,\"items\":[13]}", Malformed{0, 0}},
        {"too large", "{\"version\":1,\"items\":[" + std::string(50, ' ') + "]}", TooLarge{74, 64}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto path = dir / "store.json";
        testing::write_file(path, c.text);
        const auto outcome = load(path);
        ASSERT_TRUE(std::holds_alternative<LoadProblem>(outcome)) << c.name;
        EXPECT_EQ(std::get<LoadProblem>(outcome), c.problem) << c.name;
        EXPECT_FALSE(testing::exists(path)) << c.name;
        EXPECT_EQ(testing::read_file(dir / "store.json.bad"), c.text) << c.name;
    }
}

TEST(VersionedLoad, LoadsAtTheLimitAndLeavesMissingAndUnreadableFilesAlone) {
    TempDir dir;
    const auto path = dir / "store.json";
    EXPECT_EQ(status_of(load(path)), LoadStatus::Missing);

    // The text before the padding has 26 characters and the brace adds one, so 37 spaces make
    // exactly 64, the largest size accepted.
    const std::string exact = "{\"version\":2,\"items\":[1,2]" + std::string(64 - 27, ' ') + "}";
    ASSERT_EQ(exact.size(), 64u);
    testing::write_file(path, exact);
    const auto loaded = load(path);
    ASSERT_EQ(status_of(loaded), LoadStatus::Loaded);
    EXPECT_EQ(std::get<Numbers>(loaded).items, (std::vector<std::uint8_t>{1, 2}));

    // A later unusable file replaces the earlier ".bad" one.
    testing::write_file(dir / "store.json.bad", "older");
    testing::write_file(path, "nonsense");
    EXPECT_EQ(status_of(load(path)), LoadStatus::Malformed);
    EXPECT_EQ(testing::read_file(dir / "store.json.bad"), "nonsense");

    // The name is free again because the load above moved "nonsense" aside.
    std::filesystem::create_directory(path);
    EXPECT_EQ(status_of(load(path)), LoadStatus::Unreadable);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
}  // namespace qm::portable::store
