/*
 * Checks how update errors are built, worded, compared and reduced to a coarser reason.
 * UpdateError values come from factories such as of() and bad_status(), or from errno codes
 * through two converters. The tests feed them to update_failure_for(), read their text(), or
 * compare them with ==. The expected results sit in tables or literal strings, and the tests share
 * no state, so they can run in any order.
 */
#include "portable/update/update_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qm::portable::update {
namespace {

using K = UpdateErrorKind;

// Many errors fold into one reason, SafetyCheck above all, but a bad status is judged by its
// number: 404 becomes NothingPublished, while 403 and 500 become Unreachable. An I/O error of
// NotFound is not treated like a 404; it also ends as Unreachable.
TEST(UpdateError, EveryKindMapsToItsPageReason) {
    const struct {
        UpdateError error;
        UpdateFailure reason;
    } cases[] = {
        {UpdateError::of(K::ManifestTooLarge), UpdateFailure::SafetyCheck},
        {UpdateError::of(K::BadSignature), UpdateFailure::SafetyCheck},
        {UpdateError::bad_manifest(ManifestProblem::Notes), UpdateFailure::SafetyCheck},
        {UpdateError::of(K::NotCanonical), UpdateFailure::SafetyCheck},
        {UpdateError::of(K::UnexpectedLocation), UpdateFailure::SafetyCheck},
        {UpdateError::of(K::UpToDate), UpdateFailure::SafetyCheck},
        {UpdateError::of(K::OlderVersion), UpdateFailure::SafetyCheck},
        {UpdateError::redirect_refused(RedirectRefusal::Traversal), UpdateFailure::SafetyCheck},
        {UpdateError::of(K::TooManyRedirects), UpdateFailure::SafetyCheck},
        {UpdateError::bad_status(404), UpdateFailure::NothingPublished},
        {UpdateError::bad_status(403), UpdateFailure::Unreachable},
        {UpdateError::bad_status(500), UpdateFailure::Unreachable},
        {UpdateError::of(K::WrongSize), UpdateFailure::SafetyCheck},
        {UpdateError::of(K::ChecksumMismatch), UpdateFailure::SafetyCheck},
        {UpdateError::of(K::Unreachable), UpdateFailure::Unreachable},
        {UpdateError::of(K::DiskFull), UpdateFailure::DiskFull},
        {UpdateError::of(K::FolderNotWritable), UpdateFailure::ExeFolderNotWritable},
        {UpdateError::of(K::RunningFromTemp), UpdateFailure::RunningFromTemp},
        {UpdateError::of(K::StartFailed), UpdateFailure::RolledBack},
        {UpdateError::of(K::Cancelled), UpdateFailure::Cancelled},
        {UpdateError::of(K::CheckRunning), UpdateFailure::Busy},
        {UpdateError::io_error(IoCategory::NotFound), UpdateFailure::Unreachable},
        {UpdateError::of(K::NotSupported), UpdateFailure::NotAvailable},
    };
    for (const auto& c : cases) {
        // Rows share reasons, so the reason alone would not tell which row failed; the error's
        // text does.
        EXPECT_EQ(update_failure_for(c.error), c.reason) << c.error.text();
    }
}

// The wording is compared in full. Where an error carries a value, the text ends with it: the
// enumerator's name in parentheses, or the plain status number, as in 503.
TEST(UpdateError, TextsCarryTheirValue) {
    EXPECT_EQ(UpdateError::bad_manifest(ManifestProblem::MinVersion).text(),
              "the update manifest is not valid (MinVersion)");
    EXPECT_EQ(UpdateError::bad_status(503).text(), "the server answered with status 503");
    EXPECT_EQ(UpdateError::redirect_refused(RedirectRefusal::LocationTooLong).text(),
              "a redirect was refused (LocationTooLong)");
    EXPECT_EQ(UpdateError::io_error(IoCategory::StorageFull).text(), "update I/O error (StorageFull)");
    EXPECT_EQ(UpdateError::of(K::FolderNotWritable).text(), "Quillmere can't replace itself in this folder");
    EXPECT_EQ(UpdateError::of(K::StartFailed).text(),
              "the update could not start, so Quillmere stayed on this version");
}

// The two converters differ for ENOSPC and EDQUOT alone. io_update_error() keeps both as the I/O
// category StorageFull, while io_update_error_or_disk_full() turns them into the separate kind
// DiskFull. For the other codes listed, both must give the same error.
TEST(UpdateError, SystemErrorsFallIntoCategories) {
    const struct {
        int code;
        UpdateError plain;
        UpdateError or_disk_full;
    } cases[] = {
        {ENOENT, UpdateError::io_error(IoCategory::NotFound), UpdateError::io_error(IoCategory::NotFound)},
        {EACCES, UpdateError::io_error(IoCategory::PermissionDenied),
         UpdateError::io_error(IoCategory::PermissionDenied)},
        {ELOOP, UpdateError::io_error(IoCategory::InvalidInput),
         UpdateError::io_error(IoCategory::InvalidInput)},
        {ENOSPC, UpdateError::io_error(IoCategory::StorageFull), UpdateError::of(K::DiskFull)},
        {EDQUOT, UpdateError::io_error(IoCategory::StorageFull), UpdateError::of(K::DiskFull)},
        {ETXTBSY, UpdateError::io_error(IoCategory::ResourceBusy),
         UpdateError::io_error(IoCategory::ResourceBusy)},
        {EIO, UpdateError::io_error(IoCategory::Other), UpdateError::io_error(IoCategory::Other)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io_update_error(c.code), c.plain) << c.code;
        EXPECT_EQ(io_update_error_or_disk_full(c.code), c.or_disk_full) << c.code;
    }
}

// These strings are compared exactly, including the lower-case first letter, so renaming an
// enumerator must not change them.
TEST(UpdateError, PageNamesAreTheContractsWords) {
    EXPECT_EQ(update_failure_name(UpdateFailure::ExeFolderNotWritable), "exeFolderNotWritable");
    EXPECT_EQ(update_failure_name(UpdateFailure::NotAvailable), "notAvailable");
    EXPECT_EQ(release_key_name(ReleaseKey::Spare), "spare");
    EXPECT_EQ(update_phase_name(UpdatePhase::Restarting), "restarting");
}

}  // namespace
}  // namespace qm::portable::update
