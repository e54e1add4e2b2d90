/*
 * Checks that verify_manifest accepts a signed manifest in its canonical form and names the right
 * error for damaged ones. The fixture makes two fresh keys and a config that trusts both; a test
 * takes good values, writes them with write_canonical_manifest, changes the values or the text,
 * then signs and verifies the result. A signature made after the change is good, so the error must
 * come from another check; the signature tests damage the signature, the signed message or the
 * keys instead. The last test takes its bytes and signatures from Python, which holds the reader
 * to a writer and signer outside this program.
 */
#include "portable/update/manifest.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>
#include <functional>

#include "portable/update/support/release_keys.hpp"

namespace qm::portable::update {
namespace {

using testing::bytes_of;
using testing::SigningKey;

// GoogleTest builds a new fixture for each test, so no key or config change carries over to the
// next one.
class ManifestTest : public ::testing::Test {
  protected:
    // Both keys must stay declared above config_: members are initialised in declaration order,
    // and config_ copies their public keys.
    SigningKey main_ = SigningKey::generate();
    SigningKey spare_ = SigningKey::generate();
    UpdaterConfig config_ = testing::test_config(main_, spare_);

    // Signs exactly the bytes given, well formed or not, with the main key when `key` is null. A
    // refusal is then about the content or the size, not the signature.
    std::expected<VerifiedManifest, UpdateError> verify_signed(const std::string& manifest,
                                                               const SigningKey* key = nullptr) {
        const auto signature = testing::sign_manifest(manifest, key ? *key : main_);
        return verify_manifest(bytes_of(manifest), signature, config_);
    }
    // `change` runs after good_values has derived the URL from version 1.4.0, so a case that
    // alters the version must set a matching URL too.
    std::string canonical(const std::function<void(ManifestValues&)>& change = {}) {
        auto values = testing::good_values(config_);
        if (change) change(values);
        return write_canonical_manifest(values);
    }
};

TEST_F(ManifestTest, AGoodManifestVerifiesWithItsSigner) {
    const auto text = canonical();
    // Twelve characters reach from the opening brace to the first comma: the format comes first
    // and no space is written.
    EXPECT_EQ(text.substr(0, 12), "{\"format\":1,");
    auto main = verify_signed(text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(main) << main.error().text();
    EXPECT_EQ(main->signer, ReleaseKey::Main);
    EXPECT_EQ(main->version, (ReleaseVersion{1, 4, 0}));
    EXPECT_EQ(main->size, 123456u);
    // The last of the 32 bytes, so the hex text must have been decoded to its end.
    EXPECT_EQ(main->sha256[31], 0xab);
    EXPECT_EQ(main->notes, "Faster start.\nFixes for tiles.");

    auto spare = verify_signed(text, &spare_);
    ASSERT_TRUE(spare);
    EXPECT_EQ(spare->signer, ReleaseKey::Spare);

    auto same = config_;  // one key in both places: the main one wins
    same.spare_key = main_.public_key;
    EXPECT_EQ(verify_manifest(bytes_of(text), testing::sign_manifest(text, main_), same)->signer,
              ReleaseKey::Main);
}

TEST_F(ManifestTest, SizeAndSignatureLimitsComeFirst) {
    auto config = config_;  // a longer repository path makes the manifest exactly as long as allowed
    const auto base = write_canonical_manifest(testing::good_values(config)).size();
    // The path appears in the manifest once, inside the URL, so each added 'r' makes the text one
    // byte longer and base + (kManifestLimit - base) lands on the limit. The values must be made
    // again afterwards to get the longer URL.
    config.repository_path += std::string(kManifestLimit - base, 'r');
    const auto exact = write_canonical_manifest(testing::good_values(config));
    ASSERT_EQ(exact.size(), kManifestLimit);
    auto verified = verify_manifest(bytes_of(exact), testing::sign_manifest(exact, main_), config);
    EXPECT_TRUE(verified) << verified.error().text();

    // These bytes are not JSON either, yet the error is the size: the length is tested before the
    // text is read.
    const std::string over(kManifestLimit + 1, 'x');
    EXPECT_EQ(verify_signed(over).error(), UpdateError::of(UpdateErrorKind::ManifestTooLarge));
    const std::vector<std::uint8_t> ten(10, 0);
    // Manifest and signature both have a wrong length here and BadSignature wins, so the
    // signature's length is looked at first.
    EXPECT_EQ(verify_manifest(bytes_of(over), ten, config_).error(),
              UpdateError::of(UpdateErrorKind::BadSignature));

    const auto text = canonical();
    auto signature = testing::sign_manifest(text, main_);
    // One byte either side of the 64 that an Ed25519 signature has. The longer one is the good
    // signature with a zero appended, which a check of just the first 64 bytes would accept.
    for (std::size_t length : {63u, 65u}) {
        auto changed = signature;
        changed.resize(length);
        EXPECT_EQ(verify_manifest(bytes_of(text), changed, config_).error(),
                  UpdateError::of(UpdateErrorKind::BadSignature));
    }
}

TEST_F(ManifestTest, OnlyTheLabelledMessageVerifies) {
    const auto text = canonical();
    // A real signature by a trusted key, but over the bare manifest. The label keeps a signature
    // made for another purpose from counting as one for a manifest.
    const auto without_label = testing::sign(text, main_);
    EXPECT_EQ(verify_manifest(bytes_of(text), without_label, config_).error(),
              UpdateError::of(UpdateErrorKind::BadSignature));
    // The label ends in a zero byte, as the Python script below also writes it; here the manifest
    // follows the 1 directly.
    const auto without_nul = testing::sign("quillmere/update/1" + text, main_);
    EXPECT_EQ(verify_manifest(bytes_of(text), without_nul, config_).error(),
              UpdateError::of(UpdateErrorKind::BadSignature));
    auto flipped = testing::sign_manifest(text, main_);
    // Byte 5 lies in R, the first half of the signature; one changed bit is enough.
    flipped[5] ^= 1;
    EXPECT_EQ(verify_manifest(bytes_of(text), flipped, config_).error(),
              UpdateError::of(UpdateErrorKind::BadSignature));
}

TEST_F(ManifestTest, ZeroAndSmallOrderKeysVerifyNothing) {
    auto config = config_;
    config.main_key.fill(0);
    config.spare_key = {};
    config.spare_key[0] = 1;  // 01 00 .. 00: the neutral point
    const auto text = canonical();
    // A signature a small-order key accepts under lax rules: R = the neutral point, S = 0.
    std::vector<std::uint8_t> trivial(64, 0);
    // Verification asks for S*B = R + k*A. With A and R neutral and S = 0, both sides are neutral
    // for any message, so no secret key is needed to make this signature.
    trivial[0] = 1;
    EXPECT_EQ(verify_manifest(bytes_of(text), trivial, config).error(),
              UpdateError::of(UpdateErrorKind::BadSignature));
    // main_ signs properly, but its public key was overwritten in this config, so neither
    // configured key matches.
    EXPECT_EQ(verify_manifest(bytes_of(text), testing::sign_manifest(text, main_), config).error(),
              UpdateError::of(UpdateErrorKind::BadSignature));
    EXPECT_EQ(shipped_updater_config().main_key, PublicKey{});
}

TEST_F(ManifestTest, ReadButNotCanonicalBytesAreRefused) {
    const auto text = canonical();
    // Moves the version to the front. The first substr takes the ten characters of the format
    // member after the brace, so the order becomes version, format, min_version and the rest.
    const auto reordered = "{\"version\":\"1.4.0\"," + text.substr(1, text.find(",\"version\"") - 1) +
                           text.substr(text.find(",\"min_version\""));
    std::string spaced = text;
    spaced.replace(spaced.find("\"format\":1"), 10, "\"format\": 1");
    // The canonical form keeps the accented letter as two raw UTF-8 bytes. The six-character
    // escape means the same to a JSON reader but gives other bytes.
    std::string escaped = canonical([](ManifestValues& v) { v.notes = "caf\xC3\xA9"; });
    escaped.replace(escaped.find("\xC3\xA9"), 2, "\\u00e9");
    std::string solidus = text;
    solidus.replace(solidus.find("https://"), 8, "https:\\/\\/");
    auto values = testing::good_values(config_);
    // The eight values by position, without names. They satisfy the field rules, which leaves the
    // form as the reason for refusal.
    const std::string array = "[1,\"1.4.0\",\"1.0.0\",\"2026-03-14\",123456,\"" + std::string(64, 'a') +
                              "\",\"" + values.url + "\",\"x\"]";
    for (const std::string& manifest : {reordered, text + "\n", spaced, escaped, solidus, array}) {
        EXPECT_EQ(verify_signed(manifest).error(), UpdateError::of(UpdateErrorKind::NotCanonical))
            << manifest;
    }
}

TEST_F(ManifestTest, WhatTheReaderRefusesIsJson) {
    const auto text = canonical();
    const auto json = UpdateError::bad_manifest(ManifestProblem::Json);
    // Changes the first match. If `from` is not in the text, find gives npos and replace throws
    // std::out_of_range, so a case that no longer fits the manifest fails instead of testing
    // nothing.
    auto replaced = [&](std::string from, std::string to) {
        auto changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // The first case drops the closing brace to append a ninth member. 4294967296 is 2^32, one
    // more than 32 bits hold. One case puts a raw line feed inside the notes string, where JSON
    // demands an escape. A trailing x is refused as Json, while the trailing line feed in the test
    // above is read and then found not canonical.
    const std::string cases[] = {
        text.substr(0, text.size() - 1) + ",\"extra\":1}",
        replaced("\"format\":1,", "\"format\":1,\"format\":1,"),
        replaced("\"format\":1,", ""),
        replaced("\"format\":1", "\"format\":1.0"),
        replaced("\"format\":1", "\"format\":-1"),
        replaced("\"format\":1", "\"format\":4294967296"),
        replaced("\"size\":123456", "\"size\":\"123456\""),
        replaced("\\n", "\n"),
        "\xEF\xBB\xBF" + text,
        text + "x",
        text + text,
        "[" + text + "]",
        "\"" + std::string(10, 'a') + "\"",
        replaced("Faster", "Fast\xFF"),
        "",
    };
    for (const auto& manifest : cases) {
        EXPECT_EQ(verify_signed(manifest).error(), json) << manifest;
    }
}

TEST_F(ManifestTest, FieldRulesNameTheirProblem) {
    using P = ManifestProblem;
    // Puts raw JSON in place of one field's value; raw_value brings its own quotes. For format the
    // name is found at 1, and 1 + 6 + 3 (two quotes and a colon) gives 10, where the value stands;
    // the comma at 11 ends it. notes is the last field, so its value ends at the quote before the
    // closing brace, and the + 1 takes that quote in.
    auto text_with = [&](std::string key, std::string raw_value) {
        auto text = canonical();
        const auto at = text.find("\"" + key + "\":") + key.size() + 3;
        const auto end = text.find(key == "notes" ? "\"}" : ",\"", at + 1) + (key == "notes" ? 1 : 0);
        text.replace(at, end - at, raw_value);
        return text;
    };
    // Many cases sit one step past a limit: 65536 is 2^16, 41943041 is 40 MiB plus one byte, 63
    // hex digits are one short, and min_version 1.4.1 is just above version 1.4.0. 2026 and 2100
    // are not leap years, 2100 because it divides by 100 but not by 400.
    const struct {
        std::string key;
        std::string value;
        P problem;
    } cases[] = {
        {"format", "2", P::Format},
        {"version", "\"1.02.0\"", P::Version},
        {"version", "\"1.2\"", P::Version},
        {"version", "\"1.2.3.4\"", P::Version},
        {"version", "\"1.2.65536\"", P::Version},
        {"version", "\"v1.2.0\"", P::Version},
        {"version", "\"1.2.\"", P::Version},
        {"version", "\".1.2\"", P::Version},
        {"version", "\"+1.2.0\"", P::Version},
        {"min_version", "\"1.4.1\"", P::MinVersion},
        {"min_version", "\"1.x.1\"", P::MinVersion},
        {"published", "\"2025-12-31\"", P::Published},
        {"published", "\"2101-01-01\"", P::Published},
        {"published", "\"2026-02-29\"", P::Published},
        {"published", "\"2100-02-29\"", P::Published},
        {"published", "\"2026-2-3\"", P::Published},
        {"published", "\"2026-04-31\"", P::Published},
        {"size", "0", P::Size},
        {"size", "41943041", P::Size},
        {"sha256", "\"" + std::string(64, 'A') + "\"", P::Sha256},
        {"sha256", "\"" + std::string(63, 'a') + "\"", P::Sha256},
        {"notes", "\"" + std::string(1025, 'n') + "\"", P::Notes},
        {"notes", "\"\\nleading\"", P::Notes},
        {"notes", "\"trailing\\n\"", P::Notes},
        {"notes",
         "\"" + std::string(16, 'l') +
             [] {
                 // Sixteen escaped line feeds after the first line make 17 lines, one more than
                 // EdgeValuesThatPass uses. The text is short, so it is the line count that
                 // refuses it.
                 std::string s;
                 for (int i = 0; i < 16; ++i) s += "\\nl";
                 return s;
             }() +
             "\"",
         P::Notes},
        {"notes", "\"tab\\there\"", P::Notes},
        {"notes", "\"cr\\rhere\"", P::Notes},
        {"notes",
         "\"no\xC2\xA0"
         "break\"",
         P::Notes},
        {"notes", "\"zero\xE2\x80\x8Dwidth\"", P::Notes},
        {"notes", "\"line\xE2\x80\xA8sep\"", P::Notes},
        {"notes", "\"private\xEE\x80\x80use\"", P::Notes},
    };
    for (const auto& c : cases) {
        const auto manifest = text_with(c.key, c.value);
        auto result = verify_signed(manifest);
        // Stops before error() is called, which is undefined on a result that holds a value.
        ASSERT_FALSE(result) << manifest;
        EXPECT_EQ(result.error(), UpdateError::bad_manifest(c.problem)) << manifest;
    }
}

TEST_F(ManifestTest, EdgeValuesThatPass) {
    const std::function<void(ManifestValues&)> cases[] = {
        [](ManifestValues& v) { v.min_version = v.version; },
        [](ManifestValues& v) {
            // 2028 divides by 4, so it has a 29 February.
            v.published = {2028, 2, 29};
        },
        [](ManifestValues& v) {
            v.published = {2100, 12, 31};
        },
        [](ManifestValues& v) { v.size = kReleaseSizeLimit; },
        [](ManifestValues& v) { v.notes.clear(); },
        [](ManifestValues& v) {
            v.notes =
                "Gr\xC3\xBC\xC3\x9F"
                "e \xE6\x97\xA5\xE6\x9C\xAC \"quoted\" back\\slash";
            // With the first line this makes 16 lines.
            for (int i = 0; i < 15; ++i) v.notes += "\nline";
        },
    };
    for (const auto& change : cases) {
        const auto manifest = canonical(change);
        auto result = verify_signed(manifest);
        EXPECT_TRUE(result) << manifest << ": " << result.error().text();
    }
}

TEST_F(ManifestTest, TheLocationMustBeTheVersionsOwn) {
    // The first URL is well formed but belongs to version 1.3.9, while the manifest says 1.4.0.
    // The second differs from the expected one just in its capital R: host names ignore case, but
    // the location must match letter for letter.
    for (const std::string& url :
         {expected_download_url(config_, {1, 3, 9}),
          std::string("https://Releases.test/team/app/releases/download/v1.4.0/quillmere-linux-x86_64")}) {
        const auto manifest = canonical([&](ManifestValues& v) { v.url = url; });
        EXPECT_EQ(verify_signed(manifest).error(), UpdateError::of(UpdateErrorKind::UnexpectedLocation))
            << url;
    }
    // Spelled out in full because good_values builds its URL with the same function and would
    // follow a change in the layout unnoticed.
    EXPECT_EQ(expected_download_url(config_, {1, 4, 0}),
              "https://releases.test/team/app/releases/download/v1.4.0/quillmere-linux-x86_64");
}

// The fixture matters here although no manifest is used: making its keys runs sodium_init before
// libsodium is called directly.
TEST_F(ManifestTest, RfcVectorsVerifyStrictly) {
    // RFC 8032 section 7.1, tests 1 and 2, through the same verification call the manifest uses.
    auto hex = [](std::string_view text) {
        std::vector<std::uint8_t> out;
        // The first vector's message is empty; i + 1 < size ends the loop at once, where size - 1
        // would wrap around.
        for (std::size_t i = 0; i + 1 < text.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        return out;
    };
    const struct {
        const char* key;
        const char* message;
        const char* signature;
    } vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        const auto key = hex(v.key);
        const auto message = hex(v.message);
        const auto signature = hex(v.signature);
        EXPECT_EQ(crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()),
                  0);
    }
}

}  // namespace
}  // namespace qm::portable::update

namespace qm::portable::update {
namespace {

// Python's json.dumps writes the manifest, python3-cryptography signs it with a key it makes; only the
// compact, key-ordered, raw-UTF-8 form passes.
TEST(ManifestOutsideCheck, PythonsCompactFormVerifiesAndOtherFormsAreNotCanonical) {
    testing::TempFolder folder;
    // The raw literal leaves the backslash escapes for Python to interpret. The script must hold
    // no single quote, since the shell command below wraps it in them.
    const auto script = R"PY(
import json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
out = sys.argv[1]
key = Ed25519PrivateKey.generate()
open(out + "/key", "wb").write(key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
m = {"format": 1, "version": "2.0.1", "min_version": "2.0.0", "published": "2026-06-30", "size": 9,
     "sha256": "00" * 32, "url": "https://releases.test/team/app/releases/download/v2.0.1/quillmere-linux-x86_64",
     "notes": "Neue \u00dcbersicht \u2014 \"quoted\"\nsecond line \\ slash"}
forms = {
  "good": json.dumps(m, separators=(",", ":"), ensure_ascii=False),
  "ascii": json.dumps(m, separators=(",", ":"), ensure_ascii=True),
  "sorted": json.dumps(m, separators=(",", ":"), ensure_ascii=False, sort_keys=True),
  "indent": json.dumps(m, separators=(",", ":"), ensure_ascii=False, indent=1),
  "linefeed": json.dumps(m, separators=(",", ":"), ensure_ascii=False) + "\n",
}
for name, text in forms.items():
    data = text.encode("utf-8")
    open(out + "/" + name, "wb").write(data)
    open(out + "/" + name + ".sig", "wb").write(key.sign(b"quillmere/update/1\0" + data))
)PY";
    int status = 0;
    testing::run_command(
        "/usr/bin/python3 -c '" + std::string(script) + "' " + folder.path.string() + " 2>&1", &status);
    // Ends the test if the script failed, as the files read below could be absent or incomplete.
    ASSERT_EQ(status, 0) << "python3-cryptography is missing (scripts/install-deps installs it)";
    auto read = [&](const std::string& name) {
        std::ifstream in(folder.path / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto config = testing::test_config(testing::SigningKey::generate(), testing::SigningKey::generate());
    const auto key = read("key");
    ASSERT_EQ(key.size(), 32u);
    // Python's key takes the spare place while the main key stays an unrelated one, so the signer
    // must come out as Spare. The size check above keeps the copy within the key's 32 bytes.
    std::copy(key.begin(), key.end(), config.spare_key.begin());

    const auto verify = [&](const std::string& name) {
        const auto manifest = read(name);
        const auto signature = read(name + ".sig");
        return verify_manifest(testing::bytes_of(manifest), testing::bytes_of(signature), config);
    };
    auto good = verify("good");
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(good->signer, ReleaseKey::Spare);
    EXPECT_EQ(good->version, (ReleaseVersion{2, 0, 1}));
    // Python signed each form's own bytes, so the signature holds and the form is what is refused:
    // escaped letters, sorted names, indented lines, a final line feed.
    for (const char* name : {"ascii", "sorted", "indent", "linefeed"}) {
        EXPECT_EQ(verify(name).error(), UpdateError::of(UpdateErrorKind::NotCanonical)) << name;
    }
}

}  // namespace
}  // namespace qm::portable::update
