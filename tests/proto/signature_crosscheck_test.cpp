// Our signed control records, parent tokens and audio datagrams, checked by Debian's python3-nacl: a
// verifier that shares no code with ours rebuilds each signed message from the raw bytes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

#include "proto/control_message.hpp"
#include "proto/datagram.hpp"
#include "proto/msgs_fixtures.hpp"
#include "proto/parent_token.hpp"
#include "support/debian_tools.hpp"
#include "support/proto_matchers.hpp"
#include "support/test_dirs.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::HoldsValue;
using ::qm::testing::value_of;

using testkeys::key_of;
using testkeys::signer_from;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class VectorFile {
  public:
    VectorFile() {
        char name[] = "/tmp/qm-signature-vectors-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        path_ = name;
        out_.open(path_);
    }
    ~VectorFile() { std::remove(path_.c_str()); }

    void line(bool expect_ok, const std::string& rest) {
        out_ << (expect_ok ? "ok " : "bad ") << rest << "\n";
    }
    const std::string& close_for_reading() {
        out_.close();
        return path_;
    }

  private:
    std::string path_;
    std::ofstream out_;
};

// The exit status and the output of the independent verifier over `path`.
std::pair<int, std::string> run_verifier(const std::string& path) {
    const std::string command = "/usr/bin/python3 " + qm::testing::source_dir() +
                                "/tests/proto/tools/verify_signatures.py " + path + " 2>&1";
    FILE* pipe = qm::testing::debian_popen(command, "r");
    if (!pipe) return {-1, "could not start the verifier"};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(SignatureCrossCheck, AnIndependentVerifierAgreesWithOurSignatures) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "Debian's python3 (with python3-nacl) is required";
    const auto streamer = signer_from(21);
    const std::string streamer_hex = hex(streamer.public_key().bytes);
    const PeerId viewer = key_of(22);
    const StreamId8 stream{{0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3}};
    SignatureBinding binding;
    binding.recipient = viewer;
    for (std::size_t i = 0; i < 16; ++i) binding.nonce[i] = static_cast<std::uint8_t>(i * 17);
    VectorFile vectors;

    std::vector<ControlMessage> messages;
    messages.push_back({Admit{viewer, VideoCodec::H264, 0x64, 0x28, 1280, 720, 60, true, 1}});
    messages.push_back({ControlNotice2{}});
    messages.push_back({Denied{2}});
    messages.push_back({StreamEnded{1}});
    messages.push_back({UpdateRequired{2, {3, 0, 1}}});
    const auto token = value_of(issue_parent_token(streamer, stream, key_of(23), viewer, 99'000'000));
    messages.push_back(make_assign_parent({token, "Parent", "https://relay.example.org/", {}}));
    messages.push_back({ExpectChild{key_of(24), 5, "Child"}});
    messages.push_back({ChildNotice9{key_of(24), 2}});
    std::uint32_t seq = 0;
    for (ControlMessage& message : messages) {
        auto signed_control =
            encode_signed_control_message(2, ++seq, stream, std::move(message), binding, streamer);
        ASSERT_THAT(signed_control, HoldsValue());
        const auto& record = *signed_control->record;
        const std::string fields = hex(binding.recipient.bytes) + " " + hex(binding.nonce) + " ";
        vectors.line(true, "control " + streamer_hex + " " + fields + hex(record));
        // The same record for another connection's nonce must not verify.
        SignatureBinding other = binding;
        other.nonce[0] ^= 1;
        vectors.line(false, "control " + streamer_hex + " " + hex(other.recipient.bytes) + " " +
                                hex(other.nonce) + " " + hex(record));
    }

    vectors.line(true, "parent " + streamer_hex + " " + hex(token.bytes()));
    ParentToken stretched = token;
    stretched.set_expires_us(token.expires_us() + 1);
    vectors.line(false, "parent " + streamer_hex + " " + hex(stretched.bytes()));

    const std::vector<std::uint8_t> opus(90, 0x42);
    const auto audio = value_of(encode_audio_datagram(7, 20'000, opus, opus, stream, streamer));
    vectors.line(true, "audio " + streamer_hex + " " + hex(stream.bytes) + " " + hex(audio));
    StreamId8 other_stream = stream;
    other_stream.bytes[7] ^= 0x80;
    vectors.line(false, "audio " + streamer_hex + " " + hex(other_stream.bytes) + " " + hex(audio));

    const auto [status, output] = run_verifier(vectors.close_for_reading());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("20 checked, 0 disagreements"), std::string::npos) << output;
}

}  // namespace
}  // namespace qm::proto
