#pragma once
// The load that every JSON store follows:
//  1. read the file whole with the store's limit (missing, TooLarge and Unreadable come from here);
//  2. parse it as one JSON object, else Malformed at the parser's position;
//  3. take its "version": a non-negative integer (2^32 and above count as 4294967295), else Malformed 0:0;
//  4. pick the reader for that version, else UnsupportedVersion;
//  5. run that reader over the whole bytes (strict typed reading), else Malformed at its position;
//  6. run the store's own checks, else Malformed 0:0.
// TooLarge, Malformed and UnsupportedVersion move the file to its ".bad" companion; an Unreadable file is
// left where it is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "portable/store/json_reader.hpp"
#include "portable/store/store_file.hpp"

namespace qm::portable::store {

template <class T>
struct VersionReader {
    std::uint32_t version;
    ReadResult<T> (*read)(std::string_view bytes);
};

// The loaded record, no file, or the problem.
template <class T>
using LoadOutcome = std::variant<T, NoFile, LoadProblem>;

template <class T>
LoadStatus status_of(const LoadOutcome<T>& outcome) noexcept {
    if (std::holds_alternative<T>(outcome)) return LoadStatus::Loaded;
    if (std::holds_alternative<NoFile>(outcome)) return LoadStatus::Missing;
    return status_of(std::get<LoadProblem>(outcome));
}

// The "version" of a document's top-level object, or nothing when it is absent or not a non-negative integer.
std::optional<std::uint32_t> document_version(const JsonNode& root);

// Steps 2 to 4: the version's reader, or the problem.
template <class T>
std::variant<const VersionReader<T>*, LoadProblem> pick_reader(std::string_view bytes,
                                                               std::span<const VersionReader<T>> readers) {
    auto document = parse_json_document(bytes);
    if (!document) return LoadProblem{Malformed{document.error().line, document.error().column}};
    if (document->root().type != JsonNode::Type::Object) {
        const auto error = document->error_at(Fault{"expected an object", document->root().token});
        return LoadProblem{Malformed{error.line, error.column}};
    }
    const auto version = document_version(document->root());
    if (!version) return LoadProblem{Malformed{0, 0}};
    for (const auto& reader : readers) {
        if (reader.version == *version) return &reader;
    }
    return LoadProblem{UnsupportedVersion{*version}};
}

// `check` answers true when the record may be used.
template <class T>
LoadOutcome<T> versioned_load(const std::filesystem::path& path, std::uint64_t limit,
                              std::span<const VersionReader<T>> readers,
                              const std::function<bool(const T&)>& check = {}) {
    auto outcome = [&]() -> LoadOutcome<T> {
        FileRead read = read_store_file(path, limit);
        if (std::holds_alternative<NoFile>(read)) return NoFile{};
        if (auto* problem = std::get_if<LoadProblem>(&read)) return *problem;
        const std::string& bytes = std::get<std::string>(read);
        auto picked = pick_reader<T>(bytes, readers);
        if (auto* problem = std::get_if<LoadProblem>(&picked)) return *problem;
        auto record = std::get<const VersionReader<T>*>(picked)->read(bytes);
        if (!record) return LoadProblem{Malformed{record.error().line, record.error().column}};
        if (check && !check(*record)) return LoadProblem{Malformed{0, 0}};
        return std::move(*record);
    }();
    if (auto* problem = std::get_if<LoadProblem>(&outcome); problem && !std::holds_alternative<Unreadable>(*problem))
        quarantine_bad_file(path);
    return outcome;
}

}  // namespace qm::portable::store
