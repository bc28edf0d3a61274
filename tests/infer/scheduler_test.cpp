// The gathering scheduler against generate_call alone, with the bundled demo
// model: requests submitted together and one after another, a bound that
// makes requests wait, token limits, cancellation, and several threads
// submitting at once.
#include "scheduler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovrel {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Demo {
    std::optional<Engine> engine;
    CallVocabulary vocab;
    std::string tools;
};

// The demo model, loaded once; none when the repository has no model files.
const Demo& demo() {
    static const Demo loaded = [] {
        Demo d;
        const std::string dir = std::string(TOVREL_SOURCE_DIR) + "/models/demo/";
        const std::string weights = read_file(dir + "model.safetensors");
        if (weights.empty()) return d;
        auto container = parse_container(std::vector<std::uint8_t>(weights.begin(), weights.end()));
        if (!container) return d;
        auto engine = assemble_engine(std::move(container).value(), from_vocab_text(read_file(dir + "vocab.txt")));
        if (!engine) return d;
        d.engine.emplace(std::move(engine).value());
        d.vocab = call_vocabulary(*d.engine);
        d.tools = read_file(dir + "tools.json");
        return d;
    }();
    return loaded;
}

struct Request {
    const char* query;
    ToolChoice choice;
    const char* forced;  // nullptr: none
    bool strict;
};

// Calls and no calls, strict and free, forced tools, long and short answers.
const Request kRequests[] = {
    {"remind me to call Anna at 5pm", ToolChoice::Auto, nullptr, true},
    {"what is the weather in Paris", ToolChoice::Auto, nullptr, true},
    {"hello there!", ToolChoice::Auto, nullptr, true},
    {"convert 20 dollars to euros", ToolChoice::Required, nullptr, true},
    {"send a message to Bob saying I'm late for the meeting at the office", ToolChoice::Auto, nullptr, false},
    {"set an alarm for 6 am tomorrow", ToolChoice::Auto, "createReminder", true},
    {"play some jazz", ToolChoice::None, nullptr, true},
    {"turn the volume up to 7", ToolChoice::Auto, nullptr, false},
};

CallPlan plan_of(const Demo& d, const Request& r) {
    CallOptions options;
    options.choice = r.choice;
    if (r.forced) options.forced_tool = r.forced;
    options.strict = r.strict;
    auto planned = plan_call(*d.engine, r.query, d.tools, options, &d.vocab);
    return std::get<CallPlan>(std::move(planned));
}

// What generate_call gives alone: the outcome and the hook's pieces.
struct Alone {
    CallOutcome outcome;
    std::vector<std::string> pieces;
};

Alone alone(const Demo& d, const Request& r) {
    Alone a;
    const TokenHook hook = [&](std::uint32_t, std::string_view piece) { a.pieces.emplace_back(piece); };
    a.outcome = generate_call(*d.engine, d.vocab, plan_of(d, r), &hook);
    return a;
}

// Takes every token of a ticket until it ends.
std::vector<std::string> drain(Ticket& t) {
    std::vector<std::string> pieces;
    std::vector<TokenPiece> got;
    bool ended = false;
    while (!ended) {
        got.clear();
        ended = t.take(got);
        for (const TokenPiece& p : got) pieces.push_back(p.piece);
    }
    return pieces;
}

void expect_same(const CallOutcome& got, const CallOutcome& want, const char* query) {
    EXPECT_EQ(got.text, want.text) << query;
    EXPECT_EQ(got.error, want.error) << query;
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!demo().engine) GTEST_SKIP() << "no demo model";
        for (const Request& r : kRequests) want.push_back(alone(demo(), r));
    }
    std::vector<Alone> want;
};

TEST_F(SchedulerTest, RequestsJoiningAtAnyStepGetTheirAloneAnswers) {
    const Demo& d = demo();
    Pool two(2);
    // (max_live, pool, how many are submitted before the first one's first token)
    const struct {
        std::size_t max_live;
        Pool* pool;
        std::size_t first_wave;
    } cases[] = {{16, nullptr, std::size(kRequests)},
                 {3, &two, std::size(kRequests)},
                 {16, &two, 1},
                 {2, nullptr, 3},
                 {1, &two, 2}};
    for (const auto& c : cases) {
        Scheduler scheduler(*d.engine, d.vocab, c.pool, c.max_live);
        std::vector<std::shared_ptr<Ticket>> tickets;
        std::vector<std::vector<std::string>> pieces(std::size(kRequests));
        for (std::size_t i = 0; i < c.first_wave; ++i) {
            tickets.push_back(scheduler.submit(plan_of(d, kRequests[i]), std::nullopt, true));
        }
        // The rest join while the first is decoding (after its first token).
        std::vector<TokenPiece> got;
        const bool first_ended = tickets[0]->take(got);
        for (const TokenPiece& p : got) pieces[0].push_back(p.piece);
        for (std::size_t i = c.first_wave; i < std::size(kRequests); ++i) {
            tickets.push_back(scheduler.submit(plan_of(d, kRequests[i]), std::nullopt, true));
        }
        if (!first_ended) {
            for (std::string& p : drain(*tickets[0])) pieces[0].push_back(std::move(p));
        }
        for (std::size_t i = 1; i < tickets.size(); ++i) pieces[i] = drain(*tickets[i]);
        for (std::size_t i = 0; i < tickets.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "max_live " << c.max_live << ", first wave " << c.first_wave);
            expect_same(tickets[i]->outcome(), want[i].outcome, kRequests[i].query);
            EXPECT_EQ(pieces[i], want[i].pieces) << kRequests[i].query;
        }
    }
}

