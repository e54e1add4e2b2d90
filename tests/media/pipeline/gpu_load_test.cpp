/*
 * Tests the GPU load value from the bottom up: engine names, the busiest-engine sum, DRM fdinfo
 * parsing and rates, and last the sampler thread that publishes the result. Loads are percentages
 * inside the code and hundredths of a percent once published, so 42.0 becomes 4200. The fdinfo
 * tests read a temporary directory tree under a clock the test moves by hand. The sampler tests
 * swap the source for FixedCounters, whose script is shared between the test and the sampler
 * thread. The result comes back through an atomic, where kNoGpuLoad means there is no reading.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "media/gpu_load.hpp"
#include "media/linux/gpu_fdinfo.hpp"

namespace qm::media {
namespace {

using ::testing::ElementsAre;


// The key runs from "luid" up to "_engtype" and leaves the engine type out, so instances of
// different processes on one engine get equal keys and can be summed. A name without an engine
// type is still accepted.
TEST(GpuEngineInstance, ParsesPidAndEngineKey) {
    EXPECT_EQ(parse_gpu_engine_instance("pid_1234_luid_0x00000000_0x0000D1A5_phys_0_eng_0_engtype_3D"),
              (GpuEngineInstance{1234, "luid_0x00000000_0x0000D1A5_phys_0_eng_0"}));
    EXPECT_EQ(parse_gpu_engine_instance("pid_7_luid_0x1"), (GpuEngineInstance{7, "luid_0x1"}));
    // In order: a pid that is not a number, no pid, a luid without a value, an empty pid, a pid of
    // 2^32 (one more than 32 bits hold), and no luid.
    for (const char* bad : {"pid_abc_luid_0x1_engtype_3D", "luid_0x1_engtype_3D", "pid_5_luid", "pid__luid_0x1",
                            "pid_4294967296_luid_0x1_engtype_3D", "pid_5_phys_0"}) {
        EXPECT_EQ(parse_gpu_engine_instance(bad), std::nullopt) << bad;
    }
}

// Takes pid 1 as our own process unless told otherwise. Returning nullopt keeps "no engine found"
// apart from a load of 0, and from the kNoGpuLoad value that gpu_load_value would give.
std::optional<std::uint32_t> published(const std::vector<GpuCounterItem>& items, std::uint32_t own = 1) {
    std::vector<std::pair<std::string, double>> sums;
    const auto reading = busiest_engine_load(items, own, sums);
    if (!reading) return std::nullopt;
    return gpu_load_value(reading);
}

// The strings a and b differ only in the adapter's luid, so they are two engines. In the first
// case 30 + 50 = 80 is published as 8000, and the 40 of pid 1 is left out. Different engines are
// not added: 20 and 70 give 7000. A sum of 130 is capped at 10000. In the bad-value case engine b
// keeps only the 3 of pid 300, hence 300.
TEST(GpuEngineLoad, BusiestEngineSumsOtherProcessesOnly) {
    const std::string a = "_luid_0x0_0xA_phys_0_eng_0_engtype_3D", b = "_luid_0x0_0xB_phys_0_eng_0_engtype_3D";
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::vector<GpuCounterItem> items;
        std::optional<std::uint32_t> value;
    };
    const std::vector<Case> cases = {
        {"two processes on one engine, ours left out",
         {{"pid_100" + a, true, 30}, {"pid_200" + a, true, 50}, {"pid_1" + a, true, 40}}, 8000},
        {"engines of two adapters", {{"pid_100" + a, true, 20}, {"pid_100" + b, true, 70}}, 7000},
        {"sums above 100", {{"pid_100" + a, true, 60}, {"pid_200" + a, true, 70}}, 10000},
        {"rounded to hundredths", {{"pid_100" + a, true, 12.345}}, 1235},
        {"invalid, NaN, infinite and negative values count nothing",
         {{"pid_100" + a, false, 90}, {"pid_100" + a, true, nan}, {"pid_100" + b, true, inf},
          {"pid_200" + b, true, -5}, {"pid_300" + b, true, 3}},
         300},
        {"no engine at all", {{"luid_0x1_engtype_3D", true, 50}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(published(c.items), c.value) << c.what;
    // The sampler's "nothing to report" must map to the marker and not to 0, which would read as
    // an idle GPU.
    EXPECT_EQ(gpu_load_value(std::nullopt), kNoGpuLoad);
}

// Engine times keep the order of their lines. The capacity line shares the "drm-engine-" prefix
// but is no engine time, and a time that is not a number drops only its own engine, so render and
// copy remain.
TEST(DrmFdinfo, ParsesDriverClientAndEngineTimes) {
    const auto usage = parse_drm_fdinfo(
        "pos:\t0\nflags:\t02100002\nmnt_id:\t24\ndrm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\n"
        "drm-client-id:\t42\ndrm-engine-render:\t123456 ns\ndrm-engine-copy:\t5 ns\n"
        "drm-engine-capacity-video:\t2\ndrm-engine-video:\tgarbage ns\n");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->driver, "i915");
    EXPECT_EQ(usage->pdev, "0000:00:02.0");
    EXPECT_EQ(usage->client_id, 42u);
    EXPECT_THAT(usage->engines, ElementsAre(DrmEngineTime{"render", 123456}, DrmEngineTime{"copy", 5}));

    EXPECT_FALSE(parse_drm_fdinfo("pos:\t0\nflags:\t02\n"));                       // not a DRM file
    EXPECT_FALSE(parse_drm_fdinfo("drm-driver:\tamdgpu\ndrm-client-id:\tx\n"));     // a broken client id
    // The key is built from the PCI address: bus 3, device 2, function 1 give 3 * 256 + 2 * 8 + 1
    // = 0x311. This lets fdinfo readings use the same name form as the counter instances above.
    EXPECT_EQ(drm_adapter_key("0000:03:02.1"), "luid_0x00000000_0x00000311");
    EXPECT_TRUE(is_3d_engine("gfx"));
    EXPECT_FALSE(is_3d_engine("video"));
}

// Gives each test an empty directory tree in place of /proc and /dev/dri, plus a clock that stands
// still until the test moves it.
class FdinfoTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run side by side out of each
        // other's tree. The removal that follows clears what an earlier run with the same id may
        // have left.
        root_ = std::filesystem::temp_directory_path() / ("qm-fdinfo-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "dev_dri");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Writing again for the same pid and descriptor replaces the file, which is how a test moves a
    // client's engine time forward. The "dec" engine is there to be ignored, as it is not a 3D
    // engine.
    void write_client(std::uint32_t pid, int fd, std::uint64_t client, std::uint64_t render_ns) {
        const auto dir = root_ / "proc" / std::to_string(pid) / "fdinfo";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / std::to_string(fd)) << "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t"
                                                << client << "\ndrm-engine-gfx:\t" << render_ns
                                                << " ns\ndrm-engine-dec:\t99 ns\n";
    }

    std::filesystem::path root_;
    std::chrono::steady_clock::time_point now_{};
};

TEST_F(FdinfoTree, RatesFollowEngineTimeBetweenTwoSamples) {
    DrmFdinfoCounters counters({root_ / "proc", root_ / "dev_dri", [this] { return now_; }});
    EXPECT_FALSE(counters.open());  // no DRM device: the sampler ends
    // An empty file with a render node's name is enough: open() succeeds once it exists.
    std::ofstream(root_ / "dev_dri" / "renderD128");
    EXPECT_TRUE(counters.open());

    write_client(100, 3, 7, 1'000'000'000);
    write_client(100, 4, 7, 1'000'000'000);  // the same client through a second descriptor counts once
    write_client(200, 5, 8, 0);
    ASSERT_TRUE(counters.collect());
    std::vector<GpuCounterItem> items;
    EXPECT_FALSE(counters.read(items));  // one sample gives no rate yet

    // Rates are the growth in engine time over the time passed. Client 7 grows by 0.5 s in 2 s,
    // which is 25%, and client 8 by 0.2 s, which is 10%. Both are on the same device, so the
    // published sum is 3500.
    now_ += std::chrono::seconds(2);
    write_client(100, 3, 7, 1'500'000'000);
    write_client(100, 4, 7, 1'500'000'000);
    write_client(200, 5, 8, 200'000'000);
    ASSERT_TRUE(counters.collect());
    ASSERT_TRUE(counters.read(items));
    // Two items, not three: descriptors 3 and 4 of pid 100 name the same client. Counting both
    // would double its 25%.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "pid_100_luid_0x00000000_0x00000300_phys_0_eng_0_engtype_3D");
    EXPECT_DOUBLE_EQ(items[0].value, 25.0);
    EXPECT_DOUBLE_EQ(items[1].value, 10.0);
    EXPECT_EQ(published(items), 3500u);
}

// Counters that publish a fixed reading; `open` and `collect` can be made to fail or to block.
class FixedCounters final : public GpuEngineCounters {
  public:
    // The sampler thread and the test both hold this, so the collect count is atomic. Set the
    // other fields before the sampler starts.
    struct Script {
        bool opens{true};
        double value{42.0};
        std::atomic<int> collects{0};
        std::function<void()> on_collect;
    };
    explicit FixedCounters(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    bool open() override { return script_->opens; }
    bool collect() override {
        // The hook is skipped on the first collect and runs from the second one on, in the
        // sampler's thread.
        if (++script_->collects > 1 && script_->on_collect) script_->on_collect();
        return true;
    }
    // The name has to parse and carry another process's pid, or the busiest-engine sum would leave
    // the item out.
    bool read(std::vector<GpuCounterItem>& items) override {
        items = {{"pid_999999_luid_0x1_engtype_3D", true, script_->value}};
        return true;
    }

  private:
    std::shared_ptr<Script> script_;
};

// The factory captures the script by value, so the script lives as long as the counters do. The
// output is passed as a plain pointer: the caller's atomic must stay in place while the sampler
// may write to it.
GpuLoadOptions options_for(std::shared_ptr<FixedCounters::Script> script, std::atomic<std::uint32_t>& out) {
    GpuLoadOptions options;
    options.make_counters = [script] { return std::make_unique<FixedCounters>(script); };
    options.period = std::chrono::milliseconds(5);
    options.out = &out;
    return options;
}

TEST(GpuLoadSampler, PublishesReadingsUntilStoppedThenNoReading) {
    auto script = std::make_shared<FixedCounters::Script>();
    std::atomic<std::uint32_t> out{kNoGpuLoad};
    auto sampler = start_gpu_load_sampler(options_for(script, out));
    ASSERT_TRUE(sampler.thread_started());
    while (out.load() == kNoGpuLoad) std::this_thread::yield();
    EXPECT_EQ(out.load(), 4200u);
    // The marker must be back by the time this call returns, since the check follows with no wait.
    stop_gpu_load_sampler(std::move(sampler));
    EXPECT_EQ(out.load(), kNoGpuLoad);
}

TEST(GpuLoadSampler, AReadingInProgressAtTheStopDoesNotOverwriteIt) {
    auto script = std::make_shared<FixedCounters::Script>();
    std::atomic<std::uint32_t> out{kNoGpuLoad};
    std::promise<void> reading_started, stopped;
    auto stopped_future = stopped.get_future().share();
    std::atomic<bool> first{true};
    // The first call of the hook reports that a reading has begun and then holds the sampler
    // there. Later calls return at once, because setting the promise a second time would throw.
    script->on_collect = [&, stopped_future] {
        if (!first.exchange(false)) return;
        reading_started.set_value();
        stopped_future.wait();
    };
    auto sampler = start_gpu_load_sampler(options_for(script, out));
    reading_started.get_future().wait();
    // Stop has to return while the sampler still sits in the hook, as the hook is released only on
    // the next line. The late reading of 4200 must then be discarded and not replace the marker.
    stop_gpu_load_sampler(std::move(sampler));
    stopped.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the sampler finish its publication
    EXPECT_EQ(out.load(), kNoGpuLoad);
}

TEST(GpuLoadSampler, NoCountersOrNoThreadLeaveNoReading) {
    auto script = std::make_shared<FixedCounters::Script>();
    script->opens = false;
    std::atomic<std::uint32_t> out{kNoGpuLoad};
    auto sampler = start_gpu_load_sampler(options_for(script, out));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(out.load(), kNoGpuLoad);
    // A source that does not open ends the sampler before any collect. The 30 ms wait is six
    // periods, enough for a reading to show if one were made.
    EXPECT_EQ(script->collects.load(), 0);
    stop_gpu_load_sampler(std::move(sampler));

    auto options = options_for(std::make_shared<FixedCounters::Script>(), out);
    // With no thread the sampler object still exists, and stopping it must work and leave the
    // marker alone.
    options.fail_thread_start = true;
    auto unstarted = start_gpu_load_sampler(options);
    EXPECT_FALSE(unstarted.thread_started());
    stop_gpu_load_sampler(std::move(unstarted));
    EXPECT_EQ(out.load(), kNoGpuLoad);
}

TEST(GpuLoadSampler, ThisMachineHasNoDrmDriverSoTheRealSourceEndsAtOnce) {
    // With a DRM device present the sampler could publish a real load, so the check below would
    // not hold.
    if (DrmFdinfoCounters().open()) GTEST_SKIP() << "this machine has a DRM device";
    std::atomic<std::uint32_t> out{kNoGpuLoad};
    GpuLoadOptions options;
    options.out = &out;
    options.period = std::chrono::milliseconds(5);
    auto sampler = start_gpu_load_sampler(options);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(out.load(), kNoGpuLoad);
    stop_gpu_load_sampler(std::move(sampler));
}

}  // namespace
}  // namespace qm::media
