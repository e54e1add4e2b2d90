// The link scheme's registration: the state read from the desktop's handler, the decision and its question
// against a scripted registry, the ledger and the remembered No in real files, and the location test on real
// folders.
#include "app/link_registration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "portable/created_files.hpp"
#include "portable/settings/caches.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of real files for one test. The object's address is part of the name, so two trees
// alive at once don't collide, and leftovers of an earlier run under the same name are removed
// first.
struct TempTree {
    fs::path root;
    TempTree() {
        root = fs::path(::testing::TempDir()) /
               ("link_registration_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::remove_all(root);
        fs::create_directories(root);
        ::chmod(root.c_str(), 0755);
    }
    ~TempTree() { fs::remove_all(root); }
    // Creates the file with exactly the given mode: the explicit chmod is needed because the
    // stream's own creation mode is cut by the umask. Parent folders keep the mode the umask
    // leaves them.
    fs::path file(const fs::path& relative, mode_t mode = 0755) const {
        const auto path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        ::chmod(path.c_str(), mode);
        return path;
    }
};

// A handler whose desktop entry exists; a missing exec stands for an entry without that line.
SchemeHandler found(std::optional<std::string> exec) {
    return {SchemeHandler::Kind::Found, "/x/app.quillmere.join.desktop", std::move(exec)};
}

// Ownership is judged by the file the line leads to, not by its spelling: a hard link to the
// executable is still ours, a different existing file is another copy, and a missing one is stale.
// The line's form must match exactly, so an extra argument, missing quotes or %U for %u makes it
// foreign even with our path in it.
TEST(LinkRegistration, TheStateComesFromTheHandlersExecLine) {
    TempTree tree;
    const auto exe = tree.file("a/quillmere");
    const auto other = tree.file("b/quillmere");
    const auto link = tree.root / "a" / "hard";
    fs::create_hard_link(exe, link);
    const auto own = [](const fs::path& p) { return link_exec_line(p); };
    struct Case {
        SchemeHandler handler;
        SchemeState state;
    };
    const Case cases[] = {
        {{}, SchemeState::Absent},
        {{SchemeHandler::Kind::Unusable, {}, {}}, SchemeState::Foreign},
        {found(std::nullopt), SchemeState::Absent},
        {found(own(exe)), SchemeState::Ours},
        {found(own(link)), SchemeState::Ours},  // the same file under another name
        {found(own(other)), SchemeState::OtherCopy},
        {found(own(tree.root / "gone" / "quillmere")), SchemeState::Stale},
        {found(own(exe) + " --extra"), SchemeState::Foreign},
        {found(exe.string() + " --deep-link %u"), SchemeState::Foreign},
        {found("\"" + exe.string() + "\" --deep-link %U"), SchemeState::Foreign},
        {found("firefox %u"), SchemeState::Foreign},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scheme_state_of(c.handler, exe), c.state) << c.handler.exec.value_or("(none)");
}

// Inside a quoted Exec argument the quote, backtick, dollar and backslash are special, and %
// starts a field code, so paths holding them are refused. Spaces and valid UTF-8 pass. Relative,
// empty and overlong paths, control characters and invalid UTF-8 fail too.
TEST(LinkRegistration, OnlyPathsTheExecLineCannotMisreadAreRegistrable) {
    const std::pair<std::string, bool> rows[] = {
        {"/opt/quillmere/quillmere", true},
        {"/home/ana/Spiele und so/quillmere", true},
        {"/home/\xc3\xa9/quillmere", true},
        {"quillmere", false},
        {"", false},
        {"/a\"b/quillmere", false},
        {"/a`b/quillmere", false},
        {"/a$HOME/quillmere", false},
        {"/a\\b/quillmere", false},
        {"/100%/quillmere", false},
        {"/a\nb/quillmere", false},
        {"/a\x7f/quillmere", false},
        {"/a\xff/quillmere", false},
        {"/" + std::string(5000, 'a'), false},
    };
    for (const auto& [path, ok] : rows) EXPECT_EQ(is_registrable_exe_path(path), ok) << path;
    // Writing and reading back must agree, since the reader is how a registration is later
    // recognised as one of ours; the space checks that the quotes hold the path together.
    EXPECT_EQ(link_exec_line("/opt/q b/quillmere"), "\"/opt/q b/quillmere\" --deep-link %u");
    EXPECT_EQ(exe_of_own_exec_line("\"/opt/q b/quillmere\" --deep-link %u"), fs::path("/opt/q b/quillmere"));
}

// Checks the file, its own folder and the folders above it, changing one mode at a time. The first
// case relies on a umask such as 022, which keeps new folders closed to group and others.
TEST(LinkRegistration, ALocationOthersCouldChangeIsUnsafe) {
    TempTree tree;
    EXPECT_TRUE(exe_location_is_safe(tree.file("ok/quillmere")));
    EXPECT_FALSE(exe_location_is_safe(tree.file("ok/writable", 0775)));
    const auto group_folder = tree.file("group/quillmere");
    ::chmod(group_folder.parent_path().c_str(), 0775);
    EXPECT_FALSE(exe_location_is_safe(group_folder)) << "others may add beside it";
    const auto open_above = tree.file("open/inner/quillmere");
    ::chmod((tree.root / "open").c_str(), 0777);
    EXPECT_FALSE(exe_location_is_safe(open_above)) << "others may rename the folder away";
    ::chmod((tree.root / "open").c_str(), 01777);
    // The same path as before, now with the sticky bit on the upper folder: only an entry's owner,
    // the folder's owner or root may then rename or delete the entry.
    EXPECT_TRUE(exe_location_is_safe(open_above)) << "sticky: others may add, not delete";
    const auto sticky_own = tree.file("sticky/quillmere");
    ::chmod(sticky_own.parent_path().c_str(), 01777);
    EXPECT_FALSE(exe_location_is_safe(sticky_own)) << "its own folder takes files from anybody";
    // The link leads to the very folder accepted in the first case, so the refusal comes from the
    // symbolic link in the path.
    fs::create_directory_symlink(tree.root / "ok", tree.root / "linked");
    EXPECT_FALSE(exe_location_is_safe(tree.root / "linked" / "quillmere"));
    EXPECT_FALSE(exe_location_is_safe("relative/quillmere"));
}

// Answers with a fixed handler and records the writes. A write doesn't change the handler, so a
// second run meets the same state as the first unless the test alters it.
class ScriptedRegistry final : public SchemeRegistry {
  public:
    SchemeHandler handler;
    std::vector<fs::path> written;
    std::optional<std::string> fails;
    SchemeHandler default_handler() override { return handler; }
    std::expected<void, std::string> write_registration(const fs::path& exe) override {
        // A failing write is not recorded, so written holds successful registrations only.
        if (fails) return std::unexpected(*fails);
        written.push_back(exe);
        return {};
    }
};

// Holds what lasts between runs: settings, ledger file, registry and clock. Calling run() again
// therefore acts like a later start of the same program. The defaults are no handler, a safe
// place, an interactive start and the answer No.
struct RegistrationRig {
    TempTree tree;
    // These initialisers create files in the tree, so tree must stay declared before them.
    fs::path exe = tree.file("app/quillmere");
    fs::path other = tree.file("other/quillmere");
    std::shared_ptr<ScriptedRegistry> registry = std::make_shared<ScriptedRegistry>();
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    std::shared_ptr<portable::AppStores> stores = std::make_shared<portable::AppStores>();
    std::shared_ptr<InstanceShared> shared = std::make_shared<InstanceShared>();
    std::vector<std::string> asked;
    bool answer = false;
    bool safe = true;
    bool interactive = true;

