/*
 * Tests the start of the new copy after an update, from the hand-off signal to the claimed
 * instance. A rig lays out real folders, a lock file and an ".old" executable, and its steps()
 * hands start_after_update functions that record their calls and fail on request. A healthy start
 * resolves the folder, loads the stores, signals the previous copy, waits for the lock, loads
 * again and deletes ".old". The test plays the previous copy by creating the update event; this
 * must come after the rig, which sets the runtime folder, and before the start, which is a normal
 * one without it.
 */
#include "app/update_start.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qm::app {
namespace {

// A data folder, an executable folder and a private runtime folder for the hand-off FIFO.
struct UpdateStartRig {
    std::filesystem::path root;
    std::filesystem::path data;
    std::filesystem::path executable;
    // Empty when the variable was unset, so that the destructor unsets it again instead of leaving
    // an empty value.
    std::optional<std::string> saved_runtime;
    std::vector<std::string> seen;  // resolve, load, box ..., probe
    // Virtual, so that a lock wait of 25 s runs out at once.
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    bool folder_fails = false;
    // Loads count from 1, so 0 makes none of them fail.
    int failing_load = 0;  // the load (1 or 2) that fails
    bool copy_answers_probe = false;
    int loads = 0;

    // The test's event and the start must use the same token, or they do not meet.
    static constexpr portable::update::UpdateToken kToken = {1, 2,  3,  4,  5,  6,  7,  8,
                                                             9, 10, 11, 12, 13, 14, 15, 16};

