#pragma once
// A suite's teardown over blocking pools: before it frees what the pools' jobs use (the objects a job's
// function captured, the tasks awaiting a job, the event loop their wake-ups go to), every job must have
// ended and its last wake-up run.
//
// finish_blocking_jobs(io, {pool, ...}) runs `io` (its ready handlers, and whatever arrives meanwhile)
// until none of the pools holds a job queued or running, then runs `io` until nothing more is ready.
//
// What it guarantees when it returns true: no job of those pools will touch anything again (a job leaves
// BlockingPool::unfinished_jobs() only once its outcome is set and the job, with what it captured, is
// destroyed), and every wake-up a job posted to `io` has run. It does not stop tasks from spawning new
// jobs: the caller aborts or destroys them first. After `bound` it records a failure naming the jobs left
// and returns false, so that a hung job ends the test instead of hanging CI.
//
// The loop is run by polling (and a short run_one_for while nothing is ready), never on a virtual clock's
// alarms: a teardown settles the clock afterwards if it needs to.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>

#include "rt/blocking_pool.hpp"

namespace qm::testing {

inline bool finish_blocking_jobs(asio::io_context& io, std::initializer_list<const rt::BlockingPool*> pools,
                                 std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto unfinished = [&] {
        std::size_t jobs = 0;
        for (const rt::BlockingPool* pool : pools)
            if (pool) jobs += pool->unfinished_jobs();
        return jobs;
    };
    const auto until = std::chrono::steady_clock::now() + bound;
    // A job may wait on something the loop does (a channel a task fills): the loop keeps running meanwhile.
    while (unfinished() != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ADD_FAILURE() << unfinished() << " blocking jobs still queued or running after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() << " ms";
            return false;
        }
        io.restart();
        if (io.poll() == 0) {
            io.restart();
            (void)io.run_one_for(std::chrono::milliseconds(2));
        }
    }
    // Their last wake-ups were posted before they left the count; poll() runs them, and what they post in
    // turn, until nothing is ready.
    io.restart();
    (void)io.poll();
    return true;
}

}  // namespace qm::testing
