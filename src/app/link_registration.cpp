/*
 * Registers the running executable as the desktop's handler for join links, provided its place on
 * disk passes tests of ownership, permissions and device. `register_url_scheme` finds the
 * executable, sweeps swap leftovers and compares the current handler with this copy; the resulting
 * state decides whether to do nothing, write at once or ask first. A question waits for the inbox
 * to report the page ready, so the call can block for 30 s before asking.
 * `register_url_scheme_keys` puts a Pending record before the write and a Created record after it.
 */
#include "app/link_registration.hpp"

#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "app/instance_shared.hpp"
#include "portable/created_files.hpp"
#include "portable/settings/caches.hpp"
#include "portable/text_util.hpp"
#include "portable/update/swap_files.hpp"
#include "portable/update/update_error.hpp"
#include "sys/folder_access.hpp"

namespace qm::app {

namespace {

// Begins with the quote that closes the path, so the writer and the reader of an Exec line share
// one exact ending. `%u` is the desktop entry field code that the launcher replaces with the link.
constexpr std::string_view kExecTail = "\" --deep-link %u";
constexpr auto kReadyPoll = std::chrono::milliseconds(100);
constexpr auto kReadyLimit = std::chrono::seconds(30);

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xE  ? 3
                             : (c >> 3) == 0x1E ? 4
                                                : 0;
        // Tested before the inner loop, which would otherwise read past the end of text cut off
        // inside a character. A stray continuation byte such as 0x80 gets length 0 and fails here.
        if (length == 0 || i + length > text.size()) return false;
        // Keeps the payload bits of the lead byte. For C3 A9 the length is 2, 0xC3 & 0x1F = 3, and
        // the next byte gives 3 << 6 | 0x29 = 0xE9.
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        // C0 80 would decode to 0 in two bytes; being below 0x80, it is refused as overlong.
        // Surrogates and values above 0x10FFFF are refused with it.
        const bool overlong =
            (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string kind_of_errno(int code) {
    return std::string(portable::update::io_category_name(portable::update::io_category_for(code)));
}

// Filesystems without POSIX ownership, or whose files another machine may change.
bool is_foreign_filesystem(long type) {
    constexpr long kTypes[] = {
        0x4d44,                         // FAT
        0x2011BAB0,                     // exFAT
        0x65735546,                     // FUSE (fuseblk, NTFS through ntfs-3g, sshfs, ...)
        0x6969,                         // NFS
        0x517B,                         // SMB
        static_cast<long>(0xFF534D42),  // CIFS
        static_cast<long>(0xFE534D42),  // SMB2
        0x564c,                         // NCP
        0x73757245,                     // Coda
        0x6B414653,                     // AFS
        0x5346414F,                     // OpenAFS
        0x47504653,                     // GPFS
        0x19830326,                     // 9p
    };
    for (long known : kTypes)
        if (type == known) return true;
    return false;
}

bool removable_device(dev_t device) {
    const std::string block =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    // A whole disk has its own `removable` file, while a partition such as 8:1 finds it one level
    // up, in its disk's folder. The first file that can be read decides.
    for (const std::string& file : {block + "/removable", block + "/../removable"}) {
        std::ifstream in(file);
        char flag = '0';
        if (in >> flag) return flag == '1';
    }
    return false;  // not a block device (a virtual or overlay filesystem)
}

// Root is accepted beside the current user because it can change the files whatever their modes.
bool trusted_owner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

// Whether an entry of someone untrusted meets `mask` on this object.
bool others_hold(const std::filesystem::path& path, std::uint32_t mask) {
    auto acl = sys::inspect_folder_acl(path);
    // A list that can't be read, or is absent, counts as held, so doubt leads to refusal.
    if (!acl || !acl->aces) return true;
    const std::string user = sys::current_user_sid();
    for (const auto& ace : *acl->aces) {
        // A deny entry grants nothing by itself, and an inherit-only entry applies to what is
        // created inside, not to this object.
        if (ace.deny || ace.inherit_only) continue;
        const auto kind = sys::classify_well_known_sid(ace.sid, user);
        if (kind == sys::SidClass::CurrentUser || kind == sys::SidClass::TrustedSystem) continue;
        if ((sys::access_mask_for_sid(*acl->aces, ace.sid) & mask) != 0) return true;
    }
    return false;
}

// The file itself: its mode bits (a file has no folder ACL to read; a POSIX ACL on it shows in the group
// bits as its mask).
bool file_is_safe(const struct stat& st) {
    return S_ISREG(st.st_mode) && trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool wait_for_page(const LinkRegistrationInput& input, const LinkRegistrationPorts& ports) {
    if (!input.shared) return false;
    auto& inbox = input.shared->inbox;
    const auto end = ports.clock->now() + kReadyLimit;
    while (!inbox.closed() && !inbox.ready()) {
        if (ports.clock->now() >= end) return false;
        if (ports.sleep) {
            ports.sleep(kReadyPoll);
        } else {
            std::this_thread::sleep_for(kReadyPoll);
        }
    }
    // Closing also ends the loop and can follow readiness, so both are read again; no question is
    // put to an application that is exiting.
    return inbox.ready() && !inbox.closed();
}

// NotAsked is kept apart from No so that a question that was never shown is not remembered as a
// refusal.
enum class Reply : std::uint8_t { NotAsked, Yes, No };

Reply ask(const LinkRegistrationInput& input, const LinkRegistrationPorts& ports, std::string_view question) {
    if (!input.interactive || !ports.ask) return Reply::NotAsked;
    if (!wait_for_page(input, ports)) return Reply::NotAsked;
    return ports.ask(question) ? Reply::Yes : Reply::No;
}

// Stores the refusal under the given key, which a later start compares before asking. One key is
// held, so a refusal from a copy at another path replaces it.
void remember_no(const LinkRegistrationInput& input, const std::array<std::uint8_t, 16>& key) {
    if (!input.stores) return;
    bool saved = true;
    {
        std::lock_guard lock(input.stores->mutex);
        auto& settings = input.stores->data.settings;
        if (settings.link_prompt_dismissed == key) return;
        settings.link_prompt_dismissed = key;
        saved = portable::save_settings_in_place(input.stores->data);
    }
    // Pushed after the stores' mutex is released, so the inbox's mutex is never taken under it.
    if (!saved && input.shared) input.shared->inbox.push_notice(bridge::AppNotice::SaveFailed);
}

void register_now(const LinkRegistrationInput& input, const LinkRegistrationPorts& ports,
                  const std::filesystem::path& exe, std::uint32_t day) {
    if (!ports.registry) return;
    // A failure is logged and not returned; the caller carries on without the registration.
    if (auto done = register_url_scheme_keys(*ports.registry, exe, input.created_path, day); !done)
        std::fprintf(stderr, "Quillmere: link registration failed (%s)\n", done.error().c_str());
}

std::optional<std::filesystem::path> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // The kernel adds " (deleted)" to the link's text once the running file has been unlinked, and
    // that text is no path to register.
    if (error || path.string().ends_with(" (deleted)")) return std::nullopt;
    return path;
}

}  // namespace

std::string_view scheme_state_name(SchemeState state) noexcept {
    switch (state) {
        case SchemeState::Ours:
            return "Ours";
        case SchemeState::Absent:
            return "Absent";
        case SchemeState::Stale:
            return "Stale";
        case SchemeState::OtherCopy:
            return "OtherCopy";
        case SchemeState::Foreign:
            return "Foreign";
    }
    // Reached only by a value outside the enum.
    return "Foreign";
}

bool is_registrable_exe_path(std::string_view path) noexcept {
    // PATH_MAX counts the terminating null, so a path of exactly that many bytes is already too
    // long.
    if (path.empty() || path.front() != '/' || path.size() >= PATH_MAX) return false;
    for (unsigned char c : path) {
        // A control byte such as a newline could end the Exec line. The quote, backtick, dollar
        // and backslash need escaping inside a quoted Exec argument, and a percent sign starts a
        // field code; refusing them all lets the path be written unchanged.
        if (c < 0x20 || c == 0x7F || c == '"' || c == '`' || c == '$' || c == '\\' || c == '%') return false;
    }
    return is_valid_utf8(path);
}

// Escapes nothing, so `exe` must have passed `is_registrable_exe_path` first.
std::string link_exec_line(const std::filesystem::path& exe) {
    return "\"" + exe.string() + std::string(kExecTail);
}

std::optional<std::filesystem::path> exe_of_own_exec_line(std::string_view exec) {
    // The 2 covers the opening quote and at least one byte of path.
    if (exec.size() < 2 + kExecTail.size() || exec.front() != '"' || !exec.ends_with(kExecTail))
        return std::nullopt;
    // For "/opt/q" the whole line is 23 bytes and the tail 16, so 23 - 1 - 16 = 6 bytes are cut
    // out from offset 1: /opt/q without its quotes.
    const std::string_view path = exec.substr(1, exec.size() - 1 - kExecTail.size());
    if (!is_registrable_exe_path(path)) return std::nullopt;
    return std::filesystem::path(std::string(path));
}

// `NoDisplay` keeps the entry out of application menus while it can still serve as a handler.
std::string link_desktop_entry(const std::filesystem::path& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmere\n"
           "Comment=Opens Quillmere join links\n"
           "Exec=" +
           link_exec_line(exe) +
           "\n"
           "NoDisplay=true\n"
           "Terminal=false\n"
           "MimeType=" +
           std::string(kLinkMimeType) + ";\n";
}

// Compares file identities before path text, so one file reached by two paths is still Ours.
SchemeState scheme_state_of(const SchemeHandler& handler, const std::filesystem::path& exe) {
    if (handler.kind == SchemeHandler::Kind::None) return SchemeState::Absent;
    if (handler.kind == SchemeHandler::Kind::Unusable) return SchemeState::Foreign;
    // A handler without a command counts as none, so it is replaced without a question.
    if (!handler.exec) return SchemeState::Absent;
    auto named = exe_of_own_exec_line(*handler.exec);
    if (!named) return SchemeState::Foreign;
    auto ours = sys::file_id_of_path(exe);
    auto theirs = sys::file_id_of_path(*named);
    // A missing file has no identity to compare, so equal path text decides. If the texts differ,
    // the `lstat` below tells a copy that is gone from one still there.
    if ((!ours && ours.error() == ENOENT) || (!theirs && theirs.error() == ENOENT)) {
        if (named->string() == exe.string()) return SchemeState::Ours;
    } else if (!ours || !theirs) {
        return SchemeState::Foreign;
    } else if (*ours == *theirs) {
        return SchemeState::Ours;
    }
    struct stat st {};
    // Looks at the name itself without following it, so a dangling symlink still counts as another
    // copy.
    if (::lstat(named->c_str(), &st) == 0) return SchemeState::OtherCopy;
    // ENOTDIR means that a parent in the path is no longer a folder, so the named copy is gone
    // too. Another error, such as EACCES, leaves its presence unknown, and Foreign asks before
    // replacing it.
    return errno == ENOENT || errno == ENOTDIR ? SchemeState::Stale : SchemeState::Foreign;
}

// Walks from the file up to the root, since whoever can rename a folder on the way can put another
// file at the same path; one failing level refuses the whole path. `exe` should be canonical,
// because a symlinked folder fails the S_ISDIR test.
bool exe_location_is_safe(const std::filesystem::path& exe) {
    if (!exe.is_absolute()) return false;
    struct statfs fs {};
    if (::statfs(exe.c_str(), &fs) != 0 || is_foreign_filesystem(static_cast<long>(fs.f_type))) return false;
    struct stat st {};
    if (::lstat(exe.c_str(), &st) != 0 || !file_is_safe(st)) return false;
    if (removable_device(st.st_dev)) return false;
    bool own_folder = true;
    for (auto folder = exe.parent_path();; folder = folder.parent_path()) {
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !trusted_owner(st.st_uid))
            return false;
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        // Its own folder: nobody else may add a file beside it either. Above it, others may add to a sticky
        // folder (as /tmp allows) but neither delete nor rename what is ours.
        if (own_folder) {
            if (others_hold(folder, sys::kWriteLikeAccess)) return false;
        } else if (!sticky && others_hold(folder, sys::kWriteLikeAccess & ~0x6u)) {
            return false;
        }
        own_folder = false;
        // The root is tested like the other levels and then ends the walk; it is its own parent,
        // so the loop would not end without this.
        if (folder == folder.root_path()) return true;
    }
}

std::expected<void, std::string> register_url_scheme_keys(SchemeRegistry& registry,
                                                          const std::filesystem::path& exe,
                                                          const std::filesystem::path& created_path,
                                                          std::uint32_t day) {
    if (!is_registrable_exe_path(exe.string())) return std::unexpected(std::string("InvalidInput"));
    using portable::CreatedKind;
    using portable::CreatedState;
    // Recorded before anything is written, so an interrupted registration still leaves a trace of
    // what may exist.
    if (!portable::update_created_file(created_path, CreatedKind::LinkRegistration, CreatedState::Pending,
                                       day))
        return std::unexpected(std::string("Other"));
    // On failure the record stays Pending, as the write may have been done in part.
    if (auto written = registry.write_registration(exe); !written) return std::unexpected(written.error());
    if (!portable::update_created_file(created_path, CreatedKind::LinkRegistration, CreatedState::Created,
                                       day))
        return std::unexpected(std::string("Other"));
    return {};
}

void register_url_scheme(const LinkRegistrationInput& input, const LinkRegistrationPorts& ports) {
    auto running = ports.executable ? ports.executable() : running_executable();
    if (!running) return;
    // Swept ahead of the location and state tests, which may return early. A failed sweep is
    // logged and the registration goes on.
    if (ports.sweep) {
        ports.sweep(*running);
    } else if (auto swept =
                   portable::update::delete_swap_leftovers(portable::update::swap_file_names(*running));
               !swept) {
        std::fprintf(stderr, "Quillmere: swap sweep: %s\n",
                     portable::update::io_update_error(swept.error().code).text().c_str());
    }
    std::error_code error;
    // Resolves symlinks, so the path that gets registered is the one whose folders are tested.
    const auto exe = std::filesystem::canonical(*running, error);
    if (error) {
        std::fprintf(stderr, "Quillmere: link registration: exe path (%s)\n",
                     kind_of_errno(error.value()).c_str());
        return;
    }
    const bool safe = ports.location_is_safe ? ports.location_is_safe(exe) : exe_location_is_safe(exe);
    std::optional<std::array<std::uint8_t, 16>> dismissed;
    if (input.stores) {
        // Copied out so that the mutex is not held during the question, which can wait long for
        // the page and the answer.
        std::lock_guard lock(input.stores->mutex);
        dismissed = input.stores->data.settings.link_prompt_dismissed;
    }
    // Whole days since 1970 began: 172,800 s gives day 2.
    const auto day = static_cast<std::uint32_t>(bridge::unix_now_secs(*ports.clock) / 86400);
    const SchemeState state =
        ports.registry ? scheme_state_of(ports.registry->default_handler(), exe) : SchemeState::Foreign;

    // A location that fails the tests gets neither a registration nor a question.
    if (state == SchemeState::Ours || !safe) return;
    switch (state) {
        case SchemeState::Absent:
        case SchemeState::Stale:
            // Neither state has a working handler to displace, so nothing is asked.
            register_now(input, ports, exe, day);
            return;
        case SchemeState::OtherCopy: {
            // Made from this copy's path, not the other's, so a refusal holds whichever other copy
            // is the handler later.
            const auto key = portable::settings::cache_key_for_path(exe);
            if (dismissed == key) return;
            const Reply reply = ask(input, ports, kOtherCopyQuestion);
            if (reply == Reply::Yes) register_now(input, ports, exe, day);
            // NotAsked matches neither test, so a later start may ask again.
            if (reply == Reply::No) remember_no(input, key);
            return;
        }
        case SchemeState::Foreign:
            // A No is not stored here, so a later start can ask again while the foreign handler
            // stays.
            if (ask(input, ports, kForeignQuestion) == Reply::Yes) register_now(input, ports, exe, day);
            return;
        case SchemeState::Ours:
            return;
    }
}

}  // namespace qm::app
