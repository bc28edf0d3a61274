// A small pool of worker threads for splitting one product or one attention
// over the cores (the engine's other thread is the scheduler's,
// infer/src/scheduler.hpp). Only the product module (python/src/native.cpp)
// makes one: every function that takes a Pool* does the work on the calling
// thread, in today's order, when it is given none.
//
// The callers split work only where no element's arithmetic changes: by
// independent output rows, heads or query rows, never inside a sum. A result
// is therefore the same bits for every number of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovrel {

class Pool {
public:
    // A pool of `threads` threads in all: the caller of run and threads - 1
    // workers (0 and 1 start none).
    explicit Pool(std::size_t threads);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::size_t threads() const { return workers_.size() + 1; }

    // Calls task(i) once for every i < n, on the workers and the calling
    // thread, and returns when every call has returned; the first exception a
    // task threw is rethrown here (the other tasks still run). A pool busy
    // with another caller's work, and a pool of one thread, run every task on
    // the calling thread, in order of i.
    template <class F>
    void run(std::size_t n, F&& task) {
        using Fn = std::remove_reference_t<F>;
        run_tasks(
            n, [](void* f, std::size_t i) { (*static_cast<Fn*>(f))(i); }, &task);
    }

private:
    using Trampoline = void (*)(void*, std::size_t);
    void run_tasks(std::size_t n, Trampoline call, void* fn);
    void work();
    void take_tasks();

    std::vector<std::thread> workers_;
    std::mutex submit_;  // held by the caller whose tasks the workers run
    std::mutex m_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // The current job (guarded by m_).
    Trampoline call_ = nullptr;
    void* fn_ = nullptr;
    std::size_t n_ = 0;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    std::uint64_t generation_ = 0;
    std::exception_ptr error_;
    bool stop_ = false;
};

// Splits [0, n) into `parts` contiguous ranges whose starts (but the first)
// are multiples of `align`; range p is [split_at(p), split_at(p + 1)).
struct Split {
    std::size_t n = 0;
    std::size_t parts = 1;
    std::size_t align = 1;
    std::size_t at(std::size_t p) const {
        if (p >= parts) return n;
        const std::size_t units = (n + align - 1) / align;
        const std::size_t b = units * p / parts * align;
        return b < n ? b : n;
    }
};

// How many parts a pool splits `n` items into, at least `min_per_part` items
// each: 1 without a pool.
std::size_t parts_for(const Pool* pool, std::size_t n, std::size_t min_per_part);

// Runs body(begin, end, part) for the ranges of a split of [0, n) over the
// pool (see parts_for and Split), or once over [0, n) on the calling thread
// when it makes a single part.
template <class F>
void split_run(Pool* pool, std::size_t n, std::size_t min_per_part, std::size_t align, F&& body) {
    const std::size_t parts = parts_for(pool, n, min_per_part);
    if (parts <= 1) {
        body(std::size_t{0}, n, std::size_t{0});
        return;
    }
    const Split split{n, parts, align};
    pool->run(parts, [&](std::size_t p) {
        const std::size_t b = split.at(p), e = split.at(p + 1);
        if (b < e) body(b, e, p);
    });
}

}  // namespace tovrel
