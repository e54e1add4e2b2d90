/*
 * Checks the embedded page assets against sources outside the program: the built files on disk,
 * Debian's brotli for the stored bytes and Python for the script hash in the policy. The later
 * tests need no tools: they cover path lookup, entries whose declared size does not fit their
 * stored bytes, and the placing of hash sources in a policy. serve_asset has two forms here, one
 * over the embedded table and one that takes a table and a policy from the caller.
 */
#include "web/context/serve_asset.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/debian_tools.hpp"
#include "support/test_dirs.hpp"
#include "web/context/app_context.hpp"

namespace {

namespace fs = std::filesystem;
using qm::web::AssetError;
using qm::web::serve_asset;

// A file that cannot be opened reads as empty, so a missing build shows up as a failed comparison
// in the test.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Output is appended by length, so zero bytes in it survive. If the pipe cannot be opened the
// result is empty, which the callers' comparisons then catch.
std::string run_and_read(const std::string& command) {
    std::string out;
    FILE* pipe = qm::testing::debian_popen(command, "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

// The process id keeps parallel test processes apart. The destructor removes the folder even when
// an ASSERT leaves the test early.
struct ScratchFolder {
    fs::path path = fs::temp_directory_path() / ("qm-serve-asset-" + std::to_string(getpid()));
    ScratchFolder() { fs::create_directories(path); }
    ~ScratchFolder() { fs::remove_all(path); }
};

TEST(ServeAsset, EveryAssetIsTheBuiltFileAndBrotliAgrees) {
    const auto assets = qm::web::embedded_assets();
    ASSERT_EQ(assets.table.size(), 3u);
    ScratchFolder scratch;
    int scripts = 0;
    for (const auto& asset : assets.table) {
        // relative_path drops the leading slash. Joining an absolute path with / would discard the
        // build folder on the left.
        const fs::path built =
            fs::path(qm::testing::in_binary_dir(QM_PAGE_DIST)) / fs::path(asset.path).relative_path();
        const auto plain = read_bytes(built);
        auto served = serve_asset(asset.path);
        ASSERT_TRUE(served) << asset.path;
        EXPECT_EQ(served->body.size(), asset.plain_size) << asset.path;
        EXPECT_EQ(served->body, plain) << asset.path;
        // Debian's brotli reads the stored bytes on its own.
        const fs::path stored = scratch.path / "stored.br";
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before brotli opens the file. Each asset overwrites the one before.
        std::ofstream(stored, std::ios::binary)
            .write(reinterpret_cast<const char*>(asset.stored.data()),
                   static_cast<std::streamsize>(asset.stored.size()));
        const std::string decoded = run_and_read("brotli -dc " + stored.string());
        EXPECT_EQ(decoded, std::string(plain.begin(), plain.end())) << asset.path;
        if (asset.path.ends_with(".js")) {
            ++scripts;
            // "/assets/index-" and an eight-character tag of the content.
            const std::string_view tag = asset.path.substr(14, asset.path.size() - 17);
            // The prefix is 14 characters and ".js" is 3, so 17 come off: a path of 25 characters
            // leaves a tag of 8.
            EXPECT_TRUE(asset.path.starts_with("/assets/index-") && tag.size() == 8 &&
                        tag.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") ==
                            std::string_view::npos)
                << asset.path;
            EXPECT_EQ(served->content_type, "text/javascript; charset=utf-8");
        }
    }
    // Without this count, a table with no script would skip the checks in the branch above and
    // still pass.
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(serve_asset("/index.html")->content_type, "text/html; charset=utf-8");
}

TEST(ServeAsset, PolicyCarriesTheHashOfTheServedScriptAsPythonComputesIt) {
    const auto assets = qm::web::embedded_assets();
    const qm::web::EmbeddedAsset* script = nullptr;
    // Bound by reference, so the pointer kept is to the table's entry and not to a loop copy.
    for (const auto& asset : assets.table) {
        if (asset.path.ends_with(".js")) script = &asset;
    }
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(assets.every_page.size(), 1u);
    // A SHA-256 digest is 32 bytes, or 44 characters in base64. With "sha256-" (7) and two quotes
    // that makes 53.
    EXPECT_EQ(assets.every_page[0].text.size(), 53u);
    ScratchFolder scratch;
    const auto served = serve_asset(script->path);
    ASSERT_TRUE(served);
    const fs::path file = scratch.path / "script.js";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(served->body.data()),
               static_cast<std::streamsize>(served->body.size()));
    // The shell sees the program inside double quotes, so Python's own double quotes need a
    // backslash that survives the C++ literal. The empty end keeps a newline out of the 53
    // characters.
    const std::string source = run_and_read(
        "python3 -c \"import hashlib,base64,sys; print(\\\"'sha256-\\\" + "
        "base64.b64encode(hashlib.sha256(open(sys.argv[1],'rb').read()).digest()).decode() + \\\"'\\\", "
        "end='')\" " +
        file.string());
    ASSERT_EQ(source.size(), 53u) << source;
    const std::string expected =
        "default-src 'none'; script-src 'self' " + source +
        "; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'none'; "
        "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
    // The root path is answered with the same policy as the index page, and the script's own
    // response below carries it too.
    for (const char* path : {"/index.html", "/"}) {
        EXPECT_EQ(serve_asset(path)->content_security_policy, expected) << path;
    }
    EXPECT_EQ(served->content_security_policy, expected);
}

TEST(ServeAsset, OnlyExactPathsAreFound) {
    // Paths are compared as they stand: case, a trailing slash, a doubled slash, dot segments and
    // a query each make a different path.
    for (const char* path :
         {"", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "/assets/../index.html",
          "//index.html", "/index.html?x", "/assets/", "/nope.js", "/../index.html"}) {
        auto served = serve_asset(path);
        ASSERT_FALSE(served) << path;
        EXPECT_EQ(served.error(), AssetError::NotFound) << path;
    }
}

TEST(ServeAsset, StoredBytesOfAnotherSizeAreNeverServed) {
    const auto real = qm::web::embedded_assets().table[0];
    // The stored bytes are good and only the declared size is off by one, so they unpack to one
    // byte more than declared here and one byte less in the next entry.
    const qm::web::EmbeddedAsset longer{"/a.html", real.stored, real.plain_size - 1};
    const qm::web::EmbeddedAsset shorter{"/b.html", real.stored, real.plain_size + 1};
    static const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37};
    const qm::web::EmbeddedAsset broken{"/c.html", garbage, 4};
    const qm::web::EmbeddedAsset table[] = {longer, shorter, broken};
    const qm::web::EmbeddedAssets assets{table, {}, {}};
    for (const char* path : {"/a.html", "/b.html", "/c.html"}) {
        auto served = serve_asset(assets, "default-src 'none'", path);
        ASSERT_FALSE(served) << path;
        EXPECT_EQ(served.error(), AssetError::Corrupt) << path;
    }
}

TEST(ServeAsset, HashSourcesGoToTheirDirectiveInOrder) {
    using qm::web::HashSource;
    using qm::web::HashSourceKind;
    // The style source sits between two script sources, which shows that sources are sorted by
    // directive while a stays before c.
    const std::vector<HashSource> sources = {{HashSourceKind::Script, "'sha256-a'"},
                                             {HashSourceKind::Style, "'sha256-b'"},
                                             {HashSourceKind::Script, "'sha256-c'"}};
    EXPECT_EQ(
        qm::web::policy_with_hash_sources("default-src 'none'; script-src 'self'; style-src 'self'", sources),
        "default-src 'none'; script-src 'self' 'sha256-a' 'sha256-c'; style-src 'self' 'sha256-b'");
    // A directive that the policy lacks is not added, so its sources are dropped.
    EXPECT_EQ(qm::web::policy_with_hash_sources("default-src 'none'", sources), "default-src 'none'");
}

}  // namespace
