/*
 * Decodes many requests together on one background thread. A submitted ticket is encoded by its
 * caller, waits in the queue, moves to the thread's own live list and gets its tokens and ending
 * through the ticket, where the caller collects them. The scheduler's mutex guards the queue, the
 * limit and the flags; each ticket's mutex guards its tokens and its ending. Where both are held,
 * the scheduler's is taken first, and that order must stay. The live list, the rows and the
 * workspace belong to the thread alone and need no lock.
 */
#include "scheduler.hpp"

#include <algorithm>
#include <utility>

namespace tovrel {

// Tokens are drained and ended_ is read under one lock, and hand_over adds nothing after the end,
// so a true result is final. A timeout adds nothing and returns false.
bool Ticket::take(std::vector<TokenPiece>& out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    ready_.wait_for(lock, timeout, [&] { return ended_ || !tokens_.empty(); });
    for (TokenPiece& t : tokens_) out.push_back(std::move(t));
    tokens_.clear();
    return ended_;
}

bool Ticket::take(std::vector<TokenPiece>& out) {
    std::unique_lock<std::mutex> lock(m_);
    ready_.wait(lock, [&] { return ended_ || !tokens_.empty(); });
    for (TokenPiece& t : tokens_) out.push_back(std::move(t));
    tokens_.clear();
    return ended_;
}

CallOutcome Ticket::outcome() const {
    std::lock_guard<std::mutex> lock(m_);
    check(ended_, "the outcome of a request that has not ended");
    if (error_) std::rethrow_exception(error_);
    return outcome_;
}

// The limit is raised to at least 1: with 0, a queued ticket could never join, yet would keep the
// loop's wait condition true and make it spin.
Scheduler::Scheduler(const Engine& engine, const CallVocabulary& vocab, Pool* pool, std::size_t max_live)
    : engine_(engine), vocab_(vocab), pool_(pool), max_live_(std::max<std::size_t>(max_live, 1)) {
    thread_ = std::thread([this] { loop(); });
}

Scheduler::~Scheduler() {
    {
        std::lock_guard<std::mutex> lock(m_);
        // Set under the mutex so that the thread cannot miss it between testing its wait condition
        // and going to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Scheduler::set_max_live(std::size_t n) {
    {
        std::lock_guard<std::mutex> lock(m_);
        max_live_ = std::max<std::size_t>(n, 1);
    }
    wake_.notify_all();
}

std::size_t Scheduler::max_live() const {
    std::lock_guard<std::mutex> lock(m_);
    return max_live_;
}

std::shared_ptr<Ticket> Scheduler::submit(CallPlan plan, std::optional<std::uint64_t> max_tokens, bool want_tokens) {
    auto ticket = std::make_shared<Ticket>();
    ticket->plan_ = std::move(plan);
    ticket->max_tokens_ = max_tokens;
    ticket->want_tokens_ = want_tokens;
    try {
        // Started from the plan stored in the ticket, which lives at least as long as the call. A
        // failure here is kept in the ticket and rethrown by outcome().
        ticket->call_ = DecodingCall::start(engine_, vocab_, ticket->plan_, pool_);
    } catch (...) {
        end(*ticket, {}, std::current_exception());
        return ticket;
    }
    if (!ticket->call_) {
        end(*ticket, {});  // no call, without the model
        return ticket;
    }
    if (ticket->call_->ended()) {
        end(*ticket, ticket->call_->outcome());
        ticket->call_.reset();
        return ticket;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        queue_.push_back(ticket);
    }
    wake_.notify_all();
    return ticket;
}

void Scheduler::cancel(const std::shared_ptr<Ticket>& ticket) {
    {
        std::lock_guard<std::mutex> lock(m_);
        ticket->cancelled_ = true;
        const auto at = std::find(queue_.begin(), queue_.end(), ticket);
        if (at != queue_.end()) {
            queue_.erase(at);
        } else {
            // The ticket may be in the thread's live list, which only the thread may change, so
            // the flag asks the loop to remove it before its next step.
            cancels_ = true;
        }
    }
    end(*ticket, {});
    wake_.notify_all();
}

void Scheduler::end(Ticket& t, CallOutcome outcome, std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> lock(t.m_);
        // The first ending wins: a cancel can race with a step that finishes the same request, and
        // the later one changes nothing.
        if (t.ended_) return;
        t.ended_ = true;
        t.outcome_ = std::move(outcome);
        t.error_ = std::move(error);
    }
    t.ready_.notify_all();
}

void Scheduler::hand_over(Ticket& t, TokenPiece token) {
    {
        std::lock_guard<std::mutex> lock(t.m_);
        if (t.ended_) return;
        t.tokens_.push_back(std::move(token));
    }
    t.ready_.notify_all();
}

void Scheduler::loop() {
    std::vector<std::shared_ptr<Ticket>> live;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(m_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty() || !live.empty(); });
            if (stop_) break;
            // Cancelled tickets go before new ones join, so their places are free at once: with a
            // limit of 4, four live and one of them cancelled, one waiting ticket joins in this
            // pass.
            if (cancels_) {
                std::erase_if(live, [](const std::shared_ptr<Ticket>& t) { return t->cancelled_; });
                cancels_ = false;
            }
            // First come, first joined.
            while (live.size() < max_live_ && !queue_.empty()) {
                std::shared_ptr<Ticket> t = std::move(queue_.front());
                queue_.pop_front();
                try {
                    // Copied, not moved, so that t can still be ended if the push throws; it has
                    // already left the queue.
                    live.push_back(t);
                } catch (...) {
                    end(*t, {}, std::current_exception());  // no memory to join: it fails alone
                }
            }
        }
        try {
            if (!live.empty()) step(live);
        } catch (...) {
            // Only the loop's own bookkeeping can get here (memory): every
            // request it holds fails with it, and the loop goes on.
            const std::exception_ptr error = std::current_exception();
            for (const auto& t : live) end(*t, {}, error);
            live.clear();
        }
    }
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& t : live) end(*t, {});
    for (const auto& t : queue_) end(*t, {});
    queue_.clear();
}

