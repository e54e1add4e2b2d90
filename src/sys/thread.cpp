/*
 * Runs each thread's body against a heap state shared with its handle, and keeps a mutex-guarded
 * table of running threads. `start` fills that state and hands the new thread its own shared_ptr
 * to it; `run_thread` publishes the name, runs the body, stores the text of an escaped exception
 * and drops its table entry. `join` waits, then turns the stored text into an error. The panic
 * fields need no lock, because the owner reads them only after pthread_join, which orders the
 * thread's writes before the read.
 */
#include "sys/thread.hpp"

#include "sys/hardening.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>

namespace qm::sys {

struct NamedThread::Shared {
    std::string name;
    std::move_only_function<void()> body;
    pthread_t handle{};
    // Set and cleared only on the owning side, in `start`, `join` and `detach`; the thread itself
    // does not look at it, so it needs no atomic.
    bool joinable{false};
    std::string panic;  // written by the thread before it ends, read after join
    bool panicked{false};
    std::atomic<bool> finished{false};
};

namespace {

struct Registry {
    std::mutex mutex;
    // Each thread takes its number itself, under the mutex, so map order is the order of
    // registration, and threads with equal names keep separate entries.
    std::uint64_t next{0};
    std::map<std::uint64_t, std::string> live;
};

Registry& registry() {
    static Registry* instance = new Registry();  // outlives every thread, including detached ones
    return *instance;
}

thread_local std::string thread_full_name;
thread_local bool thread_name_known = false;

void* run_thread(void* raw) {
    // This copy keeps the state alive until the thread ends, even when the handle was detached and
    // destroyed long before.
    auto shared = *static_cast<std::shared_ptr<NamedThread::Shared>*>(raw);
    delete static_cast<std::shared_ptr<NamedThread::Shared>*>(raw);
    thread_full_name = shared->name;
    thread_name_known = true;
    // Uses pthread_self and not `shared->handle`, because pthread_create may still be storing the
    // handle while this thread already runs.
    pthread_setname_np(pthread_self(), kernel_thread_name(shared->name).c_str());
    std::uint64_t entry = 0;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        entry = reg.next++;
        reg.live.emplace(entry, shared->name);
    }
    ThreadSignalStack signal_stack;  // so that a stack overflow still reaches the crash handler
    try {
        shared->body();
    } catch (const std::exception& error) {
        shared->panicked = true;
        shared->panic = error.what();
    } catch (...) {
        shared->panicked = true;
        shared->panic = "unknown exception";
    }
    // Destroys the body's captures on this thread, before `finished` turns true, and not whenever
    // the last handle happens to go.
    shared->body = nullptr;
    // Comes before the registry erase, so for a moment a finished thread can still be counted as
    // live.
    shared->finished.store(true);
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.live.erase(entry);
    }
    return nullptr;
}

}  // namespace

std::string kernel_thread_name(std::string_view full) {
    if (full.size() <= kKernelThreadNameMax) return std::string(full);
    // `full[cut]` is the first byte left out, and exists because the name is longer than 15. With
    // a two-byte character at bytes 14 and 15, byte 15 is a continuation byte, so `cut` drops to
    // 14 and the whole character goes.
    std::size_t cut = kKernelThreadNameMax;
    // Back off over continuation bytes so that the cut never splits a character.
    while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80) --cut;
    return std::string(full.substr(0, cut));
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : shared_(std::move(other.shared_)), panic_message_(std::move(other.panic_message_)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // Assigning over a running thread blocks until it ends, and the result of that join, a
        // panic included, is dropped.
        if (joinable()) (void)join();
        shared_ = std::move(other.shared_);
        panic_message_ = std::move(other.panic_message_);
    }
    return *this;
}

NamedThread::~NamedThread() {
    if (joinable()) (void)join();
}

std::expected<NamedThread, SysError> NamedThread::start(std::string name,
                                                        std::move_only_function<void()> body,
                                                        ThreadOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->name = std::move(name);
    shared->body = std::move(body);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::unexpected(SysError::ThreadStart);
    // pthread_attr_setstacksize refuses sizes below the system minimum, which the caller then sees
    // as ThreadStart.
    if (options.stack_size != 0 && pthread_attr_setstacksize(&attr, options.stack_size) != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(SysError::ThreadStart);
    }
    // The new thread deletes this heap pointer. When pthread_create fails there is no such thread,
    // so it is deleted below.
    auto* arg = new std::shared_ptr<Shared>(shared);
    int rc = pthread_create(&shared->handle, &attr, &run_thread, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return std::unexpected(SysError::ThreadStart);
    }
    shared->joinable = true;
    NamedThread thread;
    thread.shared_ = std::move(shared);
    return thread;
}

std::expected<void, SysError> NamedThread::join() {
    if (!joinable()) return std::unexpected(SysError::NotJoinable);
    pthread_join(shared_->handle, nullptr);
    // Cleared before the panic check, so that a panicked thread also counts as joined and the
    // destructor does not join it again.
    shared_->joinable = false;
    if (shared_->panicked) {
        panic_message_ = shared_->panic;
        return std::unexpected(SysError::ThreadPanicked);
    }
    return {};
}

// The state stays attached, so `name` and `finished` keep working, but `join` now fails and an
// exception's text no longer reaches `panic_message`.
void NamedThread::detach() {
    if (!joinable()) return;
    pthread_detach(shared_->handle);
    shared_->joinable = false;
}

bool NamedThread::joinable() const noexcept {
    return shared_ && shared_->joinable;
}

bool NamedThread::finished() const noexcept {
    return shared_ && shared_->finished.load();
}

const std::string& NamedThread::name() const noexcept {
    static const std::string none;
    return shared_ ? shared_->name : none;
}

const std::string& current_thread_name() {
    if (!thread_name_known) {
        thread_name_known = true;
        // On Linux the first thread's id equals the process id. On other threads without a name
        // the string stays empty, and the flag keeps the system calls from being repeated.
        if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) thread_full_name = "main";
    }
    return thread_full_name;
}

std::vector<std::string> live_thread_names() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::vector<std::string> names;
    names.reserve(reg.live.size());
    for (auto& [entry, name] : reg.live) names.push_back(name);
    return names;
}

std::size_t live_thread_count() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.live.size();
}

}  // namespace qm::sys
