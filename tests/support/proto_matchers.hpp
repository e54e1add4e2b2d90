#pragma once
// Matchers and printing for the wire decoders' ProtoError, on top of expected_matchers.hpp:
//
//   EXPECT_THAT(decode(bytes), HoldsError(ProtoError::truncated(8)));           // the whole error
//   EXPECT_THAT(decode(bytes), HoldsProtoError(ErrorKind::InvalidValue, "Admit audio"));  // kind and field
//   EXPECT_THAT(decode(bytes), HoldsError(ErrorOfKind(ErrorKind::Truncated)));  // any error of one kind
//
// Failures print an error as describe() writes it ("LengthOutOfRange(65) peer id hex") and a kind by name.
// Every proto suite includes this header, so each prints ProtoError the same way.

#include <ostream>
#include <string_view>

#include <gmock/gmock.h>

#include "proto/error.hpp"
#include "support/expected_matchers.hpp"

namespace qm::proto {

inline void PrintTo(ErrorKind kind, std::ostream* os) { *os << kind_name(kind); }
inline void PrintTo(const ProtoError& error, std::ostream* os) { *os << describe(error); }

}  // namespace qm::proto

namespace qm::testing {

// A ProtoError of the given kind, whatever its field and values.
inline auto ErrorOfKind(proto::ErrorKind kind) {
    return ::testing::Field("kind", &proto::ProtoError::kind, kind);
}

// A ProtoError whose field text is `field` ("" when it names no field).
inline auto ErrorWithField(std::string_view field) {
    return ::testing::Property("field_text", &proto::ProtoError::field_text, field);
}

// A ProtoError of the given kind that names the given field.
inline auto ErrorOfKind(proto::ErrorKind kind, std::string_view field) {
    return ::testing::AllOf(ErrorOfKind(kind), ErrorWithField(field));
}

// The result holds a ProtoError of the given kind that names the given field.
inline auto HoldsProtoError(proto::ErrorKind kind, std::string_view field) {
    return HoldsError(ErrorOfKind(kind, field));
}

}  // namespace qm::testing
