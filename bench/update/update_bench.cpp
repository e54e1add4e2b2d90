// What an update's file work costs beside Debian's own tools doing the same work:
//   Download          our client streams a 40 MiB release from a local HTTPS server into the update folder,
//                     hashing it as it comes and flushing it to disk at the end; `curl` fetches the same file
//                     from the same server, then `sync FILE` flushes it as ours is; the ratio to that (goal:
//                     at most 1.3), the ratio to curl alone (`ratio_to_bare_curl`: the flush alone costs
//                     about a quarter of a second here), and our resident memory growth as a share of the
//                     file (goal: under 1 %)
//   SwapCopyVerify    the swap copies the download beside an executable and verifies it (then rolls back,
//                     as the start is refused); `cp` then `sha256sum` on the same file; the ratio (goal: at
//                     most 1.5)
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "portable/update/https_client.hpp"
#include "portable/update/support/release_server.hpp"
#include "portable/update/swap.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace qm::portable::update;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kReleaseBytes = 40u << 20;

struct Bed {
    testing::SigningKey main = testing::SigningKey::generate();
    testing::SigningKey spare = testing::SigningKey::generate();
    testing::ReleaseServer server;
    UpdaterConfig config = server.config(main, spare);
    fs::path release;
    Sha256 digest{};
    Bed() {
        std::string bytes(kReleaseBytes, '\0');
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const auto word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        release = server.write_file("release", bytes);
        crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        server.route("/blob", {{"file", release.string()}});
    }
};

Bed& bed() {
    static Bed instance;
    return instance;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double timed(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

void Download(benchmark::State& state) {
    auto& b = bed();
    auto runtime = std::move(*qm::rt::Runtime::start("upd-bench"));
    auto pool = std::make_shared<qm::rt::BlockingPool>("upd-bench-pool", 1);
    testing::TempFolder folder;
    double ours = 0, theirs = 0, flush = 0;
    long growth_kib = 0;
    const auto job_for = [&] {
        return DownloadJob{.url = "https://assets-one.test/blob",
                           .expected_size = static_cast<std::uint32_t>(kReleaseBytes),
                           .expected_sha256 = b.digest,
                           .update_folder = folder.path / "update",
                           .cancel = std::make_shared<std::atomic<bool>>(false),
                           .progress = {}};
    };
    {
        // One transfer first, so that the TLS library's and the pool's one-time set-up is not counted as
        // growth.
        std::shared_ptr<UpdateClient> client = std::move(*make_update_client(b.config, pool));
        (void)runtime->handle().block_on(client->download_release(job_for()), 300s);
    }
    for (auto _ : state) {
        const auto job = job_for();
        std::shared_ptr<UpdateClient> client = std::move(*make_update_client(b.config, pool));
        const long before = resident_kib();
        ours += timed([&] {
            auto done = runtime->handle().block_on(client->download_release(job), 300s);
            if (!done || !*done) state.SkipWithError("download failed");
        });
        growth_kib = std::max(growth_kib, resident_kib() - before);
        const auto target = folder.path / "by-curl";
        const std::string command =
            "curl -s -o " + target.string() + " --cacert " + b.server.ca_pem().string() +
            " --connect-to ::127.0.0.1:" + std::to_string(b.server.port()) + " https://assets-one.test/blob";
        theirs += timed([&] {
            if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
        });
        flush += timed([&] {
            if (std::system(("sync " + target.string()).c_str()) != 0) state.SkipWithError("sync failed");
        });
        fs::remove(target);
    }
    state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
    state.counters["curl_s"] = theirs / static_cast<double>(state.iterations());
    state.counters["curl_sync_s"] = (theirs + flush) / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / (theirs + flush);
    state.counters["ratio_to_bare_curl"] = ours / theirs;
    state.counters["rss_growth_share"] =
        static_cast<double>(growth_kib) * 1024 / static_cast<double>(kReleaseBytes);
    runtime->shutdown();
}
BENCHMARK(Download)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void SwapCopyVerify(benchmark::State& state) {
    auto& b = bed();
    testing::TempFolder folder;
    fs::create_directories(folder.path / "app");
    fs::create_directories(folder.path / "update");
    const auto exe = folder.path / "app" / "quillmere";
    const auto download = folder.path / "update" / "release.download";
    SwapHost host;
    host.executable = exe;
    host.created_file = folder.path / "created.json";
    host.spawn = [](const fs::path&, const std::vector<std::string>&) {
        return std::expected<qm::sys::ChildProcess, int>(std::unexpected(EPERM));
    };
    VerifiedManifest offer;
    offer.size = static_cast<std::uint32_t>(kReleaseBytes);
    offer.sha256 = b.digest;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        std::ofstream(exe) << "old";
        fs::copy_file(b.release, download, fs::copy_options::overwrite_existing);
        ours += timed([&] {
            auto result = host.swap_executable({download, b.digest, offer.size}, offer, {});
            if (!result || *result != SwapOutcome::RolledBack) state.SkipWithError("swap did not roll back");
        });
        const auto copy = folder.path / "copy";
        const std::string command = "cp " + b.release.string() + " " + copy.string() + " && sha256sum " +
                                    copy.string() + " > /dev/null";
        theirs += timed([&] {
            if (std::system(command.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
        });
        fs::remove(copy);
    }
    state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
    state.counters["tools_s"] = theirs / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(SwapCopyVerify)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
