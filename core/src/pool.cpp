/*
 * Worker threads sleep until a job is posted, then draw task numbers from a shared counter
 * alongside the caller. run_tasks posts the job under m_ and raises generation_, take_tasks hands
 * out the numbers, and the last task to finish wakes the caller. submit_ lets one caller at a time
 * use the workers.
 */
#include "pool.hpp"

#include <algorithm>

namespace tovrel {

Pool::Pool(std::size_t threads) {
    const std::size_t extra = threads > 1 ? threads - 1 : 0;
    workers_.reserve(extra);
    try {
        for (std::size_t i = 0; i < extra; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        {
            // The destructor does not run when a constructor throws, and destroying a joinable
            // std::thread terminates the program, so the threads already started are stopped and
            // joined here.
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
        throw;
    }
}

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void Pool::take_tasks() {
    // Called with m_ unlocked; takes tasks of the current job until none is left.
    std::unique_lock<std::mutex> lock(m_);
    while (next_ < n_) {
        const std::size_t i = next_++;
        const Trampoline call = call_;
        void* fn = fn_;
        lock.unlock();
        std::exception_ptr error;
        try {
            call(fn, i);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !error_) error_ = error;
        // Counted after the call returns, so finished_ == n_ means no task is still running.
        if (++finished_ == n_) done_.notify_all();
    }
}

void Pool::work() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    while (true) {
        // A worker that wakes late sees a new generation_, finds no task left and sleeps again.
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        lock.unlock();
        take_tasks();
        lock.lock();
    }
}

void Pool::run_tasks(std::size_t n, Trampoline call, void* fn) {
    if (n == 0) return;
    std::unique_lock<std::mutex> mine(submit_, std::try_to_lock);
    if (workers_.empty() || n == 1 || !mine.owns_lock()) {
        for (std::size_t i = 0; i < n; ++i) call(fn, i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        call_ = call;
        fn_ = fn;
        n_ = n;
        next_ = 0;
        finished_ = 0;
        error_ = nullptr;
        ++generation_;
    }
    wake_.notify_all();
    take_tasks();
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(m_);
        // fn points at the caller's task object, which must outlive every call.
        done_.wait(lock, [&] { return finished_ == n_; });
        error = std::exchange(error_, nullptr);
        n_ = 0;
        next_ = 0;
        finished_ = 0;
    }
    if (error) std::rethrow_exception(error);
}

std::size_t parts_for(const Pool* pool, std::size_t n, std::size_t min_per_part) {
    if (pool == nullptr || pool->threads() <= 1) return 1;
    // Rounds down to respect the minimum: 10 items of at least 3 make 3 parts.
    const std::size_t by_size = n / std::max<std::size_t>(min_per_part, 1);
    return std::max<std::size_t>(1, std::min(pool->threads(), by_size));
}

}  // namespace tovrel
