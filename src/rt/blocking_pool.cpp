#include "rt/blocking_pool.hpp"

namespace qm::rt {

BlockingPool::BlockingPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    std::deque<std::unique_ptr<JobBase>> dropped;
    std::vector<sys::NamedThread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    wake_.notify_all();
    dropped.clear();  // their handles read as cancelled
    for (auto& thread : threads) (void)thread.join();
}

void BlockingPool::submit(std::unique_ptr<JobBase> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        job.reset();
        return;
    }
    queue_.push_back(std::move(job));
    // Idle threads that were already woken for earlier jobs may not have taken them yet, so a new thread is
    // needed whenever more jobs wait than threads are idle.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        auto thread = sys::NamedThread::start(name_, [this] { work(); });
        // Without a new thread the job still runs on an existing one; with none at all it waits for the
        // next successful start or is dropped at shut-down.
        if (thread) threads_.push_back(std::move(*thread));
    }
    lock.unlock();
    wake_.notify_one();
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
        --running_;
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t BlockingPool::unfinished_jobs() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

std::size_t BlockingPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

}  // namespace qm::rt
