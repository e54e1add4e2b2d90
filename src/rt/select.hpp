#pragma once
// Waiting on several sources at once.
//
//     auto picked = co_await rt::select(rt::SelectOrder::fixed(),
//                                       rt::branch(commands), rt::branch(ticker), rt::branch(deadline,
//                                       armed));
//     switch (picked.index()) { case 0: ...std::get<0>(picked)...; }
//
// The result is a std::variant whose alternative I is the result of branch I (alternatives may repeat a
// type; use the index). Semantics:
// - Only enabled branches are looked at. With every branch disabled the wait lasts until the task is aborted.
// - Fixed order: on every wake-up the enabled branches are checked from the first; the earliest ready one
// wins.
// - Random order: every round of checks starts at a branch drawn from the caller's SelectRng and goes on
//   cyclically, so that no ready branch starves another. Seed the generator to repeat a run.
// - A branch that is not picked keeps its item: sources give items up only inside their poll, and only the
//   picked branch's poll takes one. Abandoning the select (abort, or a losing outer wait) loses nothing.
// - Sources are held by reference: each must outlive every wait on it.
//
// A source is any type with
//     std::optional<R> select_poll();   // takes the item (or the "closed" outcome) when ready
//     WatchPoint select_watch();        // where a waiter subscribes to hear of changes
// Every channel end, timer, interval, notification, join handle and join set of the kit is one.

#include <array>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "rt/wait.hpp"

namespace qm::rt {

template <class S>
concept SelectSource = requires(S& source) {
    {source.select_poll()};
    { source.select_watch() } -> std::same_as<WatchPoint>;
};

template <SelectSource S>
struct Branch {
    using result_type = typename decltype(std::declval<S&>().select_poll())::value_type;
    S* source;
    bool enabled;
};

template <SelectSource S>
Branch<S> branch(S& source, bool enabled = true) {
    return Branch<S>{&source, enabled};
}

// A small seedable generator (splitmix64) for random-order selects.
class SelectRng {
  public:
    explicit SelectRng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

  private:
    std::uint64_t state_;
};

class SelectOrder {
  public:
    static SelectOrder fixed() noexcept { return SelectOrder(nullptr); }
    // `rng` must outlive the select.
    static SelectOrder random(SelectRng& rng) noexcept { return SelectOrder(&rng); }

    std::size_t first(std::size_t count) const noexcept {
        return rng_ ? static_cast<std::size_t>(rng_->next() % count) : 0;
    }

  private:
    explicit SelectOrder(SelectRng* rng) : rng_(rng) {}
    SelectRng* rng_;
};

namespace detail {

// A task aborted while its wake-up was already queued must not go on to take an item: the abort is
// delivered before a resumed wait looks at its sources again.
inline void stop_if_aborted(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
    }
}

template <class Result, class Tuple, std::size_t I>
bool poll_branch(Tuple& branches, std::optional<Result>& out) {
    auto& b = std::get<I>(branches);
    if (!b.enabled) return false;
    auto taken = b.source->select_poll();
    if (!taken) return false;
    out.emplace(std::in_place_index<I>, std::move(*taken));
    return true;
}

template <class Result, class Tuple, std::size_t... I>
bool poll_round(Tuple& branches, std::size_t first, std::optional<Result>& out, std::index_sequence<I...>) {
    using Poll = bool (*)(Tuple&, std::optional<Result>&);
    static constexpr std::array<Poll, sizeof...(I)> polls{&poll_branch<Result, Tuple, I>...};
    constexpr std::size_t count = sizeof...(I);
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t index = first + k;
        if (index >= count) index -= count;
        if (polls[index](branches, out)) return true;
    }
    return false;
}

template <class Tuple, std::size_t... I>
void subscribe_all(Tuple& branches, std::array<Subscription, sizeof...(I)>& subs, Waiter& waiter,
                   std::index_sequence<I...>) {
    ((std::get<I>(branches).enabled ? subs[I].attach(std::get<I>(branches).source->select_watch(), waiter)
                                    : void()),
     ...);
}

}  // namespace detail

template <SelectSource... S>
asio::awaitable<std::variant<typename Branch<S>::result_type...>> select(SelectOrder order,
                                                                         Branch<S>... branches) {
    static_assert(sizeof...(S) > 0, "select needs a branch");
    using Result = std::variant<typename Branch<S>::result_type...>;
    using Indices = std::index_sequence_for<S...>;
    std::tuple<Branch<S>...> all{branches...};
    std::optional<Result> out;
    if (detail::poll_round<Result>(all, order.first(sizeof...(S)), out, Indices{})) co_return std::move(*out);

    Waiter waiter;
    std::array<Subscription, sizeof...(S)> subs;
    detail::subscribe_all(all, subs, waiter, Indices{});
    for (;;) {
        if (detail::poll_round<Result>(all, order.first(sizeof...(S)), out, Indices{})) {
            co_return std::move(*out);
        }
        co_await waiter.wait();
        waiter.rearm();
        detail::stop_if_aborted(co_await asio::this_coro::cancellation_state);
    }
}

// Waits on one source: the building block of every `recv`-style call.
template <SelectSource S>
asio::awaitable<typename Branch<S>::result_type> next_from(S& source) {
    if (auto taken = source.select_poll()) co_return std::move(*taken);
    Waiter waiter;
    Subscription sub(source.select_watch(), waiter);
    for (;;) {
        if (auto taken = source.select_poll()) co_return std::move(*taken);
        co_await waiter.wait();
        waiter.rearm();
        detail::stop_if_aborted(co_await asio::this_coro::cancellation_state);
    }
}

}  // namespace qm::rt
