/*
 * Runs the real update client against a local release server, over TLS and with made-up host
 * names, and checks what it fetches, follows, refuses and leaves on disk. The server is shared by
 * the whole suite, so its routes and request log are cleared before each test, while the runtime,
 * keys and update folder are new for each one. Tests set up routes first, then call fetch() for
 * small bounded bodies or download() for a release described by job_for(). Both helpers build a
 * new client per call and block until its coroutine ends.
 */
#include "portable/update/https_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "portable/update/support/release_server.hpp"
#include "rt/runtime.hpp"

namespace qm::portable::update {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseServer;

constexpr const char* kAsset = "/team/app/releases/download/v1.4.0/quillmere-linux-x86_64";

std::string https(const std::string& host, const std::string& path) {
    return "https://" + host + path;
}

// Computed with libsodium directly, so the expected digest does not come from the code under test.
Sha256 sha256_of(const std::string& bytes) {
    Sha256 digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return digest;
}

// Holds what a client needs to outlive a call: the runtime its coroutine runs on, the blocking
// pool and the file layer. A test may replace files_ before a download, since the client is made
// inside download().
class HttpsClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new ReleaseServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Routes and requests of an earlier test would otherwise still be there, and several tests
        // make claims about the whole request log.
        server_->clear_routes();
        server_->clear_requests();
        runtime_ = std::move(*rt::Runtime::start("upd-client-test"));
    }
    void TearDown() override { runtime_->shutdown(); }

    UpdaterConfig config() const { return server_->config(main_, spare_); }

    // Takes the config as an argument so that a test can alter one setting, such as the extra root
    // or the connect address, and keep the rest. The result is either the body or a FetchFailure.
    FetchOutcome fetch(const std::string& url, std::size_t limit, const UpdaterConfig& config) {
        auto client = make_update_client(config, blocking_, files_);
        EXPECT_TRUE(client);
        std::shared_ptr<UpdateClient> shared = std::move(*client);
        // The lambda captures nothing and takes its arguments by value, so the coroutine frame
        // owns the client, URL and limit across its suspensions.
        auto got = runtime_->handle().block_on(
            [](std::shared_ptr<UpdateClient> c, std::string u,
               std::size_t l) -> asio::awaitable<FetchOutcome> {
                co_return co_await c->fetch_limited(u, l);
            }(shared, url, limit),
            60s);
        EXPECT_TRUE(got);
        return *got;
    }
    FetchOutcome fetch(const std::string& url, std::size_t limit = 4096) {
        return fetch(url, limit, config());
    }

    // Uses files_ as it is at the time of the call. The job is moved in, so a test that wants its
    // cancel flag afterwards must copy the pointer first.
    std::expected<DownloadedRelease, UpdateError> download(DownloadJob job) {
        auto client = make_update_client(config(), blocking_, files_);
        std::shared_ptr<UpdateClient> shared = std::move(*client);
        auto got = runtime_->handle().block_on(
            [](std::shared_ptr<UpdateClient> c,
               DownloadJob j) -> asio::awaitable<std::expected<DownloadedRelease, UpdateError>> {
                co_return co_await c->download_release(std::move(j));
            }(shared, std::move(job)),
            60s);
        EXPECT_TRUE(got);
        return *got;
    }
    // Size and digest are taken from the bytes given here, not from what the server sends. A test
    // makes a mismatch by serving something other than what it passes in.
    DownloadJob job_for(const std::string& bytes) {
        DownloadJob job;
        job.url = https("releases.test", kAsset);
        job.expected_size = static_cast<std::uint32_t>(bytes.size());
        job.expected_sha256 = sha256_of(bytes);
        job.update_folder = update_folder_.path / "update";
        job.cancel = std::make_shared<std::atomic<bool>>(false);
        // Keeps the counts in the order they arrive. They add up over several downloads in one
        // test, as nothing clears progress_ in between.
        job.progress = [this](std::uint64_t count) { progress_.push_back(count); };
        return job;
    }
    // directory_iterator throws when the folder does not exist, so an empty result also shows that
    // the update folder is still there.
    std::vector<std::string> folder_entries() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(update_folder_.path / "update"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    static ReleaseServer* server_;
    testing::SigningKey main_ = testing::SigningKey::generate();
    testing::SigningKey spare_ = testing::SigningKey::generate();
    std::unique_ptr<rt::Runtime> runtime_;
    std::shared_ptr<rt::BlockingPool> blocking_ = std::make_shared<rt::BlockingPool>("upd-blocking", 2);
    std::shared_ptr<sys::FsOps> files_ = sys::real_fsops();
    testing::TempFolder update_folder_;
    std::vector<std::uint64_t> progress_;
};
ReleaseServer* HttpsClientTest::server_ = nullptr;

