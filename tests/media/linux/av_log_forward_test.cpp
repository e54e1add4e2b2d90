#include "media/linux/av_log_forward.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "sys/log.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace qm::media {
namespace {

using ::testing::ElementsAre;

class LevelAndTextSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                        std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// An object FFmpeg logs about: its first member points at its class, whose item name is the component.
const char* probe_name(void*) {
    return "probe";
}
const AVClass kProbeClass{.class_name = "probe", .item_name = probe_name, .version = LIBAVUTIL_VERSION_INT};
struct ProbeObject {
    const AVClass* type = &kProbeClass;
};

// Watches one target's logger beside the facility's own sink; the logger keeps it only for this test.
struct Watch {
    explicit Watch(const char* target) : logger(sys::logger(target)) { logger->sinks().push_back(sink); }
    ~Watch() { logger->sinks().pop_back(); }
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<LevelAndTextSink> sink = std::make_shared<LevelAndTextSink>();
};

TEST(ForwardAvLog, MessagesBecomeEventsOfTheComponentsTargetAndNothingReachesStandardError) {
    forward_av_log();
    forward_av_log();  // the second call changes nothing
    Watch probe("ffmpeg::probe");
    Watch plain("ffmpeg::av");
    ProbeObject object;

    ::testing::internal::CaptureStderr();
    av_log(&object, AV_LOG_ERROR, "broken frame %d\n", 7);
    av_log(&object, AV_LOG_WARNING, "odd size %dx%d\n", 3, 5);
    av_log(&object, AV_LOG_INFO, "using cpu capabilities\n");
    av_log(nullptr, AV_LOG_WARNING, "no object\n");
    av_log(nullptr, AV_LOG_DEBUG, "chatter\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_THAT(probe.sink->lines, ElementsAre("error broken frame 7", "warning odd size 3x5"));
    EXPECT_THAT(plain.sink->lines, ElementsAre("warning no object"));
}

}  // namespace
}  // namespace qm::media