TEST_F(SchedulerTest, TokenLimitsCutOnlyTheirOwnRequest) {
    const Demo& d = demo();
    Scheduler scheduler(*d.engine, d.vocab, nullptr, 16);
    const Request& r = kRequests[0];
    ASSERT_GT(want[0].pieces.size(), 3u);
    const std::uint64_t limits[] = {3, want[0].pieces.size()};
    std::vector<std::shared_ptr<Ticket>> cut, free;
    for (const std::uint64_t limit : limits) {
        cut.push_back(scheduler.submit(plan_of(d, r), limit, true));
        free.push_back(scheduler.submit(plan_of(d, kRequests[1]), std::nullopt, false));
    }
    // Past the limit: no call, and only the tokens up to it were handed over.
    const std::vector<std::string> short_pieces = drain(*cut[0]);
    EXPECT_FALSE(cut[0]->outcome().text.has_value());
    EXPECT_EQ(short_pieces, std::vector<std::string>(want[0].pieces.begin(), want[0].pieces.begin() + 3));
    // A limit the call fits in changes nothing.
    EXPECT_EQ(drain(*cut[1]), want[0].pieces);
    expect_same(cut[1]->outcome(), want[0].outcome, r.query);
    for (const auto& t : free) {
        EXPECT_TRUE(drain(*t).empty());  // tokens not asked for are not handed over
        expect_same(t->outcome(), want[1].outcome, kRequests[1].query);
    }
}

TEST_F(SchedulerTest, ACancelledRequestLeavesAndTheOthersAreUndisturbed) {
    const Demo& d = demo();
    // One live request cancelled after its first token; one cancelled as soon as
    // it is queued, behind four others decoded one at a time. A cancel that comes
    // after its request ended leaves the answer as it was; on a busy machine that
    // can happen, so the round is tried again until both cancels land first.
    bool landed = false;
    for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
        Scheduler scheduler(*d.engine, d.vocab, nullptr, 1);
        std::vector<std::shared_ptr<Ticket>> tickets;
        tickets.push_back(scheduler.submit(plan_of(d, kRequests[0]), std::nullopt, true));
        std::vector<TokenPiece> got;
        tickets[0]->take(got);
        scheduler.cancel(tickets[0]);
        for (std::size_t i = 1; i < std::size(kRequests); ++i) {
            tickets.push_back(scheduler.submit(plan_of(d, kRequests[i]), std::nullopt, true));
            if (i == 5) scheduler.cancel(tickets[5]);
        }
        landed = true;
        for (const std::size_t i : {std::size_t{0}, std::size_t{5}}) {
            drain(*tickets[i]);
            const CallOutcome out = tickets[i]->outcome();
            if (out.text) {
                landed = false;
                expect_same(out, want[i].outcome, kRequests[i].query);
            }
        }
        for (std::size_t i = 0; i < tickets.size(); ++i) {
            if (i == 0 || i == 5) continue;
            EXPECT_EQ(drain(*tickets[i]), want[i].pieces) << kRequests[i].query;
            expect_same(tickets[i]->outcome(), want[i].outcome, kRequests[i].query);
        }
    }
    EXPECT_TRUE(landed) << "no cancel took a request out before it ended";
}

TEST_F(SchedulerTest, ThreadsSubmittingAtOnceEachGetTheirOwnAnswer) {
    const Demo& d = demo();
    Pool two(2);
    Scheduler scheduler(*d.engine, d.vocab, &two, 4);
    const std::size_t n = std::size(kRequests) * 2;
    std::vector<std::vector<std::string>> pieces(n);
    std::vector<CallOutcome> outcomes(n);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < n; ++k) {
        threads.emplace_back([&, k] {
            const std::shared_ptr<Ticket> t =
                scheduler.submit(plan_of(d, kRequests[k % std::size(kRequests)]), std::nullopt, true);
            pieces[k] = drain(*t);
            outcomes[k] = t->outcome();
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = k % std::size(kRequests);
        EXPECT_EQ(pieces[k], want[i].pieces) << kRequests[i].query;
        expect_same(outcomes[k], want[i].outcome, kRequests[i].query);
    }
}

TEST_F(SchedulerTest, StoppingEndsWhatIsLeftWithNoCall) {
    const Demo& d = demo();
    std::vector<std::shared_ptr<Ticket>> tickets;
    {
        Scheduler scheduler(*d.engine, d.vocab, nullptr, 1);
        for (int i = 0; i < 6; ++i) tickets.push_back(scheduler.submit(plan_of(d, kRequests[0]), std::nullopt, false));
    }
    for (const auto& t : tickets) {
        drain(*t);  // every ticket has ended: this returns
        const CallOutcome o = t->outcome();
        EXPECT_TRUE(!o.text || o.text == want[0].outcome.text);
    }
}

}  // namespace
}  // namespace tovrel