TEST_F(HttpsClientTest, BoundedFetchesAndWhatTheServerSees) {
    const std::string sig(64, 's');
    server_->route("/sig64", {{"file", server_->write_file("sig64", sig)}});
    // With no length announced, the client can find the 65th byte only while it reads the body.
    server_->route("/sig65", {{"file", server_->write_file("sig65", sig + "x")}, {"no_length", true}});
    // The body is 64 bytes and would fit, but the announced 65 is over the limit, which is enough
    // to refuse it.
    server_->route("/announced65", {{"file", server_->write_file("sig64b", sig)}, {"length", 65}});
    const auto url = [](const char* path) { return https("assets-one.test", path); };
    // The limit is inclusive: 64 bytes under a limit of 64 are returned whole.
    auto exact = fetch(url("/sig64"), 64);
    ASSERT_TRUE(exact) << exact.error().error.text();
    EXPECT_EQ(std::string(exact->begin(), exact->end()), sig);
    // The first member of FetchFailure marks a body over the limit; the error beside it then stays
    // at its default.
    EXPECT_EQ(fetch(url("/sig65"), 64).error(), (FetchFailure{true, {}}));
    EXPECT_EQ(fetch(url("/announced65"), 64).error(), (FetchFailure{true, {}}));
    EXPECT_EQ(fetch(url("/missing"), 64).error().error, UpdateError::bad_status(404));

    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    // Entry 0 belongs to the first fetch above. The encoding "identity" asks for the bytes as they
    // are, so lengths and digests apply to what is sent.
    EXPECT_EQ(requests[0]["agent"], "Quillmere-updater/1");
    EXPECT_EQ(requests[0]["encoding"], "identity");
    EXPECT_EQ(requests[0]["host"], "assets-one.test");
}

