/*
 * Tests the way from log fields to recorded lines: how fields become text, which level each target
 * records from, and how loggers reach an installed receiver. The first two parts are pure calls.
 * The last installs a sink for the whole process, which cannot be taken back, so a second test
 * that installs one here would be refused.
 */
#include "sys/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <spdlog/spdlog.h>

namespace qm::sys {
namespace {

using ::testing::ElementsAre;

// Returns finished text, so nothing refers to the field list once the call is over.
std::string payload_of(std::initializer_list<LogField> fields) {
    std::string out;
    write_log_fields(out, std::span<const LogField>(fields.begin(), fields.size()));
    return out;
}

TEST(WriteLogFields, FieldsInDeclaredOrderWithTheirValueForms) {
    const std::uint8_t bytes[] = {1, 2, 255};
    struct Case {
        std::string written;
        std::string expected;
    };
    // A message is written bare, without a key, and only keyed fields put a space before
    // themselves. So a message after a field joins it directly, as in "skipped=3lagged", and an
    // empty message leaves no space before "k=v". Whole floating-point values keep ".0", which
    // tells 1.0 from an integer.
    const Case cases[] = {
        {payload_of({{"message", "event forwarder lagged"}, {"skipped", 3}}),
         "event forwarder lagged skipped=3"},
        {payload_of({{"skipped", 3}, {"message", "lagged"}}), "skipped=3lagged"},
        {payload_of({{"a", -7}, {"b", std::uint64_t{18446744073709551615u}}, {"c", true}, {"d", false}}),
         "a=-7 b=18446744073709551615 c=true d=false"},
        {payload_of({{"x", 1.0}, {"y", 0.25}, {"z", 1e21}, {"n", std::nan("")}}),
         "x=1.0 y=0.25 z=1e+21 n=NaN"},
        {payload_of({{"bytes", std::span<const std::uint8_t>(bytes)}, {"none", std::vector<std::uint8_t>{}}}),
         "bytes=[1, 2, 255] none=[]"},
        {payload_of({{"error", ErrorText{"connection refused"}}, {"text", "a b"}}),
         "error=connection refused text=a b"},
        {payload_of({{"message", ""}, {"k", "v"}}), "k=v"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(LeastRecordedLevel, OwnTreesFromInfoEverythingElseFromWarn) {
    for (auto target : {"quillmere", "quillmere_app::bridge", "node::runtime", "session", "media::pacer",
                        "transport::timer", "portable::store", "proto", "quillmere::p2p::relay"}) {
        EXPECT_EQ(least_recorded_level(target), LogLevel::info) << target;
    }
    // The match is on the start of the target and minds case: "Transport" and "x::transport" fall
    // to warn, and "p2p" counts only below a known tree.
    for (auto target : {"", "glib::gtk", "p2p", "rt", "Transport", "x::transport"}) {
        EXPECT_EQ(least_recorded_level(target), LogLevel::warn) << target;
    }
}

// Keeps what reaches it, for the process (the receiver cannot be uninstalled).
class KeepingSink final : public spdlog::sinks::sink {
  public:
    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(mutex_);
        // The name and payload are views that hold only during this call and need not end in a
        // null, so they are copied by length.
        lines_.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                         std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush() override {}
    // Patterns and formatters are ignored, so the kept lines stay raw and the test can compare
    // them exactly.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // Hands over the lines and leaves the list empty, all under the lock.
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(InstallLogReceiver, LoggersOfAnyAgeReachTheFirstReceiverAloneAtTheirTargetsLevels) {
    // Made before any receiver exists, to show that an existing logger starts to deliver once one
    // is installed.
    const Log early("transport::early");
    early.info("before the receiver");  // dropped: nothing is installed yet
    auto sink = std::make_shared<KeepingSink>();
    ASSERT_TRUE(install_log_receiver(sink));
    // The lines expected below arrive in the first sink, so the refused one has not replaced it.
    EXPECT_FALSE(install_log_receiver(std::make_shared<KeepingSink>())) << "the first stays";

    early.info("started", field("port", 4433));
    early.debug("not at this level");
    EXPECT_FALSE(early.enabled(LogLevel::debug));
    Log("glib::gtk").info("below warn");
    Log("glib::gtk").warn("theme missing");
    Log("portable::x").event(LogLevel::err, {{"code", 5}, {"message", "save failed"}});
    // The default logger has an empty name: it records from warn, and its kept line starts with
    // the space after the name.
    spdlog::info("default below warn");
    spdlog::warn("default at warn");
    EXPECT_EQ(logger("transport::early"), logger("transport::early")) << "one logger per target";
    EXPECT_THAT(sink->take(),
                ElementsAre("transport::early info started port=4433", "glib::gtk warning theme missing",
                            "portable::x error code=5save failed", " warning default at warn"));
}

}  // namespace
}  // namespace qm::sys
