#pragma once
// One side of a loopback benchmark: an io_context on a thread of its own, as a separate process would be.
// Coroutines are started on it from the benchmark's thread and their results collected through futures, so
// every object of the QUIC layer is only ever touched from the thread that made it.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <pthread.h>
#include <sched.h>

#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "p2p/quic.hpp"

namespace qm::p2p::bench {

class PeerThread {
  public:
    PeerThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~PeerThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    asio::io_context& io() { return io_; }

    // Keeps the thread on one CPU, as a process started with taskset would be; false when refused.
    bool pin(int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return ::pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set) == 0;
    }

    template <class T>
    std::future<T> start(Task<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr error, T value) {
            if (error)
                promise->set_exception(error);
            else
                promise->set_value(std::move(value));
        });
        return future;
    }

    std::future<void> start(Task<void> task) {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr error) {
            if (error)
                promise->set_exception(error);
            else
                promise->set_value();
        });
        return future;
    }

    template <class T>
    T run(Task<T> task) {
        return start(std::move(task)).get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace qm::p2p::bench