TEST_F(HttpsClientTest, RedirectsAreFollowedByOurRulesOnly) {
    server_->route("/final", {{"file", server_->write_file("final", "done")}});
    // Builds a chain that counts down: /hop3 leads to /hop2, then /hop1, then /final. The last
    // step names another host in full, the others are relative, so both forms of Location are
    // followed.
    for (int i = 1; i <= 6; ++i) {
        server_->route("/hop" + std::to_string(i), {{"status", 302},
                                                    {"location", i == 1 ? "https://assets-two.test/final"
                                                                        : "/hop" + std::to_string(i - 1)}});
    }
    const auto at = [](const std::string& path) { return https("assets-one.test", path); };
    EXPECT_TRUE(fetch(at("/hop1")));
    // Five redirects are the most that are followed: /hop5 needs five to reach /final, /hop6 needs
    // six and fails.
    EXPECT_TRUE(fetch(at("/hop5")));
    EXPECT_EQ(fetch(at("/hop6")).error().error, UpdateError::of(UpdateErrorKind::TooManyRedirects));

    // One row for each reason to refuse a Location. The statuses vary on purpose: 301, 302, 303,
    // 307 and 308 must all lead to the same checks. In the traversal row the dots are
    // percent-encoded in mixed case, so a plain search for ".." would miss them.
    const struct {
        std::string location;
        int status;
        UpdateError error;
    } refused[] = {
        {"http://assets-one.test/final", 302, UpdateError::redirect_refused(RedirectRefusal::Scheme)},
        {"https://u@assets-one.test/final", 301, UpdateError::redirect_refused(RedirectRefusal::UserInfo)},
        {"https://assets-one.test:8443/final", 307, UpdateError::redirect_refused(RedirectRefusal::Port)},
        {"https://assets-one.test/final#x", 308, UpdateError::redirect_refused(RedirectRefusal::Fragment)},
        {"https://127.0.0.1/final", 303, UpdateError::redirect_refused(RedirectRefusal::IpLiteral)},
        {"https://assets-one.test./final", 302, UpdateError::redirect_refused(RedirectRefusal::Host)},
        {"https://releases.test/other/app/releases/x", 302,
         UpdateError::redirect_refused(RedirectRefusal::Path)},
        {"/a/%2e%2E/final", 302, UpdateError::redirect_refused(RedirectRefusal::Traversal)},
        {"/a b", 302, UpdateError::redirect_refused(RedirectRefusal::BadLocation)},
        {"https://assets-one.test/" + std::string(4097, 'x'), 302,
         UpdateError::redirect_refused(RedirectRefusal::LocationTooLong)},
    };
    for (const auto& c : refused) {
        // The same path is given a new answer for each row, so a row must be fetched before the
        // next one is set.
        server_->route("/refused", {{"status", c.status}, {"location", c.location}});
        EXPECT_EQ(fetch(at("/refused")).error().error, c.error) << c.location;
    }
    // A redirect status with no Location is an error of its own, not a body to return.
    server_->route("/nolocation", {{"status", 302}});
    EXPECT_EQ(fetch(at("/nolocation")).error().error,
              UpdateError::redirect_refused(RedirectRefusal::BadLocation));
    server_->route("/failed", {{"status", 500}});
    EXPECT_EQ(fetch(at("/failed")).error().error, UpdateError::bad_status(500));
    // A start URL outside the rules never reaches the server.
    server_->clear_requests();
    // A well-formed URL with a host outside the list gives a redirect refusal, even though no
    // redirect took place; text that is no URL gives UnexpectedLocation.
    EXPECT_EQ(fetch("https://other.test/final").error().error,
              UpdateError::redirect_refused(RedirectRefusal::Host));
    EXPECT_EQ(fetch("no url").error().error, UpdateError::of(UpdateErrorKind::UnexpectedLocation));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpsClientTest, AHugeLocationFailsWithoutFollowing) {
    // 10 MB in one header: refused, whatever curl's own header limit makes of it, and nothing followed.
    server_->route("/final", {{"file", server_->write_file("final", "done")}});
    server_->route("/huge", {{"status", 302},
                             {"location", "https://assets-one.test/final?" + std::string(10'000'000, 'q')}});
    auto got = fetch(https("assets-one.test", "/huge"));
    ASSERT_FALSE(got);
    // Which error comes depends on who stops first: the client's length check, or curl giving up
    // on the header, which shows as Unreachable.
    EXPECT_TRUE(got.error().error == UpdateError::redirect_refused(RedirectRefusal::LocationTooLong) ||
                got.error().error == UpdateError::of(UpdateErrorKind::Unreachable))
        << got.error().error.text();
    // The log still holds the request for /huge, so the test looks for the target's path and does
    // not expect an empty log.
    for (const auto& request : server_->requests()) EXPECT_NE(request["path"], "/final");
}

TEST_F(HttpsClientTest, OnlyTheCompiledRootsAndTheExtraRootAreTrusted) {
    server_->route("/file", {{"file", server_->write_file("file", "x")}});
    const auto url = https("assets-one.test", "/file");
    auto without_root = config();
    // Without the extra root nothing vouches for the test server's certificate. The two variables
    // set next name its CA file, so the fetch would succeed if the client took roots from the
    // environment.
    without_root.extra_root_der.reset();
    ::setenv("SSL_CERT_FILE", server_->ca_pem().c_str(), 1);
    ::setenv("CURL_CA_BUNDLE", server_->ca_pem().c_str(), 1);
    EXPECT_EQ(fetch(url, 64, without_root).error().error, UpdateError::of(UpdateErrorKind::Unreachable));
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("CURL_CA_BUNDLE");

    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);  // a dead proxy: ignored
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    // Nothing is expected to listen on the proxy's port, so success means the client connected
    // directly. The environment belongs to the whole process, hence the variables are unset before
    // the next test.
    EXPECT_TRUE(fetch(url, 64));
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
}

