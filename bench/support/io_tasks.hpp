// What the benchmarks that drive the engine's tasks on an io_context of their own share: running one task
// to its end on the calling thread, and reading a percentile off the figures they collected.
#pragma once

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "p2p/quic.hpp"

namespace qm::bench {

// Runs the io_context one handler at a time until `task` has returned, and gives its result. Whatever else
// is queued runs too; a task that throws ends with its value default-constructed (benchmarks report it).
template <class T>
T run_task(asio::io_context& io, p2p::Task<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { result.emplace(std::move(value)); });
    while (!result) io.run_one();
    return std::move(*result);
}

inline void run_task(asio::io_context& io, p2p::Task<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr) { done = true; });
    while (!done) io.run_one();
}

// The value at fraction `p` (0 to 1) of the sorted figures, the nearest rank; 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace qm::bench