    RegistrationRig() {
        stores->data.settings_path = tree.root / "settings.json";
        // With the page already ready, a question can be asked without waiting; the timeout test
        // swaps in a fresh shared object to undo this.
        shared->inbox.mark_ready();
    }
    // Replaces the outside world: the question is recorded and answered from the field, the sweep
    // does nothing, and sleeping moves the virtual clock. The real location test is bypassed here
    // because the safe flag decides.
    void run() {
        LinkRegistrationPorts ports;
        ports.registry = registry;
        ports.ask = [this](std::string_view question) {
            asked.emplace_back(question);
            return answer;
        };
        ports.executable = [this] { return exe; };
        ports.sweep = [](const fs::path&) {};
        ports.location_is_safe = [this](const fs::path&) { return safe; };
        ports.clock = clock;
        ports.sleep = [this](rt::Duration step) { clock->advance(step); };
        register_url_scheme({tree.root / "created.json", stores, shared, interactive}, ports);
    }
    // Gives the state of the first ledger entry, or nothing if the text can't be read as a ledger
    // or has no entries.
    std::optional<portable::CreatedState> ledger() const {
        std::ifstream in(tree.root / "created.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto items = portable::read_created_file(text);
        if (!items || items->empty()) return std::nullopt;
        return items->front().state;
    }
};

TEST(LinkRegistration, NothingOrAVanishedCopyIsRegisteredWithoutAQuestionAndTheLedgerSaysCreated) {
    for (bool stale : {false, true}) {
        RegistrationRig rig;
        if (stale) rig.registry->handler = found(link_exec_line(rig.tree.root / "gone" / "quillmere"));
        rig.run();
        // The registered path is the canonical one, so the expectation is resolved too; the
        // temporary folder may itself be reached through a symbolic link.
        EXPECT_EQ(rig.registry->written, std::vector<fs::path>{fs::canonical(rig.exe)});
        EXPECT_TRUE(rig.asked.empty());
        EXPECT_EQ(rig.ledger(), portable::CreatedState::Created);
    }
    // With our own registration in place nothing is written, not even a ledger.
    RegistrationRig ours;
    ours.registry->handler = found(link_exec_line(ours.exe));
    ours.run();
    EXPECT_TRUE(ours.registry->written.empty());
    EXPECT_FALSE(fs::exists(ours.tree.root / "created.json"));
}

// Three runs on one rig. The handler stays the other copy's throughout, so the missing question in
// the last run can come only from the remembered No.
TEST(LinkRegistration, AnotherCopysRegistrationIsTakenOnlyOnYesAndANoIsRememberedForThisPlace) {
    RegistrationRig rig;
    rig.registry->handler = found(link_exec_line(rig.other));
    rig.answer = true;
    rig.run();
    EXPECT_EQ(rig.asked, std::vector<std::string>{std::string(kOtherCopyQuestion)});
    EXPECT_EQ(rig.registry->written.size(), 1u);

    rig.registry->written.clear();
    rig.asked.clear();
    rig.answer = false;
    rig.run();
    EXPECT_EQ(rig.asked.size(), 1u);
    EXPECT_TRUE(rig.registry->written.empty());
    // The No is stored as a key made from the executable's canonical path, which ties it to this
    // place.
    const auto key = portable::settings::cache_key_for_path(fs::canonical(rig.exe));
    EXPECT_EQ(rig.stores->data.settings.link_prompt_dismissed, key);
    std::ifstream saved(rig.tree.root / "settings.json");
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"linkPromptDismissed\""), std::string::npos) << "written at once";

