// The gathering scheduler: one thread per loaded model that decodes every
// live request together, a step at a time, so that requests made at the same
// time by different callers share each read of the weights.
//
// A caller submits a planned request and gets a Ticket. The request is
// encoded on the caller's thread (split over the pool when no step holds it),
// so that a newcomer's encoder pass never stalls the steps of the requests
// already decoding; it then joins the live set at the next step, up to
// max_live requests at once; beyond that requests wait in the order their
// encoding finished (first come, first joined). Each step runs decode_steps
// over the rows of every live request; each request keeps its own policy,
// caches, token limit and end (DecodingCall), and leaves the set the step it
// ends. Its outcome is the one generate_call gives for the same plan alone,
// bit for bit.
//
// The scheduler thread never runs a caller's code: tokens and the outcome are
// handed over through the ticket, and the caller's thread takes them (and
// runs its own callbacks). A cancelled ticket leaves the live set (or the
// queue) before the next step; the others are not disturbed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "generation.hpp"

namespace tovrel {

// A token as an on_token hook of generate_call is given it.
struct TokenPiece {
    std::uint32_t id = 0;
    std::string piece;
};

class Scheduler;

// The caller's side of a submitted request.
class Ticket {
public:
    // Waits until tokens are ready, the request has ended, or `timeout` has
    // passed; moves the tokens written since the last take into `out` (only
    // for a request submitted with its tokens wanted) and returns whether the
    // request has ended (then every token has been taken).
    bool take(std::vector<TokenPiece>& out, std::chrono::milliseconds timeout);
    // Waits without a time limit.
    bool take(std::vector<TokenPiece>& out);
    // The outcome of an ended request; rethrows what failed it (InternalFault,
    // std::bad_alloc).
    CallOutcome outcome() const;

private:
    friend class Scheduler;
    CallPlan plan_;
    std::optional<std::uint64_t> max_tokens_;
    bool want_tokens_ = false;

    // Made by submit before the ticket is queued; the scheduler thread's after.
    std::unique_ptr<DecodingCall> call_;
    std::uint64_t taken_ = 0;

    mutable std::mutex m_;
    std::condition_variable ready_;
    std::vector<TokenPiece> tokens_;  // not yet taken
    bool ended_ = false;
    bool cancelled_ = false;  // guarded by the scheduler's mutex
    CallOutcome outcome_;
    std::exception_ptr error_;
};

class Scheduler {
public:
    // Serves `engine` (and its call vocabulary), splitting each step over
    // `pool` when given; all three must outlive the scheduler. Starts its
    // thread.
    Scheduler(const Engine& engine, const CallVocabulary& vocab, Pool* pool, std::size_t max_live);
    // Stops the thread after the step under way; requests still live or
    // waiting end with no call (no caller may still be waiting on them).
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The most requests decoded together (at least 1); a smaller bound lets
    // requests leave until it holds, a larger one lets waiting ones join.
    void set_max_live(std::size_t n);
    std::size_t max_live() const;

    // Encodes a request on the calling thread and queues it; a request whose
    // outcome is known without the model, or whose encoding failed, comes
    // back ended and is never queued. `max_tokens`: a request that chooses
    // more tokens ends with no call (its tokens past the limit are not handed
    // over), as a hook that stops generate_call there. `want_tokens`: hand
    // each token over.
    std::shared_ptr<Ticket> submit(CallPlan plan, std::optional<std::uint64_t> max_tokens, bool want_tokens);

    // Takes a request out: it leaves the queue or the live set before the
    // next step and its ticket ends with no call. Ended requests stay as they are.
    void cancel(const std::shared_ptr<Ticket>& ticket);

private:
    void loop();
    void step(std::vector<std::shared_ptr<Ticket>>& live);
    static void end(Ticket& t, CallOutcome outcome, std::exception_ptr error = nullptr);
    static void hand_over(Ticket& t, TokenPiece token);

    const Engine& engine_;
    const CallVocabulary& vocab_;
    Pool* pool_;
    BatchWorkspace workspace_;
    std::vector<StepRow> rows_;

    mutable std::mutex m_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Ticket>> queue_;
    std::size_t max_live_;
    bool cancels_ = false;  // a live request was cancelled since the last step
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tovrel
