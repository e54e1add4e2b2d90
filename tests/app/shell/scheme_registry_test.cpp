// The scheme's XDG files: what the registration writes into the lists it finds, and the lists it must leave
// alone (a link, or one GLib cannot read), which also make the handler unusable before GIO is asked.
#include "app/shell/scheme_registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qm::app::shell {
namespace {

// Runs XdgSchemeRegistry on lists seeded in a throwaway folder and compares the files on disk with
// what was put there. Each case builds its own Places, writes its lists, registers a program path
// and reads the results back through text_of. A file that cannot be opened reads as empty text
// there, so absence has to be checked with exists.
std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Owns one temporary folder for a single case. Only the config folder is created; the applications
// folder is left for the registration to make.
struct Places {
    std::filesystem::path folder;
    XdgPlaces places;
    Places() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/qm-scheme-XXXXXX";
        folder = ::mkdtemp(pattern);
        places = {.applications = folder / "data" / "applications",
                  .config_home = folder / "config",
                  .desktops = {"testde"}};
        std::filesystem::create_directories(places.config_home);
    }
    ~Places() {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path list() const { return places.config_home / "mimeapps.list"; }
    // The prefix repeats the one entry in desktops, so the two must change together.
    std::filesystem::path desktop_list() const { return places.config_home / "testde-mimeapps.list"; }
};

// Searched for as a substring, so text after the name, such as a closing semicolon, also passes.
constexpr const char* kOurDefault = "x-scheme-handler/quillmere=app.quillmere.join.desktop";

TEST(XdgSchemeRegistry, TheDefaultIsSetInTheListsAndTheRestOfThemKept) {
    struct Case {
        const char* what;
        std::optional<std::string> list;          // none: absent
        std::optional<std::string> desktop_list;  // none: absent
        // Read only when desktop_list holds a value.
        bool desktop_list_changes;
    };
    const Case cases[] = {
        {"no lists", std::nullopt, std::nullopt, false},
        {"another handler's lists",
         "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/quillmere=other.desktop\nx-scheme-handler/https=browser.desktop\n",
         "[Default Applications]\nx-scheme-handler/quillmere=other.desktop\n", true},
        {"a desktop list that does not name the scheme", "# kept\n[Default Applications]\n",
         "[Default Applications]\nx-scheme-handler/https=browser.desktop\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Places places;
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the registry reads it.
        if (c.list) std::ofstream(places.list()) << *c.list;
        if (c.desktop_list) std::ofstream(places.desktop_list()) << *c.desktop_list;
        XdgSchemeRegistry registry(places.places);
        ASSERT_TRUE(registry.write_registration("/opt/q m/quillmere"));
        EXPECT_EQ(text_of(places.places.applications / "app.quillmere.join.desktop"),
                  link_desktop_entry("/opt/q m/quillmere"));
        const std::string list = text_of(places.list());
        EXPECT_NE(list.find(kOurDefault), std::string::npos) << list;
        // The old handler must be replaced, not merely joined by ours.
        EXPECT_EQ(list.find("other.desktop"), std::string::npos) << list;
        if (c.list) {
            // A line is required only where the input had it: the second case checks the first
            // two, the third only "# kept".
            for (const char* kept : {"text/plain=editor.desktop;", "x-scheme-handler/https=browser.desktop", "# kept"}) {
                if (c.list->find(kept) != std::string::npos) {
                    EXPECT_NE(list.find(kept), std::string::npos) << kept;
                }
            }
        }
        if (!c.desktop_list) {
            EXPECT_FALSE(std::filesystem::exists(places.desktop_list()));
        } else if (c.desktop_list_changes) {
            EXPECT_NE(text_of(places.desktop_list()).find(kOurDefault), std::string::npos);
        } else {
            EXPECT_EQ(text_of(places.desktop_list()), *c.desktop_list);
        }
    }
}

// A list that is a link or that GLib cannot read is never written, and makes the handler unusable (the
// registration then treats the scheme as another program's).
TEST(XdgSchemeRegistry, AListThatIsALinkOrUnreadableIsLeftAsItIs) {
    enum class Which { Main, Desktop };
    enum class Damage { Unparsable, Link };
    for (const Which which : {Which::Main, Which::Desktop}) {
        for (const Damage damage : {Damage::Unparsable, Damage::Link}) {
            // Labels a failure by number: "1/0" is the desktop list, unparsable.
            SCOPED_TRACE(std::to_string(static_cast<int>(which)) + "/" + std::to_string(static_cast<int>(damage)));
            Places places;
            const auto target = which == Which::Main ? places.list() : places.desktop_list();
            const auto elsewhere = places.folder / "elsewhere.list";
            // The unparsable text lacks the bracket that closes its group header. The linked text
            // is well formed, so the link alone must cause the refusal.
            const std::string original = damage == Damage::Unparsable
                                             ? "[Default Applications\nx-scheme-handler/quillmere=other.desktop\n"
                                             : "[Default Applications]\nx-scheme-handler/quillmere=other.desktop\n";
            if (damage == Damage::Link) {
                std::ofstream(elsewhere) << original;
                std::filesystem::create_symlink(elsewhere, target);
            } else {
                std::ofstream(target) << original;
            }
            XdgSchemeRegistry registry(places.places);
            EXPECT_EQ(registry.default_handler().kind, SchemeHandler::Kind::Unusable);
            const auto written = registry.write_registration("/opt/quillmere");
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), "InvalidData");
            if (damage == Damage::Link) {
                // Both checks are needed: replacing the link with a regular file would leave
                // elsewhere intact, and writing through it would leave the link in place.
                EXPECT_TRUE(std::filesystem::is_symlink(target));
                EXPECT_EQ(text_of(elsewhere), original);
            } else {
                EXPECT_EQ(text_of(target), original);
            }
        }
    }
}

}  // namespace
}  // namespace qm::app::shell