    rig.asked.clear();
    rig.run();
    EXPECT_TRUE(rig.asked.empty()) << "the same place is not asked again";
}

// Unlike a No about another copy, a No here leaves the settings untouched, so the second run asks
// again.
TEST(LinkRegistration, AForeignHandlerIsAskedEveryTimeAndNeverRemembered) {
    RegistrationRig rig;
    rig.registry->handler = found("/usr/bin/other-program %u");
    for (int run = 0; run < 2; ++run) rig.run();
    EXPECT_EQ(rig.asked, (std::vector<std::string>(2, std::string(kForeignQuestion))));
    EXPECT_TRUE(rig.registry->written.empty());
    EXPECT_FALSE(rig.stores->data.settings.link_prompt_dismissed.has_value());
}

TEST(LinkRegistration, NoQuestionInABackgroundStartAnUnsafePlaceOrBeforeThePageWithin30s) {
    {
        RegistrationRig rig;
        rig.registry->handler = found("/usr/bin/other-program %u");
        rig.interactive = false;
        rig.run();
        EXPECT_TRUE(rig.asked.empty());
    }
    {
        RegistrationRig rig;  // unsafe: not even a registration nobody would be asked about
        rig.safe = false;
        // No handler is set, a case that is otherwise registered without a question, so the empty
        // list shows that the place alone stops it.
        rig.run();
        EXPECT_TRUE(rig.registry->written.empty());
    }
    {
        RegistrationRig rig;
        rig.shared = std::make_shared<InstanceShared>();  // the page never gets ready
        rig.registry->handler = found(link_exec_line(rig.other));
        const auto start = rig.clock->now();
        rig.run();
        EXPECT_TRUE(rig.asked.empty());
        // The wait is measured on the virtual clock and ends at exactly 30 s. Giving up is not an
        // answer, so no dismissal is stored.
        EXPECT_EQ(rig.clock->now() - start, rt::Duration(30s));
        EXPECT_FALSE(rig.stores->data.settings.link_prompt_dismissed.has_value());
    }
}

TEST(LinkRegistration, AFailedWriteIsReportedAndTheLedgerStaysPending) {
    RegistrationRig rig;
    rig.registry->fails = "PermissionDenied";
    ::testing::internal::CaptureStderr();
    rig.run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quillmere: link registration failed (PermissionDenied)\n");
    // Pending after a failed write shows that the entry is made before the registry is touched and
    // turns into Created only on success.
    EXPECT_EQ(rig.ledger(), portable::CreatedState::Pending);
    ScriptedRegistry registry;
    // The path check sits in this function as well, so a direct call with a '%' in the path is
    // refused even though this registry would accept the write.
    EXPECT_EQ(register_url_scheme_keys(registry, "/opt/100%/quillmere", rig.tree.root / "c.json", 1),
              std::unexpected(std::string("InvalidInput")));
}

}  // namespace
}  // namespace qm::app
