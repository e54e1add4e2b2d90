#pragma once
// GoogleTest matchers for std::expected results.
//
// They check which side a result holds before reading it, so a test never reads error() of a result that
// holds a value (undefined behaviour), and a failure prints the side that was there:
//
//   EXPECT_THAT(decode(bytes), HoldsValue(Eq(42)));
//   EXPECT_THAT(decode(bytes), HoldsValue());                        // any value
//   EXPECT_THAT(decode(bytes), HoldsError(Field(&ProtoError::kind, ErrorKind::Truncated)));
//   EXPECT_THAT(decode(bytes), HoldsError());                        // any error
//
// A plain equality is the usual inner matcher: HoldsError(RtError::Closed) compares with ==.
//
// Where a test needs the value to go on (a key parsed from a fixed text, the bytes of a message it encoded),
// value_of() gives it, and a result that holds an error instead fails the test at the caller's line, naming
// the error, and ends it by throwing (GoogleTest reports the test as failed and runs the next one):
//
//   const auto key = value_of(parse_public_key(bytes));
//   auto stream = co_await connection->open_uni();
//   require_value(stream);                                           // in a coroutine, where ASSERT_* cannot
//   go

#include <expected>
#include <ostream>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

namespace qm::testing {

namespace detail {

template <typename Expected>
struct ExpectedTraits;

template <typename T, typename E>
struct ExpectedTraits<std::expected<T, E>> {
    using value_type = T;
    using error_type = E;
};

template <typename Result>
using ResultOf = std::remove_cvref_t<Result>;

// Prints one side of a result for failure messages.
template <typename T>
void print_side(const T& value, std::ostream* os) {
    *os << ::testing::PrintToString(value);
}

template <typename Result, typename InnerMatcher, bool WantValue>
class SideMatcherImpl : public ::testing::MatcherInterface<Result> {
public:
    using Plain = ResultOf<Result>;
    using Side = std::conditional_t<WantValue, typename ExpectedTraits<Plain>::value_type,
                                    typename ExpectedTraits<Plain>::error_type>;

    explicit SideMatcherImpl(InnerMatcher inner) : inner_(::testing::SafeMatcherCast<const Side&>(inner)) {}

    bool MatchAndExplain(Result result, ::testing::MatchResultListener* listener) const override {
        if (result.has_value() != WantValue) {
            if (result.has_value()) {
                if constexpr (std::is_void_v<typename ExpectedTraits<Plain>::value_type>) {
                    *listener << "which holds a value";
                } else {
                    *listener << "which holds the value " << ::testing::PrintToString(*result);
                }
            } else {
                *listener << "which holds the error " << ::testing::PrintToString(result.error());
            }
            return false;
        }
        if constexpr (WantValue) {
            return ::testing::ExplainMatchResult(inner_, *result, listener);
        } else {
            return ::testing::ExplainMatchResult(inner_, result.error(), listener);
        }
    }

    void DescribeTo(std::ostream* os) const override {
        *os << (WantValue ? "holds a value that " : "holds an error that ");
        inner_.DescribeTo(os);
    }

    void DescribeNegationTo(std::ostream* os) const override {
        *os << (WantValue ? "does not hold a value that " : "does not hold an error that ");
        inner_.DescribeTo(os);
    }

private:
    ::testing::Matcher<const Side&> inner_;
};

// Matches a void value side.
template <typename Result>
class VoidValueMatcherImpl : public ::testing::MatcherInterface<Result> {
public:
    bool MatchAndExplain(Result result, ::testing::MatchResultListener* listener) const override {
        if (result.has_value()) return true;
        *listener << "which holds the error " << ::testing::PrintToString(result.error());
        return false;
    }
    void DescribeTo(std::ostream* os) const override { *os << "holds a value"; }
    void DescribeNegationTo(std::ostream* os) const override { *os << "holds an error"; }
};

template <typename InnerMatcher, bool WantValue>
class SideMatcher {
public:
    explicit SideMatcher(InnerMatcher inner) : inner_(std::move(inner)) {}

    template <typename Result>
    operator ::testing::Matcher<Result>() const {  // NOLINT(google-explicit-constructor)
        return ::testing::Matcher<Result>(new SideMatcherImpl<Result, InnerMatcher, WantValue>(inner_));
    }

private:
    InnerMatcher inner_;
};

class AnyValueMatcher {
public:
    template <typename Result>
    operator ::testing::Matcher<Result>() const {  // NOLINT(google-explicit-constructor)
        using Plain = ResultOf<Result>;
        if constexpr (std::is_void_v<typename ExpectedTraits<Plain>::value_type>) {
            return ::testing::Matcher<Result>(new VoidValueMatcherImpl<Result>());
        } else {
            return ::testing::Matcher<Result>(new SideMatcherImpl<Result, decltype(::testing::_), true>(::testing::_));
        }
    }
};

}  // namespace detail

// The result holds a value matching `inner` (a matcher or a value compared with ==).
template <typename InnerMatcher>
detail::SideMatcher<InnerMatcher, true> HoldsValue(InnerMatcher inner) {
    return detail::SideMatcher<InnerMatcher, true>(std::move(inner));
}

// The result holds a value, whatever it is (also for std::expected<void, E>).
inline detail::AnyValueMatcher HoldsValue() { return {}; }

// The result holds an error matching `inner` (a matcher or a value compared with ==).
template <typename InnerMatcher>
detail::SideMatcher<InnerMatcher, false> HoldsError(InnerMatcher inner) {
    return detail::SideMatcher<InnerMatcher, false>(std::move(inner));
}

// The result holds an error, whatever it is.
inline detail::SideMatcher<decltype(::testing::_), false> HoldsError() {
    return detail::SideMatcher<decltype(::testing::_), false>(::testing::_);
}

// Thrown by value_of() after it has recorded the failure, to end the test.
struct ResultHeldAnError : std::runtime_error {
    ResultHeldAnError() : std::runtime_error("the result held an error where the test needed a value") {}
};

// Ends the test with a failure at the caller's line, naming the error, unless the result holds a value. The
// ASSERT of places where ASSERT_* cannot go, such as coroutines and functions that return a value.
template <typename T, typename E>
void require_value(const std::expected<T, E>& result,
                   std::source_location where = std::source_location::current()) {
    if (result.has_value()) return;
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "expected a value, but the result holds the error " << ::testing::PrintToString(result.error());
    throw ResultHeldAnError();
}

// The value of a result, or a failure at the caller's line and the end of the test.
template <typename T, typename E>
T value_of(std::expected<T, E>&& result, std::source_location where = std::source_location::current()) {
    require_value(result, where);
    return std::move(*result);
}

template <typename T, typename E>
T& value_of(std::expected<T, E>& result, std::source_location where = std::source_location::current()) {
    require_value(result, where);
    return *result;
}

template <typename T, typename E>
const T& value_of(const std::expected<T, E>& result,
                  std::source_location where = std::source_location::current()) {
    require_value(result, where);
    return *result;
}

}  // namespace qm::testing