    UpdateStartRig() {
        // An array, because mkdtemp writes the folder's real name over the X's in place.
        char pattern[] = "/tmp/qm-update-start-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        data = root / "data";
        executable = root / "bin" / "quillmere";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(root / "run");
        std::filesystem::create_directories(executable.parent_path());
        ::chmod((root / "run").c_str(), 0700);
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = value;
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        // The temporary stream creates the file and closes it within the statement. The lock file
        // has to exist beforehand: the start takes a missing one to mean that the program was
        // removed.
        std::ofstream(data / "instance.lock") << "";
        std::ofstream(executable) << "new";
        std::ofstream(executable.string() + ".old") << "old";
    }
    ~UpdateStartRig() {
        // The environment outlives the rig, so later tests in this process would otherwise be
        // pointed at a deleted folder.
        if (saved_runtime) {
            ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::filesystem::remove_all(root);
    }

    // The functions hold a pointer to the rig, so it must outlive the steps and the call that uses
    // them.
    StartSteps steps() {
        StartSteps s;
        s.resolve_folder = [this]() -> std::expected<portable::DataFolder, portable::StartupStoreFailure> {
            seen.push_back("resolve");
            if (folder_fails) return std::unexpected(portable::StartupStoreFailure{});
            return portable::DataFolder{.path = data};
        };
        s.load_stores = [this](const portable::DataFolder& folder)
            -> std::expected<portable::LoadedStores, portable::StartupStoreFailure> {
            ++loads;
            seen.push_back("load " + std::to_string(loads));
            if (loads == failing_load) return std::unexpected(portable::StartupStoreFailure{});
            portable::LoadedStores loaded;
            loaded.data_folder = folder;
            loaded.stores = std::make_shared<portable::AppStores>();
            // The name carries the load's number, which lets outcome_text tell whose stores the
            // claimed instance ended up with.
            loaded.stores->data.settings.name = "load " + std::to_string(loads);
            return loaded;
        };
        s.show_error_box = [this](std::string_view text) { seen.push_back("box " + std::string(text)); };
        s.wait_for_lock = [this](const std::filesystem::path& folder, rt::Duration limit) {
            seen.push_back("lock " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                           " s");
            // The real lock code on the real file; only time is simulated. Its pause advances the
            // clock instead of sleeping, so a held lock reaches the limit without delay.
            return open_instance_lock(
                folder, limit,
                LockWaitTiming{.clock = clock, .pause = [this](rt::Duration d) { clock->advance(d); }});
        };
        s.probe_running_copy = [this] {
            seen.push_back("probe");
            return copy_answers_probe;
        };
        s.executable_path = [this] { return std::optional(executable); };
        return s;
    }
};

// Puts the three outcomes into one comparable string. A claim shows the name from its stores, so
// "claimed with load 2" proves that the second load's stores were kept.
std::string outcome_text(const UpdateStartOutcome& outcome) {
    if (const int* code = std::get_if<int>(&outcome)) return "exit " + std::to_string(*code);
    if (std::holds_alternative<NormalStartInstead>(outcome)) return "normal start";
    return "claimed with " +
           std::get<ClaimedInstance>(outcome).stores.stores->data.settings.name.value_or("");
}

TEST(UpdateStart, WithoutItsFifoTheStartIsANormalOne) {
    UpdateStartRig rig;
    EXPECT_EQ(outcome_text(start_after_update(UpdateStartRig::kToken, rig.steps())), "normal start");
    // Without the event the start turns back before its first step: not even the data folder is
    // resolved.
    EXPECT_TRUE(rig.seen.empty());
}

TEST(UpdateStart, OutcomesAndWhetherThePreviousCopyWasSignalled) {
    struct Case {
        const char* what;
        // Runs once the rig and the event exist, just before the start.
        std::function<void(UpdateStartRig&)> arrange;
        std::string outcome;
        // True in the rows whose first load succeeded. Failing before that point leaves the
        // previous copy unsignalled, while a later failure comes after the signal has gone out.
        bool signalled;
        std::vector<std::string> seen;
    };
    const std::string in_use_box = "box " + std::string(portable::StartupStoreFailure{}.box_text());
    // Declared before the rows because two of them store into it by reference, and the lock must
    // stay held after arrange returns.
    std::optional<sys::LockAttempt> held;
    const std::vector<Case> cases = {
        {"healthy: the stores are read again under the lock",
         [](UpdateStartRig&) {},
         "claimed with load 2",
         true,
         {"resolve", "load 1", "lock 25 s", "load 2"}},
        {"data folder unusable",
         [](UpdateStartRig& r) { r.folder_fails = true; },
         "exit 1",
         false,
         {"resolve", in_use_box}},
        {"stores unreadable",
         [](UpdateStartRig& r) { r.failing_load = 1; },
         "exit 1",
         false,
         {"resolve", "load 1"}},
        {"stores unreadable under the lock",
         [](UpdateStartRig& r) { r.failing_load = 2; },
         "exit 1",
         true,
         {"resolve", "load 1", "lock 25 s", "load 2"}},
        {"lock file gone",
         [](UpdateStartRig& r) { std::filesystem::remove(r.data / "instance.lock"); },
         "exit 1",
         true,
         {"resolve", "load 1", "lock 25 s", "box Quillmere was removed from this PC."}},
        {"lock still held, no copy answers",
         [&](UpdateStartRig& r) { held = sys::try_lock_instance_file(r.data / "instance.lock", false); },
         "exit 1",
         true,
         {"resolve", "load 1", "lock 25 s", "probe"}},
        {"lock still held, a copy answers",
         [&](UpdateStartRig& r) {
             held = sys::try_lock_instance_file(r.data / "instance.lock", false);
             // With the lock still held, the probe decides: an answering copy means the program is
             // already running, so the start ends with 0, and silence ends it with 1. Neither case
             // shows a box.
             r.copy_answers_probe = true;
         },
         "exit 0",
         true,
         {"resolve", "load 1", "lock 25 s", "probe"}},
    };
    for (const auto& c : cases) {
        UpdateStartRig rig;
        auto owner = portable::update::create_update_event(UpdateStartRig::kToken);
        ASSERT_TRUE(owner) << owner.error().text();
        c.arrange(rig);
        const auto outcome = start_after_update(UpdateStartRig::kToken, rig.steps());
        EXPECT_EQ(outcome_text(outcome), c.outcome) << c.what;
        EXPECT_EQ(owner->is_set(), c.signalled) << c.what;
        EXPECT_EQ(rig.seen, c.seen) << c.what;
        const bool claimed = std::holds_alternative<ClaimedInstance>(outcome);
        // The old executable goes only with a claim; after a failed start it must still be there.
        EXPECT_EQ(std::filesystem::exists(rig.executable.string() + ".old"), !claimed) << c.what;
        // Lets go of the lock before this row's rig deletes the folder that holds the file.
        held.reset();
    }
}

TEST(UpdateStart, AnUnusableDataFolderIsItsLineAndItsBox) {
    UpdateStartRig rig;
    // Needed even though nothing checks its signal: without the event the start would be a normal
    // one and would not reach the folder.
    auto owner = portable::update::create_update_event(UpdateStartRig::kToken);
    ASSERT_TRUE(owner);
    rig.folder_fails = true;
    ::testing::internal::CaptureStderr();
    const auto outcome = start_after_update(UpdateStartRig::kToken, rig.steps());
    // The line on stderr uses text() and the box box_text(), so the two are checked separately.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quillmere: " + portable::StartupStoreFailure{}.text() + "\n");
    EXPECT_EQ(outcome_text(outcome), "exit 1");
    EXPECT_EQ(rig.seen.back(), "box " + std::string(portable::StartupStoreFailure{}.box_text()));
}

TEST(UpdateStart, AnOldFileThatCannotBeDeletedIsOneLineAndTheStartGoesOn) {
    UpdateStartRig rig;
    auto owner = portable::update::create_update_event(UpdateStartRig::kToken);
    ASSERT_TRUE(owner);
    const auto old_file = rig.executable.string() + ".old";
    std::filesystem::remove(old_file);
    // A directory under the file's name makes the deletion fail whatever the user's rights, with
    // "Is a directory", which is errno 21 on Linux.
    std::filesystem::create_directory(old_file);
    ::testing::internal::CaptureStderr();
    const auto outcome = start_after_update(UpdateStartRig::kToken, rig.steps());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quillmere: delete .old: Is a directory (errno 21)\n");
    // Failing to delete the leftover costs one line on stderr, and the instance is claimed all the
    // same.
    EXPECT_EQ(outcome_text(outcome), "claimed with load 2");
}

}  // namespace
}  // namespace qm::app
