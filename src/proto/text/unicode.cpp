/*
 * Wraps ICU for decoding, normalising and splitting UTF-8 into grapheme clusters. Each function
 * has a fallback for an ICU failure where one can be reported, so callers get a usable result
 * instead of an error. The cluster walk borrows a break iterator that is kept per thread, points
 * it at the caller's text, reports boundaries through a callback and detaches it again before
 * returning.
 */
#include "proto/text/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace qm::proto::text {

DecodedChar decode_at(std::string_view text, std::size_t at) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(at);
    UChar32 c;
    // U8_NEXT moves i past what it read and sets c negative for an ill-formed sequence. Its
    // offsets are 32-bit, so the text must stay below 2 GiB.
    U8_NEXT(s, i, length, c);
    return {c < 0 ? kIllFormed : static_cast<char32_t>(c), at, static_cast<std::size_t>(i)};
}

void append_utf8(std::string& out, char32_t c) {
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t n = 0;
    // This macro does not check its argument: c must be a real code point, not kIllFormed.
    U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

std::string to_nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);  // ICU's built-in data is always there
    std::string out;
    // A first estimate, since NFC can grow a text: U+0958, three bytes, becomes two code points of
    // three bytes each.
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                       nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

char32_t single_nfkd(char32_t c) noexcept {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return c;
    icu::UnicodeString decomposition;
    // False means that c has no decomposition and stands for itself.
    if (!nfkd->getDecomposition(static_cast<UChar32>(c), decomposition)) return c;
    // Here kIllFormed means "more than one code point", as for the ligature U+FB01, which
    // decomposes to "f" and "i".
    if (decomposition.countChar32() != 1) return kIllFormed;
    return static_cast<char32_t>(decomposition.char32At(0));
}

namespace {

// Creating a break iterator loads rules; each thread keeps one and reuses it.
icu::BreakIterator* character_break_iterator() {
    // An iterator holds a text and a position, so threads cannot share one. The initialiser runs
    // once per thread; after a failure the pointer stays null and that thread keeps using the code
    // point fallback.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

}  // namespace

// The step callback must not start another walk on the same thread, because that would point the
// shared iterator at a different text.
void walk_grapheme_boundaries(std::string_view text, bool (*step)(void*, std::size_t), void* state) {
    if (text.empty()) return;
    icu::BreakIterator* iterator = character_break_iterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = iterator
                       ? utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status)
                       : nullptr;
    if (utext && U_SUCCESS(status)) iterator->setText(utext, status);
    if (!utext || U_FAILURE(status)) {
        // Without ICU's rules every code point counts as a cluster: never more text than the rules allow.
        if (utext) utext_close(utext);
        for (std::size_t at = 0; at < text.size();) {
            at = decode_at(text, at).end;
            if (!step(state, at)) return;
        }
        return;
    }
    utext_close(utext);  // the iterator works on its own shallow clone
    // Offset 0 is skipped, and the last offset reported is the text's size. "ab" gives 1 and 2;
    // "e" with U+0301 gives just 3.
    iterator->first();
    for (std::int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE;
         boundary = iterator->next()) {
        // Leaves the loop instead of returning, so that the iterator is still detached below.
        if (!step(state, static_cast<std::size_t>(boundary))) break;
    }
    // Point the iterator away from `text`, which the caller may free after we return.
    UErrorCode reset_status = U_ZERO_ERROR;
    UText* empty = utext_openUTF8(nullptr, "", 0, &reset_status);
    if (empty && U_SUCCESS(reset_status)) iterator->setText(empty, reset_status);
    if (empty) utext_close(empty);
}

}  // namespace qm::proto::text