void Scheduler::step(std::vector<std::shared_ptr<Ticket>>& live) {
    rows_.clear();
    for (const auto& t : live) rows_.push_back(t->call_->row());
    try {
        decode_steps(engine_.model, rows_, workspace_, pool_);
    } catch (...) {
        // The decode is shared, so its failure ends every live request; those still queued are
        // untouched.
        const std::exception_ptr error = std::current_exception();
        for (const auto& t : live) end(*t, {}, error);
        live.clear();
        return;
    }
    std::size_t kept = 0;
    for (std::size_t r = 0; r < live.size(); ++r) {
        Ticket& t = *live[r];
        bool ended = false;
        try {
            std::string piece;
            const std::optional<std::uint32_t> id = t.call_->advance(t.want_tokens_ ? &piece : nullptr);
            // The count is compared before it grows: with a limit of 2, the first two tokens see 0
            // and 1 and pass, and the third sees 2 and ends the request.
            if (id && t.max_tokens_ && t.taken_++ >= *t.max_tokens_) {
                end(t, {});  // past the caller's limit: cut short, no call
                ended = true;
            } else if (id && t.want_tokens_) {
                hand_over(t, TokenPiece{*id, std::move(piece)});
            }
            // Tested after the hand-over, because a token offered to an ended ticket is dropped
            // and the last one would be lost.
            if (!ended && t.call_->ended()) {
                end(t, t.call_->outcome());
                ended = true;
            }
        } catch (...) {
            end(t, {}, std::current_exception());
            ended = true;
        }
        if (ended) {
            // Frees the decoding state now, since the caller may hold the ticket much longer.
            t.call_.reset();
        } else {
            // Closes the gaps while keeping the order: if the second of three ends, the third
            // moves to index 1.
            live[kept++] = std::move(live[r]);
        }
    }
    live.resize(kept);
}

}  // namespace tovrel