TEST_F(HttpsClientTest, TlsOnePointOneIsRefused) {
    // openssl's own server speaking only TLS 1.1 with the same certificate.
    int port = 0;
    // Starting from the process id keeps test processes that run side by side apart: id 4321 gives
    // port 24321, then 24322 and so on, up to 20 tries. The loop ends as soon as port is set.
    for (int candidate = 20000 + ::getpid() % 20000, tries = 0; tries < 20 && !port; ++tries, ++candidate) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string accept = std::to_string(candidate);
            ::execl("/usr/bin/openssl", "/usr/bin/openssl", "s_server", "-quiet", "-tls1_1", "-cipher",
                    "DEFAULT@SECLEVEL=0", "-accept", accept.c_str(), "-cert", server_->server_cert().c_str(),
                    "-key", server_->server_key().c_str(), "-www", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Gives openssl time either to listen or to fail and exit.
        std::this_thread::sleep_for(300ms);
        int status = 0;
        // With WNOHANG, 0 means the child is still running and so took the port. Any other result
        // means it has exited, perhaps because the port was in use, and the next candidate is
        // tried.
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            port = candidate;
            auto tls11 = config();
            // The URL keeps the host name that the certificate is for, while the connection goes
            // to the openssl server. What differs from the other tests is then the TLS version.
            tls11.test_connect_to = "127.0.0.1:" + std::to_string(port);
            EXPECT_EQ(fetch(https("assets-one.test", "/"), 64, tls11).error().error,
                      UpdateError::of(UpdateErrorKind::Unreachable));
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Without this the test would pass with nothing tested when no server came up.
    EXPECT_NE(port, 0) << "openssl s_server did not start";
}

TEST_F(HttpsClientTest, ADownloadIsStreamedCheckedAndKept) {
    const std::string release(300'000, 'r');
    server_->route("/team/app/releases/download/v1.4.0/quillmere-linux-x86_64",
                   {{"status", 302}, {"location", "https://assets-one.test/blob"}});
    server_->route("/blob", {{"file", server_->write_file("blob", release)}});
    auto done = download(job_for(release));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->path, update_folder_.path / "update" / "quillmere-linux-x86_64.download");
    EXPECT_EQ(done->sha256, sha256_of(release));
    std::ifstream in(done->path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), release);
    // The first count comes before any bytes and the last equals the full size, so at least two
    // are needed. How many lie between depends on the chunks.
    ASSERT_GE(progress_.size(), 2u);
    EXPECT_EQ(progress_.front(), 0u);
    EXPECT_EQ(progress_.back(), release.size());
    // The folder must be open to its owner alone, mode 0700, as the executable waits in it before
    // it is installed.
    EXPECT_EQ(
        std::filesystem::status(update_folder_.path / "update").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
}

TEST_F(HttpsClientTest, AFailedDownloadLeavesNothing) {
    const std::string release(100'000, 'r');
    std::string flipped = release;
    // One bit changes and the length stays at 100,000, so the size check passes and the digest has
    // to catch it.
    flipped[5000] ^= 1;
    // Size errors are tried with and without an announced length, since the two are noticed at
    // different times. The "cut" row announces 100,000 bytes but stops after 50,000, which counts
    // as a broken connection and not as a wrong size.
    const struct {
        nlohmann::json route;
        UpdateError error;
    } cases[] = {
        {{{"file", server_->write_file("short", release.substr(1))}},
         UpdateError::of(UpdateErrorKind::WrongSize)},
        {{{"file", server_->write_file("long", release + "x")}, {"no_length", true}},
         UpdateError::of(UpdateErrorKind::WrongSize)},
        {{{"file", server_->write_file("short_unannounced", release.substr(1))}, {"no_length", true}},
         UpdateError::of(UpdateErrorKind::WrongSize)},
        {{{"file", server_->write_file("flipped", flipped)}},
         UpdateError::of(UpdateErrorKind::ChecksumMismatch)},
        {{{"file", server_->write_file("cut", release)}, {"cut_after", 50'000}},
         UpdateError::of(UpdateErrorKind::Unreachable)},
        {{{"status", 404}}, UpdateError::bad_status(404)},
    };
    for (const auto& c : cases) {
        server_->route(kAsset, c.route);
        // The job describes the unaltered release in every pass; just the route changes.
        auto done = download(job_for(release));
        ASSERT_FALSE(done) << c.route.dump();
        EXPECT_EQ(done.error(), c.error) << c.route.dump();
        EXPECT_TRUE(folder_entries().empty()) << c.route.dump();
    }
}

TEST_F(HttpsClientTest, CancellingEndsTheDownloadAtTheNextChunk) {
    const std::string release(200'000, 'r');
    server_->route(
        kAsset, {{"file", server_->write_file("slow", release)}, {"pause_every", 16384}, {"pause_ms", 20}});
    auto job = job_for(release);
    // Copied before the job is moved away. The callback and the client then share one flag, and
    // the copy in the lambda keeps it alive.
    auto cancel = job.cancel;
    job.progress = [cancel](std::uint64_t count) {
        // Set in the middle of the body, at the first count above 50,000 of 200,000, so the client
        // has to notice it between chunks.
        if (count > 50'000) cancel->store(true);
    };
    EXPECT_EQ(download(std::move(job)).error(), UpdateError::of(UpdateErrorKind::Cancelled));
    EXPECT_TRUE(folder_entries().empty());
}

// Free space and write failures come through the file layer, so tests choose them.
class ScriptedFiles final : public sys::FsOps {
  public:
    // Unset means the real free space is asked for.
    std::optional<std::uint64_t> free_bytes;
    // An errno value that every write then fails with; 0 lets writes through to the real file.
    int write_error{0};
    std::expected<std::uint64_t, int> free_space(const std::filesystem::path& path) override {
        if (free_bytes) return *free_bytes;
        return FsOps::free_space(path);
    }
    std::expected<std::size_t, int> write_some(int fd, std::span<const std::uint8_t> bytes) override {
        if (write_error) return std::unexpected(write_error);
        return FsOps::write_some(fd, bytes);
    }
};

TEST_F(HttpsClientTest, SpaceAndFolderProblemsStopTheDownload) {
    const std::string release(10'000, 'r');
    server_->route(kAsset, {{"file", server_->write_file("small", release)}});
    auto scripted = std::make_shared<ScriptedFiles>();
    // The test keeps its own typed pointer, so it can change the answers between downloads while
    // each new client uses the same object.
    files_ = scripted;
    // One byte too few is refused, and exactly 10,000 free bytes for a 10,000-byte release are
    // enough.
    scripted->free_bytes = release.size() - 1;
    EXPECT_EQ(download(job_for(release)).error(), UpdateError::of(UpdateErrorKind::DiskFull));
    scripted->free_bytes = release.size();
    EXPECT_TRUE(download(job_for(release)));
    scripted->write_error = ENOSPC;
    EXPECT_EQ(download(job_for(release)).error(), UpdateError::of(UpdateErrorKind::DiskFull));
    // The successful download before this had left its file here. It is gone too, as a new
    // download starts by emptying the folder.
    EXPECT_TRUE(folder_entries().empty());
    scripted->write_error = EIO;
    EXPECT_EQ(download(job_for(release)).error(), UpdateError::io_error(IoCategory::Other));
    // Must be reset before the link cases, or the last download, which has to succeed, would fail
    // on its first write.
    scripted->write_error = 0;

    // An update folder that is a link: refused, and what it points at is untouched.
    testing::TempFolder elsewhere;
    std::ofstream(elsewhere.path / "keep") << "mine";
    std::filesystem::remove_all(update_folder_.path / "update");
    std::filesystem::create_directory_symlink(elsewhere.path, update_folder_.path / "update");
    EXPECT_EQ(download(job_for(release)).error(), UpdateError::io_error(IoCategory::InvalidInput));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path / "keep"));
    // Removes the link itself, not the folder it points to.
    std::filesystem::remove(update_folder_.path / "update");

    // A link inside the folder is deleted as a link when the folder is emptied.
    std::filesystem::create_directory(update_folder_.path / "update");
    std::filesystem::create_symlink(elsewhere.path / "keep", update_folder_.path / "update" / "link");
    // The download has to succeed here, since the folder is emptied on the way to it.
    EXPECT_TRUE(download(job_for(release)));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path / "keep"));
    EXPECT_FALSE(std::filesystem::is_symlink(update_folder_.path / "update" / "link"));
}

}  // namespace
}  // namespace qm::portable::update
