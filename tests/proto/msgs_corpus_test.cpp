// The fuzzers' named seeds are meant to reach deep into each decoder: every one must be a message that
// decodes. The inputs a long fuzz run kept beside them (named after their SHA-1) need not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "proto/control_message.hpp"
#include "proto/datagram.hpp"
#include "proto/parent_token.hpp"
#include "proto/video_shard.hpp"
#include "proto/viewer_message.hpp"
#include "support/proto_matchers.hpp"
#include "support/test_dirs.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::HoldsValue;

// A SHA-1 in hex is exactly 40 lowercase digits. A hand-given name such as "signed" fails the
// length test and is kept; a chosen name that looked like a hash would be skipped silently.
bool grown_by_fuzzing(const std::string& name) {
    return name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Returns each kept file's name with its bytes, in no particular order. A missing folder makes
// directory_iterator throw.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds(const char* target) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    const auto folder = std::filesystem::path(qm::testing::source_dir()) / "fuzz/proto/corpus" / target;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        if (grown_by_fuzzing(file.path().filename().string())) continue;
        // Binary mode keeps the bytes unchanged on platforms that translate line endings.
        std::ifstream in(file.path(), std::ios::binary);
        out.emplace_back(file.path().filename().string(),
                         std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    // Without this, an empty folder would let the loops below pass without decoding anything.
    EXPECT_FALSE(out.empty()) << folder;
    return out;
}

TEST(MessageSeedCorpora, EverySeedDecodes) {
    for (const auto& [name, bytes] : seeds("control_message")) {
        SCOPED_TRACE(name);
        auto envelope = parse_envelope(bytes);
        // ASSERT is needed because the envelope is dereferenced next; it also ends the whole test,
        // leaving the remaining corpora unchecked.
        ASSERT_THAT(envelope, HoldsValue());
        EXPECT_THAT(check_control_record_length(envelope->kind, bytes.size()), HoldsValue());
        // The body lies between the envelope and the trailing signature. The record must be at
        // least as long as both together, or the unsigned subtraction would wrap.
        const auto body =
            std::span(bytes).subspan(kEnvelopeSize, bytes.size() - kEnvelopeSize - kSignatureSize);
        auto message = decode_control_message(envelope->kind, body);
        EXPECT_THAT(message, HoldsValue());
    }
    for (const auto& [name, bytes] : seeds("viewer_message")) {
        SCOPED_TRACE(name);
        auto envelope = parse_envelope(bytes);
        ASSERT_THAT(envelope, HoldsValue());
        // Unlike the control decoder above, this one takes the whole record beside its envelope,
        // so no body is cut out.
        auto message = decode_viewer_control_message(*envelope, bytes);
        EXPECT_THAT(message, HoldsValue());
    }
    for (const auto& [name, bytes] : seeds("datagram")) {
        SCOPED_TRACE(name);
        // This folder mixes message forms, so one successful decoder is enough, whichever value
        // the flag needs.
        const bool decoded = decode_datagram(bytes, true).has_value() ||
                             decode_datagram(bytes, false).has_value() ||
                             decode_block_request(bytes).has_value();
        EXPECT_TRUE(decoded);
    }
    for (const auto& [name, bytes] : seeds("video_shard")) {
        SCOPED_TRACE(name);
        auto shard = decode_video_shard(bytes);
        EXPECT_THAT(shard, HoldsValue());
    }
    for (const auto& [name, bytes] : seeds("parent_token")) {
        SCOPED_TRACE(name);
        // The fixed-size span below requires exactly this many bytes.
        ASSERT_EQ(bytes.size(), kParentTokenSize);
        const ParentToken token(
            std::span<const std::uint8_t, kParentTokenSize>(bytes.data(), kParentTokenSize));
        const auto key = parse_public_key(token.streamer_id());
        ASSERT_THAT(key, HoldsValue());
        // One seed is a correctly signed token, one a token whose parent and child are the same viewer.
        auto permission =
            check_parent_permission(token, *key, token.stream_id(), token.parent_id(), token.child_id());
        // Tokens with any other name must be refused here, although their bytes were read without
        // trouble. Renaming the "signed" file would break this line.
        EXPECT_EQ(permission.has_value(), name == "signed");
    }
}

}  // namespace
}  // namespace qm::proto
