#include "rt/task.hpp"

#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/system_error.hpp>
#include <exception>
#include <vector>

namespace qm::rt {

namespace detail {

namespace {

std::atomic<TaskId> next_task_id{1};

// Every live task of one io_context, so that a shut-down reaches them all.
class TaskRegistry final : public asio::execution_context::service {
  public:
    using key_type = TaskRegistry;
    static asio::execution_context::id id;

    explicit TaskRegistry(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<TaskControl>& task) {
        task->life = life_;
        std::lock_guard lock(mutex_);
        tasks_.emplace(task->id, task);
    }
    void remove(TaskId task) {
        std::lock_guard lock(mutex_);
        tasks_.erase(task);
    }
    std::size_t abort_all() {
        std::vector<std::shared_ptr<TaskControl>> live;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, weak] : tasks_) {
                if (auto task = weak.lock()) live.push_back(std::move(task));
            }
        }
        for (auto& task : live) task->abort();
        return live.size();
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

  private:
    // Runs when the io_context is being destroyed, before its queues go: later aborts post nothing.
    void shutdown() override {
        std::lock_guard lock(life_->mutex);
        life_->alive = false;
    }

    std::mutex mutex_;
    std::unordered_map<TaskId, std::weak_ptr<TaskControl>> tasks_;
    std::shared_ptr<ContextLife> life_ = std::make_shared<ContextLife>();
};

asio::execution_context::id TaskRegistry::id;

TaskRegistry& registry_of(const asio::any_io_executor& executor) {
    return asio::use_service<TaskRegistry>(asio::query(executor, asio::execution::context));
}

}  // namespace

TaskControl::TaskControl(asio::any_io_executor ex)
    : id(next_task_id.fetch_add(1, std::memory_order_relaxed)), executor(std::move(ex)) {}

void TaskControl::abort() {
    abort_requested.store(true, std::memory_order_release);
    if (!life) return;
    std::lock_guard lock(life->mutex);
    if (!life->alive) return;  // the task's frame is gone with its io_context
    // The signal belongs to the task's thread; emitting it there reaches whatever the task waits on, and
    // a task not yet waiting meets the recorded cancellation at its next wait.
    asio::post(executor,
               [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
}

void register_task(const std::shared_ptr<TaskControl>& task) {
    registry_of(task->executor).add(task);
}

void unregister_task(const TaskControl& task) {
    registry_of(task.executor).remove(task.id);
}

std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool is_abort_exception(const TaskControl& task) {
    if (!task.abort_requested.load(std::memory_order_acquire)) return false;
    try {
        throw;
    } catch (const asio::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

std::size_t abort_all_tasks(const asio::any_io_executor& executor) {
    return detail::registry_of(executor).abort_all();
}

std::size_t live_tasks(const asio::any_io_executor& executor) {
    return detail::registry_of(executor).size();
}

}  // namespace qm::rt
