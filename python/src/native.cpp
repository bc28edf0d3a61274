// The private extension module `tovrel._native`: the class Engine, built from
// the same libraries as tovrel_native, with tool choices and the
// schema-following call grammar. Thin: arguments are checked and converted
// here, everything else is infer/'s.
//
// Conventions (the same as tovrel_native's): loading errors -> OSError with
// one line; wrong argument types -> TypeError "argument '<p>': ..."; bad
// argument values -> ValueError; tovrel::InternalFault -> InternalFault (the
// class of tovrel_native when it can be imported) after a diagnostic line on
// stderr; memory exhaustion -> MemoryError. Long calls poll for signals: a
// pending KeyboardInterrupt (or any exception a signal handler raised) stops
// the call and propagates, and the engine stays usable. Unlike tovrel_native,
// the interpreter lock is released while the model runs (see Unlocked), an
// engine loaded with threads > 1 owns a pool of worker threads, and call()
// hands its request to the engine's scheduler (infer/src/scheduler.hpp),
// which decodes the calls of every thread together.
#include "binding.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "call_schema.hpp"
#include "generation.hpp"
#include "json_value.hpp"
#include "retrieval.hpp"
#include "rewrite.hpp"
#include "scheduler.hpp"
#include "schema_check.hpp"
#include "tokenizer.hpp"
#include "tool_schema.hpp"

namespace {

using tovrel::Engine;

// ---------------------------------------------------------------------------
// Arguments

bool to_bool(PyObject* obj, const char* param, bool* out) {
    // Only True and False pass. Truthy values such as 1 or "yes" are refused, and *out then keeps
    // its value. The comparison with Py_True below is enough because Python has just one True
    // object.
    if (!PyBool_Check(obj)) {
        raise_conversion_error(param, obj, "bool");
        return false;
    }
    *out = obj == Py_True;
    return true;
}

// tool_choice, forced_tool and strict (nullptr: the default) as options.
bool to_call_options(PyObject* choice, PyObject* forced, PyObject* strict, tovrel::CallOptions* out) {
    // A null pointer is an omitted argument and leaves the default of CallOptions in place. None
    // is not treated as omitted here, unlike for forced_tool; it goes through the text conversion.
    if (choice != nullptr) {
        std::string_view text;
        if (!to_text(choice, "tool_choice", &text)) return false;
        // The match is exact, so "Auto" or " auto" ends in the ValueError below.
        if (text == "auto") {
            out->choice = tovrel::ToolChoice::Auto;
        } else if (text == "required") {
            out->choice = tovrel::ToolChoice::Required;
        } else if (text == "none") {
            out->choice = tovrel::ToolChoice::None;
        } else {
            // %R prints the repr of the argument, so the message shows it quoted as the caller
            // would write it.
            PyErr_Format(PyExc_ValueError, "tool_choice must be 'auto', 'required' or 'none', not %R", choice);
            return false;
        }
    }
    if (forced != nullptr && forced != Py_None) {
        std::string name;
        if (!to_owned_text(forced, "forced_tool", &name)) return false;
        // Relies on tool_choice having been stored already. If forced_tool were read first, this
        // would test the default and miss the contradiction.
        if (out->choice == tovrel::ToolChoice::None) {
            PyErr_SetString(PyExc_ValueError, "forced_tool cannot be combined with tool_choice='none'");
            return false;
        }
        out->forced_tool = std::move(name);
    }
    // Omitted strict keeps the default of CallOptions; _walk_call_grammar, which has no such
    // parameter, passes a null pointer for this reason.
    if (strict != nullptr && !to_bool(strict, "strict", &out->strict)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// The interpreter lock

// Whether this is the interpreter's main thread, where signal handlers run.
// Needs the lock.
bool on_main_thread() {
    // Cached after the first success, with 0 standing for not yet known. The interpreter lock is
    // what keeps two threads from writing it at once.
    static unsigned long main_ident = 0;
    if (main_ident == 0) {
        // Each step runs only if the one before it gave an object, so a failed import or call
        // falls through to id 0 with its error still set, to be cleared below.
        Ref threading(PyImport_ImportModule("threading"));
        Ref main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
        Ref ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
        const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
        if (PyErr_Occurred()) PyErr_Clear();
        // 0 is a failed lookup and the largest unsigned long is the error value of
        // PyLong_AsUnsignedLong. main_ident then stays 0, so the next call tries again. Answering
        // true costs little: PyErr_CheckSignals runs no handlers outside the main thread.
        if (id == 0 || id == static_cast<unsigned long>(-1)) return true;  // unknown: check, as before
        main_ident = id;
    }
    return PyThread_get_thread_ident() == main_ident;
}

// The interpreter lock released for the lifetime of the object: other Python
// threads run meanwhile, and so do other calls on the same engine (a loaded
// engine never changes and every request's state is its own). locked() takes
// the lock back for a callback into Python; interrupt() is the signal check
// of a call that runs unlocked: on the main thread it takes the lock to run
// pending handlers, elsewhere there are none to run.
class Unlocked {
public:
    // Must be constructed with the lock held. Afterwards no Python object may be touched except
    // inside locked().
    Unlocked() : main_(on_main_thread()), state_(PyEval_SaveThread()) {}
    // Waits until the lock is free again. It also runs when an exception unwinds the block, so the
    // code that handles the exception has the lock.
    ~Unlocked() { PyEval_RestoreThread(state_); }
    // A copy would restore the same thread state a second time, and its check_ would still point
    // at the first object.
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Runs f with the lock held and returns what it returns. Call it from the thread that made the
    // object and do not nest it: an inner call would try to take a lock this thread already holds.
    template <class F>
    decltype(auto) locked(F&& f) {
        PyEval_RestoreThread(state_);
        // Releases the lock again on every way out, including a throw from f. state_ has to be
        // refreshed, because the next locked() or the destructor restores from it.
        struct Release {
            PyThreadState** state;
            ~Release() { *state = PyEval_SaveThread(); }
        } release{&state_};
        return f();
    }

    // Points into this object, so the check must not be used after the Unlocked has gone.
    const tovrel::InterruptCheck* interrupt() const { return &check_; }

private:
    // A static function with a void pointer, the form InterruptCheck is given here; check_ passes
    // this object as self.
    static bool pending(void* self) {
        auto* u = static_cast<Unlocked*>(self);
        // The test of main_ comes first, so other threads skip the check without waiting for the
        // lock. A nonzero result means that a handler raised; its exception stays set on this
        // thread while the lock is released.
        return u->main_ && u->locked([] { return PyErr_CheckSignals() != 0; });
    }

    // Declared before state_ because members are initialised in declaration order: on_main_thread
    // uses the Python API and has to run before PyEval_SaveThread gives up the lock.
    bool main_;
    PyThreadState* state_;
    tovrel::InterruptCheck check_{pending, this};
};

// ---------------------------------------------------------------------------
// The engine object

// Requests decoded together by call_batch, and by the scheduler, unless told otherwise.
constexpr std::uint64_t k_default_max_batch = 16;

// All that one Python Engine object owns. It sits on the heap and is not moved once built, so the
// scheduler can be given its engine, vocabulary and pool. The methods are const because Receiver
// hands out a const Loaded, and the scheduler state is therefore mutable.
struct Loaded {
    // Takes over the engine only; wrap_engine fills vocab and pool afterwards, since the
    // vocabulary is computed from the engine in its final place.
    explicit Loaded(Engine&& e) : engine(std::move(e)) {}

    // Declared first and so destroyed last, after the scheduler, the pool and the vocabulary.
    Engine engine;
    tovrel::CallVocabulary vocab;        // what the engine's ids write into a call
    // Null for a single thread. threads() then returns a null pointer, which is what
    // generate_calls receives.
    std::unique_ptr<tovrel::Pool> pool;  // threads > 1 only: the model's work split over them
    tovrel::Pool* threads() const { return pool.get(); }

    // The scheduler that decodes the calls of every thread together, started
    // by the first call (declared last: it stops before the pool and the
    // engine go).
    tovrel::Scheduler& gather() const {
        // Several threads may make their first call at once; the lock makes sure that one
        // scheduler is built and the others find it.
        std::lock_guard<std::mutex> lock(gather_lock);
        if (!scheduler) {
            // Built with the bound as it is now, so a set_max_batch(4) made before the first call
            // gives a scheduler that starts with 4 and not 16.
            scheduler = std::make_unique<tovrel::Scheduler>(engine, vocab, pool.get(), max_batch);
        }
        // The reference is used after the lock is dropped. That holds because the scheduler is not
        // replaced once made and lives as long as this object.
        return *scheduler;
    }
    void set_max_batch(std::size_t n) const {
        // The stored value and the running scheduler change under the same lock as gather(). A
        // scheduler is thus either built with the new bound or told of it here.
        std::lock_guard<std::mutex> lock(gather_lock);
        max_batch = n;
        if (scheduler) scheduler->set_max_live(n);
    }
    std::size_t max_batch_now() const {
        // Locked because set_max_batch may write the value from another thread.
        std::lock_guard<std::mutex> lock(gather_lock);
        return max_batch;
    }

private:
    // Guards max_batch and the scheduler pointer, not the work the scheduler does.
    mutable std::mutex gather_lock;
    mutable std::size_t max_batch = k_default_max_batch;
    mutable std::unique_ptr<tovrel::Scheduler> scheduler;
};

// Holds just a pointer, so the members of Loaded get normal construction and destruction. The
// pointer is null from tp_alloc, which zeroes the memory, until wrap_engine sets it.
struct EngineObject {
    PyObject_HEAD Loaded* loaded;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Left almost empty here; prepare_type fills in the slots before the type is first used.
PyTypeObject g_engine_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Deleting Loaded ends the scheduler first, then frees the pool and the engine. A method in
// progress cannot be cut off by this, since its Receiver holds a reference to the object. A null
// pointer is allowed by delete.
void engine_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<EngineObject*>(obj);
    delete self->loaded;
    self->loaded = nullptr;
    Py_TYPE(obj)->tp_free(obj);
}

// Everything that can throw or fail comes first, while a unique_ptr owns the parts. Only then is
// ownership passed to the Python object, so every earlier exit frees them.
PyObject* wrap_engine(Engine&& engine, std::uint64_t threads) {
    auto loaded = std::make_unique<Loaded>(std::move(engine));
    // Reads the engine from its new place; the parameter has been moved from by now.
    loaded->vocab = tovrel::call_vocabulary(loaded->engine);
    // threads=1 makes no pool at all, and threads=4 makes Pool(4).
    if (threads > 1) loaded->pool = std::make_unique<tovrel::Pool>(static_cast<std::size_t>(threads));
    PyObject* obj = g_engine_type.tp_alloc(&g_engine_type, 0);
    if (!obj) return nullptr;
    // release() cannot throw, so there is no moment when neither side owns the Loaded.
    // engine_dealloc deletes it later.
    reinterpret_cast<EngineObject*>(obj)->loaded = loaded.release();
    return obj;
}

// The receiver of a method, kept alive for the call (see Holder).
class Receiver {
public:
    // Must succeed before loaded() or engine() is used. The type check inside is what makes the
    // cast in loaded() valid.
    bool acquire(PyObject* obj) { return holder_.acquire(obj, &g_engine_type, "Engine"); }
    // The reference is good for as long as this Receiver holds the object, also while the
    // interpreter lock is released.
    const Loaded& loaded() const { return *reinterpret_cast<EngineObject*>(holder_.get())->loaded; }
    const Engine& engine() const { return loaded().engine; }

private:
    Holder holder_;
};

// ---------------------------------------------------------------------------
// Loading (the same files, messages and order as TovrelEngine.load)

// threads: None or 1 (no pool) up to k_max_threads.
constexpr std::uint64_t k_max_threads = 256;

// Writes 1 to *out before anything else, so that an omitted argument and None both mean one
// thread. On false an exception is set and *out is not to be used.
bool to_threads(PyObject* obj, std::uint64_t* out) {
    *out = 1;
    if (obj == nullptr || obj == Py_None) return true;
    if (!to_u64(obj, "threads", out)) return false;
    // Both ends are allowed: 1 and 256 pass, 0 and 257 give a ValueError.
    if (*out < 1 || *out > k_max_threads) {
        // The casts make the arguments match %llu, whatever type std::uint64_t is on the platform.
        PyErr_Format(PyExc_ValueError, "threads must be between 1 and %llu, not %llu",
                     static_cast<unsigned long long>(k_max_threads), static_cast<unsigned long long>(*out));
        return false;
    }
    return true;
}

const char* const k_load_params[] = {"weights_path", "vocab_path", "threads"};
// Three parameters, of which the first two are required. An omitted threads arrives as a null
// pointer in a[2].
const Signature k_load_sig{"Engine.load", k_load_params, 3, 2, false};

PyObject* engine_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!match_arguments(k_load_sig, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t threads = 1;
        // Checked before the loader runs, so a bad thread count costs no file access.
        if (!to_threads(a[2], &threads)) return nullptr;
        // The loader passes on just the finished Engine, so the lambda carries the thread count to
        // wrap_engine.
        return load_from_paths(a[0], a[1], [threads](Engine&& e) { return wrap_engine(std::move(e), threads); });
    });
}

const char* const k_from_bytes_params[] = {"weights", "vocab", "threads"};
// These names differ from those of TovrelEngine.from_bytes (weights and vocab, not weights_bytes
// and vocab_text). The loader call below repeats them for its error messages.
const Signature k_from_bytes_sig{"Engine.from_bytes", k_from_bytes_params, 3, 2, false};

PyObject* engine_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!match_arguments(k_from_bytes_sig, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t threads = 1;
        // As in engine_load, the thread count is settled before any weights are read.
        if (!to_threads(a[2], &threads)) return nullptr;
        return load_from_bytes(a[0], "weights", a[1], "vocab",
                               [threads](Engine&& e) { return wrap_engine(std::move(e), threads); });
    });
}

// ---------------------------------------------------------------------------
// Calls

PyObject* call_result(const std::optional<std::string>& text) {
    // No text means that the model made no call, which Python sees as None and not as an empty
    // string.
    if (!text) Py_RETURN_NONE;
    return new_str(*text);
}

// The call of an outcome, or nullptr with ValueError set when the vocabulary
// could not write a call that had to be written.
PyObject* outcome_result(const tovrel::CallOutcome& outcome) {
    // The error is looked at before the text, so an outcome that carries one is reported as a
    // failure whatever its text holds.
    if (outcome.error) {
        PyErr_SetString(PyExc_ValueError, outcome.error->c_str());
        return nullptr;
    }
    return call_result(outcome.text);
}

// The plan of one request, or nullptr-equivalent with ValueError set.
std::optional<tovrel::CallPlan> plan(const Loaded& loaded, std::string_view query, std::string_view tools_json,
                                     const tovrel::CallOptions& options) {
    // plan_call answers with either a plan or a RequestError. This helper sets the Python
    // exception itself, so it may be used only with the interpreter lock held.
    auto planned = tovrel::plan_call(loaded.engine, query, tools_json, options, &loaded.vocab);
    if (auto* error = std::get_if<tovrel::RequestError>(&planned)) {
        PyErr_SetString(PyExc_ValueError, error->message.c_str());
        return std::nullopt;
    }
    // std::get gives a reference into the local variant, so an explicit move is needed to avoid
    // copying the plan into the optional.
    return std::move(std::get<tovrel::CallPlan>(planned));
}

// encoder_tools: None or the text the encoder reads instead of tools_json.
bool to_encoder_tools(PyObject* obj, tovrel::CallOptions* options) {
    // Omitted and None both leave options.encoder_tools as it was.
    if (obj == nullptr || obj == Py_None) return true;
    std::string text;
    if (!to_owned_text(obj, "encoder_tools", &text)) return false;
    options->encoder_tools = std::move(text);
    return true;
}

// The class of the error a cancelled call raises (set by the module's start-up).
PyObject* g_cancelled = nullptr;

// Whether `cancel.is_set()` is true; -1 with the error it raised set. Needs the lock.
int is_set(PyObject* cancel) {
    // PyObject_IsTrue applies Python's truth test, so is_set need not return a real bool. It can
    // fail as well, and its -1 is passed on like that of the failed call.
    Ref result(PyObject_CallMethod(cancel, "is_set", nullptr));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// How often a waiting call looks for Ctrl-C (main thread) and for its cancel flag.
constexpr std::chrono::milliseconds k_signal_poll{10};
// Used only off the main thread; there the shorter interval above covers both checks. A call from
// another thread without a cancel flag waits without a time limit.
constexpr std::chrono::milliseconds k_cancel_poll{20};

// The order gives the indexes used in engine_call, for example a[5] for on_token and a[8] for
// cancel. A new name in the middle shifts all that follow.
const char* const k_call_params[] = {"query",    "tools_json", "tool_choice",   "forced_tool", "strict",
                                     "on_token", "max_steps",  "encoder_tools", "cancel"};
// Nine parameters, of which query and tools_json are required. The omitted ones arrive as null
// pointers.
const Signature k_call_sig{"Engine.call", k_call_params, 9, 2, true};

// Works in three stages: with the lock held it converts all arguments, without it the request is
// planned, submitted and waited for, and with the lock back the outcome becomes a Python value.
// Python errors found in the middle stage are either stored until the end or set inside locked().
PyObject* engine_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[9];
        if (!match_arguments(k_call_sig, args, nargs, kwnames, a)) return nullptr;
        Receiver receiver;
        if (!receiver.acquire(self)) return nullptr;
        // The views are read by plan_call after the lock is released. The caller's references keep
        // the argument objects alive until this function returns.
        std::string_view query, tools_json;
        if (!to_text(a[0], "query", &query)) return nullptr;
        if (!to_text(a[1], "tools_json", &tools_json)) return nullptr;
        tovrel::CallOptions options;
        // encoder_tools (a[7]) is converted together with the other options, so an error in it is
        // reported before one in on_token or max_steps.
        if (!to_call_options(a[2], a[3], a[4], &options) || !to_encoder_tools(a[7], &options)) return nullptr;
        Ref callback;
        if (a[5] != nullptr && a[5] != Py_None) {
            // Tested up front so that a wrong object fails before decoding starts, and not at the
            // first token, where the callback's errors are dropped.
            if (!PyCallable_Check(a[5])) {
                PyErr_Format(PyExc_TypeError, "argument 'on_token': '%s' object is not callable", type_name(a[5]));
                return nullptr;
            }
            // Ref takes over a reference, and the argument is a borrowed one, so it is increased
            // first. The cancel flag below gets the same treatment.
            Py_INCREF(a[5]);
            callback = Ref(a[5]);
        }
        // Empty means that no limit was given. That differs from max_steps=0, which is passed on
        // as a limit of 0.
        std::optional<std::uint64_t> max_steps;
        if (a[6] != nullptr && a[6] != Py_None) {
            std::uint64_t n = 0;
            if (!to_u64(a[6], "max_steps", &n)) return nullptr;
            max_steps = n;
        }
        Ref cancel;
        if (a[8] != nullptr && a[8] != Py_None) {
            // Checks just that the attribute exists. Whether it can be called shows at the first
            // poll, in is_set.
            if (!PyObject_HasAttrString(a[8], "is_set")) {
                PyErr_Format(PyExc_TypeError, "argument 'cancel': '%s' object has no is_set()", type_name(a[8]));
                return nullptr;
            }
            Py_INCREF(a[8]);
            cancel = Ref(a[8]);
        }
        // The request is planned (tokens, grammar) and encoded on this thread
        // without the lock, then joins the model's scheduler, which decodes it
        // together with every other thread's; this thread waits for its tokens
        // and runs the callback itself. A token past max_steps ends the call
        // unfinished, before the callback sees it. What the callback raises is
        // dropped, except an interruption. A call this thread leaves early
        // (Ctrl-C, a cancel) is taken out of the scheduler; the others go on.
        const bool main = on_main_thread();
        const auto& loaded = receiver.loaded();
        // The first call on an engine starts its scheduler here. The reference stays valid because
        // receiver keeps the engine object alive.
        tovrel::Scheduler& scheduler = loaded.gather();
        // Null until a plan has been submitted, and null for good when the request is refused. It
        // is declared before leave, which refers to it and must be destroyed first.
        std::shared_ptr<tovrel::Ticket> ticket;
        std::optional<std::string> refused;  // why the engine refused the request
        // Takes the request out of the scheduler when an exception leaves the block below. It is
        // declared before Unlocked and so destroyed after it, which means that the cancel happens
        // with the interpreter lock held again.
        struct Leave {
            tovrel::Scheduler& scheduler;
            const std::shared_ptr<tovrel::Ticket>& ticket;
            bool done = false;
            ~Leave() {
                // Both tests matter: done is set after a normal end, and a failure before submit
                // leaves no ticket to cancel.
                if (!done && ticket) scheduler.cancel(ticket);
            }
        } leave{scheduler, ticket};
        {
            // From here to the end of the block Python objects are touched only inside locked().
            Unlocked unlocked;
            // The plan helper is not used here because it sets a Python exception, which needs the
            // lock. A refusal is kept as text and raised after the block.
            auto planned = tovrel::plan_call(loaded.engine, query, tools_json, options, &loaded.vocab);
            if (auto* error = std::get_if<tovrel::RequestError>(&planned)) {
                refused = std::move(error->message);
            } else {
                // The last argument says whether there is a callback. The loop below calls the
                // callback for every token it takes without a null test, so it relies on getting
                // no tokens when this is false.
                ticket = scheduler.submit(std::move(std::get<tovrel::CallPlan>(planned)), max_steps, bool(callback));
            }
            std::vector<tovrel::TokenPiece> tokens;
            // A refused request has no ticket, so the loop is skipped and the refusal is raised
            // below.
            bool ended = !ticket;
            while (!ended) {
                // The vector is reused from round to round; without the clear, tokens already
                // handed to the callback would be handed over again.
                tokens.clear();
                // The main thread wakes every 10 ms for signals and a cancel flag, another thread
                // with a flag every 20 ms. A third kind of caller has nothing to poll for and
                // simply waits.
                if (main) {
                    ended = ticket->take(tokens, k_signal_poll);
                } else if (cancel) {
                    ended = ticket->take(tokens, k_cancel_poll);
                } else {
                    ended = ticket->take(tokens);
                }
                // The flag is looked at after every callback (which may set it) and every wait.
                const auto cancelled = [&] {
                    if (!cancel) return;
                    // Needs the interpreter lock, so the lambda is run only through locked(). A
                    // result of -1 leaves the error raised by is_set() in place, and that error is
                    // what the caller sees.
                    const int set = is_set(cancel.get());
                    if (set == 0) return;
                    if (set > 0) PyErr_SetString(g_cancelled, "the call was cancelled");
                    // The Python exception is already set. The throw passes through locked(),
                    // which gives up the lock, then Unlocked, which takes it back, then Leave,
                    // which cancels the ticket.
                    throw tovrel::Interrupted{};
                };
                for (const tovrel::TokenPiece& t : tokens) {
                    // The lock is taken for one token at a time, so other Python threads get a
                    // chance to run between two callbacks.
                    unlocked.locked([&] {
                        if (!call_token_callback(callback.get(), t.id, t.piece)) {
                            // Here the exception stays set and is carried out by the throw.
                            // PyErr_ExceptionMatches also accepts subclasses of KeyboardInterrupt.
                            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw tovrel::Interrupted{};
                            PyErr_Clear();
                        }
                        // Runs under the same hold of the lock as the callback, so a flag set by
                        // the callback stops the call before the next token.
                        cancelled();
                    });
                }
                // Comes after the last tokens were handed over and before the two polls, so a
                // signal or flag that arrives this late does not discard a finished call.
                if (ended) break;
                // Off the main thread the check answers false without taking the lock. On it,
                // pending signal handlers run here.
                tovrel::poll_interrupt(unlocked.interrupt());
                if (cancel) unlocked.locked(cancelled);
            }
        }
        // Reached only when nothing was thrown. The lock is held again, and the ticket needs no
        // cancel.
        leave.done = true;
        if (refused) {
            PyErr_SetString(PyExc_ValueError, refused->c_str());
            return nullptr;
        }
        // Not reached for a refused request, so the ticket is non-null here, and the loop has
        // ended because the ticket reported its end.
        const tovrel::CallOutcome outcome = ticket->outcome();
        return outcome_result(outcome);
    });
}

const char* const k_call_batch_params[] = {"requests",      "tool_choice", "forced_tool", "strict",
                                           "encoder_tools", "max_batch",   "details"};
// Seven parameters, of which only requests is required.
const Signature k_call_batch_sig{"Engine.call_batch", k_call_batch_params, 7, 1, true};

// Does not use the scheduler: the plans go straight to generate_calls on this thread, and
// max_batch here is separate from the bound set by set_max_batch. The options are shared by all
// requests except for encoder_tools, which may differ for each.
PyObject* engine_call_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[7];
        if (!match_arguments(k_call_batch_sig, args, nargs, kwnames, a)) return nullptr;
        Receiver receiver;
        if (!receiver.acquire(self)) return nullptr;
        std::vector<TextPair> requests;
        const auto convert = [](PyObject* item, TextPair* out) { return to_text_pair(item, "requests", out); };
        if (!to_list(a[0], "requests", &requests, convert)) return nullptr;
        tovrel::CallOptions options;
        if (!to_call_options(a[1], a[2], a[3], &options)) return nullptr;
        std::vector<std::string> views;
        if (a[4] != nullptr && a[4] != Py_None) {
            const auto text = [](PyObject* item, std::string* out) {
                return to_owned_text(item, "encoder_tools", out);
            };
            if (!to_list(a[4], "encoder_tools", &views, text)) return nullptr;
            // The two lists are matched by position. An empty encoder_tools list passes only with
            // an empty requests list; one request against no texts is an error.
            if (views.size() != requests.size()) {
                PyErr_SetString(PyExc_ValueError, "encoder_tools must hold one text per request");
                return nullptr;
            }
        }

        std::uint64_t max_batch = k_default_max_batch;
        if (a[5] != nullptr && a[5] != Py_None) {
            if (!to_u64(a[5], "max_batch", &max_batch)) return nullptr;
            // There is no upper check here. A larger number is cut down where it is used.
            if (max_batch < 1) {
                PyErr_SetString(PyExc_ValueError, "max_batch must be at least 1");
                return nullptr;
            }
        }
        bool details = false;
        // None is not taken as omitted for details, because to_bool accepts real bools only.
        if (a[6] != nullptr && !to_bool(a[6], "details", &details)) return nullptr;

        // Every request is checked before anything runs.
        std::vector<tovrel::CallPlan> plans;
        plans.reserve(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const TextPair& r = requests[i];
            // The lock is held while planning, so the plain signal check works, and a long list of
            // requests can be interrupted between two plans.
            tovrel::poll_interrupt(&k_signals);
            // The same options object serves every request, so the text of the one before is
            // overwritten. The length check above makes views[i] valid.
            if (!views.empty()) options.encoder_tools = views[i];
            std::optional<tovrel::CallPlan> p = plan(receiver.loaded(), r.query, r.tools_json, options);
            // plan has already set the ValueError. No request has been decoded at this point.
            if (!p) return nullptr;
            plans.push_back(std::move(*p));
        }
        std::vector<tovrel::BatchOutcome> results;
        {
            Unlocked unlocked;
            // The bound is cut to 1 << 16, so max_batch=100000 runs as 65536 and raises no error,
            // unlike in set_max_batch. The plans and the engine stay in place until the call
            // returns, since this frame and the receiver hold them.
            results = tovrel::generate_calls(receiver.engine(), receiver.loaded().vocab, plans,
                                             static_cast<std::size_t>(std::min<std::uint64_t>(max_batch, 1u << 16)),
                                             unlocked.interrupt(), receiver.loaded().threads());
        }
        // The first request (in order) the vocabulary could not finish fails the batch.
        for (const tovrel::BatchOutcome& r : results) {
            // One failed request fails the whole call: the results of the others are dropped and
            // the ValueError names this one's problem.
            if (r.outcome.error) return outcome_result(r.outcome);
        }
        // Without details the list holds a str or None for each request.
        if (!details) {
            return new_list(results, "the results",
                            [](const tovrel::BatchOutcome& r) { return call_result(r.outcome.text); });
        }
        // With details every entry is a tuple of the call (or None), the written text and the
        // generated count. PyTuple_Pack adds its own references, and the Refs drop theirs.
        return new_list(results, "the results", [](const tovrel::BatchOutcome& r) -> PyObject* {
            Ref text(call_result(r.outcome.text));
            Ref written(new_str(r.written));
            Ref count(PyLong_FromUnsignedLongLong(r.generated));
            return text && count ? PyTuple_Pack(3, text.get(), written.get(), count.get()) : nullptr;
        });
    });
}

// ---------------------------------------------------------------------------
// The scheduler's bound

const char* const k_set_max_batch_params[] = {"max_batch"};
// The parameter is required: there is no call form that goes back to the default.
const Signature k_set_max_batch_sig{"Engine.set_max_batch", k_set_max_batch_params, 1, 1, true};

// The bound belongs to the engine object, so it affects the calls of every thread that uses it.
PyObject* engine_set_max_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_set_max_batch_sig, args, nargs, kwnames, a)) return nullptr;
        Receiver receiver;
        if (!receiver.acquire(self)) return nullptr;
        std::uint64_t n = 0;
        if (!to_u64(a[0], "max_batch", &n)) return nullptr;
        // Both ends are allowed: 1 and 65536 pass, 0 and 65537 give a ValueError.
        if (n < 1 || n > (1u << 16)) {
            PyErr_Format(PyExc_ValueError, "max_batch must be between 1 and %u, not %llu", 1u << 16,
                         static_cast<unsigned long long>(n));
            return nullptr;
        }
        // Works before the first call, when the value is just stored, and after it, when the
        // running scheduler is told as well.
        receiver.loaded().set_max_batch(static_cast<std::size_t>(n));
        Py_RETURN_NONE;
    });
}

// Reads the stored setting and does not start a scheduler.
PyObject* engine_max_batch(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Receiver receiver;
        if (!receiver.acquire(self)) return nullptr;
        return PyLong_FromSize_t(receiver.loaded().max_batch_now());
    });
}

// ---------------------------------------------------------------------------
// Other methods

const char* const k_retrieve_params[] = {"query", "descriptions", "top_k"};
// All three parameters are required; there is no default for top_k.
const Signature k_retrieve_sig{"Engine.retrieve_tools", k_retrieve_params, 3, 3, true};

PyObject* engine_retrieve_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!match_arguments(k_retrieve_sig, args, nargs, kwnames, a)) return nullptr;
        Receiver receiver;
        if (!receiver.acquire(self)) return nullptr;
        std::string_view query;
        if (!to_text(a[0], "query", &query)) return nullptr;
        std::vector<std::string> descriptions;
        // The converter copies each item into an owned string, so the ranking touches no Python
        // object while the lock is released.
        const bool ok = to_list(a[1], "descriptions", &descriptions, [](PyObject* item, std::string* out) {
            return to_owned_text(item, "descriptions", out);
        });
        if (!ok) return nullptr;
        // Converted after the descriptions, so an error in the list is reported first.
        std::uint64_t top_k = 0;
        if (!to_u64(a[2], "top_k", &top_k)) return nullptr;
        // Copied so that the unlocked part below works on memory of its own, as it does for the
        // descriptions.
        const std::string query_text(query);
        std::vector<tovrel::ScoredTool> ranked;
        {
            // The block ends before the result list is built, since creating Python objects needs
            // the lock back.
            Unlocked unlocked;
            ranked = tovrel::rank_tools(receiver.engine(), query_text, descriptions, top_k, unlocked.interrupt());
        }
        // If an index or a score could not be made, the converter returns null and the tuple is
        // not built. On success the tuple holds its own references and the two Refs release
        // theirs.
        return new_list(ranked, "the ranking", [](const tovrel::ScoredTool& t) -> PyObject* {
            Ref index(PyLong_FromUnsignedLongLong(t.index));
            Ref score(PyFloat_FromDouble(static_cast<double>(t.score)));
            return index && score ? PyTuple_Pack(2, index.get(), score.get()) : nullptr;
        });
    });
}

const char* const k_text_params[] = {"text"};
const Signature k_encode_sig{"Engine.encode_contrastive", k_text_params, 1, 1, true};
// Shares the one-name parameter list with encode_contrastive; the signatures differ in the name
// used for messages.
const Signature k_tokenize_sig{"Engine.tokenize", k_text_params, 1, 1, true};

// Keeps the interpreter lock throughout: there is no Unlocked block here, so other Python threads
// wait until the embedding is done.
PyObject* engine_encode_contrastive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_encode_sig, args, nargs, kwnames, a)) return nullptr;
        Receiver receiver;
        if (!receiver.acquire(self)) return nullptr;
        std::string_view text;
        if (!to_text(a[0], "text", &text)) return nullptr;
        const std::optional<std::vector<float>> embedding = tovrel::embed_contrastive(receiver.engine(), text);
        // No embedding becomes None, which the caller can tell apart from a list of numbers.
        if (!embedding) Py_RETURN_NONE;
        return new_list(*embedding, "the embedding",
                        [](float v) { return PyFloat_FromDouble(static_cast<double>(v)); });
    });
}

// Uses the engine's tokenizer alone; the model is not run.
PyObject* engine_tokenize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_tokenize_sig, args, nargs, kwnames, a)) return nullptr;
        Receiver receiver;
        if (!receiver.acquire(self)) return nullptr;
        std::string_view text;
        if (!to_text(a[0], "text", &text)) return nullptr;
        return new_list(receiver.engine().tokenizer.encode_text(text), "the token ids",
                        [](std::uint32_t id) { return PyLong_FromUnsignedLong(id); });
    });
}

// Takes no arguments besides the receiver, so there is no signature to match.
PyObject* engine_contrastive_dim(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Receiver receiver;
        if (!receiver.acquire(self)) return nullptr;
        return PyLong_FromUnsignedLongLong(tovrel::contrastive_dim(receiver.engine()));
    });
}

// Gives the name that config() reports. The strings are constants and need no freeing.
const char* activation_name(tovrel::Activation a) {
    // There is no default branch, so a compiler with switch warnings on can point out a new
    // Activation value that lacks a name. The return after the switch covers values outside the
    // enumeration.
    switch (a) {
        case tovrel::Activation::Relu: return "relu";
        case tovrel::Activation::SwiGlu: return "swiglu";
        case tovrel::Activation::GeGlu: return "geglu";
        case tovrel::Activation::None: return "none";
    }
    return "none";
}

// Builds a new dict on every call, so changes a caller makes to it do not reach the engine.
PyObject* engine_config(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Receiver receiver;
        if (!receiver.acquire(self)) return nullptr;
        const tovrel::ModelConfig& c = receiver.engine().model.config;
        Ref dict(PyDict_New());
        if (!dict) throw_object_failure("the configuration");
        // Takes ownership of value, which may be null: the test inside lets the callers below pass
        // the result of a Python constructor directly. PyDict_SetItemString adds its own
        // reference, so the Ref has to drop the one passed in.
        auto put = [&](const char* key, PyObject* value) {
            Ref v(value);
            if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) throw_object_failure("the configuration");
        };
        put("max_enc_len", PyLong_FromUnsignedLongLong(c.max_enc_len));
        put("max_dec_len", PyLong_FromUnsignedLongLong(c.max_dec_len));
        put("activation", PyUnicode_FromString(activation_name(c.activation)));
        put("d_model", PyLong_FromUnsignedLongLong(c.d_model));
        put("num_heads", PyLong_FromUnsignedLongLong(c.num_heads));
        put("num_kv_heads", PyLong_FromUnsignedLongLong(c.num_kv_heads));
        put("num_encoder_layers", PyLong_FromUnsignedLongLong(c.num_encoder_layers));
        put("num_decoder_layers", PyLong_FromUnsignedLongLong(c.num_decoder_layers));
        put("vocab_size", PyLong_FromUnsignedLongLong(c.vocab_size));
        put("ffn_dim", PyLong_FromUnsignedLongLong(c.ffn_dim));
        put("no_feedforward", PyBool_FromLong(c.no_feedforward ? 1 : 0));
        put("rope_theta", PyFloat_FromDouble(static_cast<double>(c.rope_theta)));
        // Computed from the engine, not read from the config struct like the entries above, so it
        // agrees with Engine.contrastive_dim().
        put("contrastive_dim", PyLong_FromUnsignedLongLong(tovrel::contrastive_dim(receiver.engine())));
        return dict.release();
    });
}

// ---------------------------------------------------------------------------
// Test hook: the call grammar driven by random logits over a given list of
// token texts, without a model; the call text (names not restored) or None.

const char* const k_walk_params[] = {"tools_json", "token_texts", "seed", "max_steps", "tool_choice", "forced_tool"};
// Six parameters, of which the first four are required; tool_choice and forced_tool may be left
// out.
const Signature k_walk_sig{"_walk_call_grammar", k_walk_params, 6, 4, false};

// The order of the steps matters: compile the schema, narrow it to a forced tool, fit it to the
// vocabulary, and only then test whether a tool is still left to call.
PyObject* walk_call_grammar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[6];
        if (!match_arguments(k_walk_sig, args, nargs, kwnames, a)) return nullptr;
        std::string_view tools_json;
        if (!to_text(a[0], "tools_json", &tools_json)) return nullptr;
        std::vector<std::string> texts;
        if (!to_list(a[1], "token_texts", &texts,
                     [](PyObject* item, std::string* out) { return to_owned_text(item, "token_texts", out); }))
            return nullptr;
        std::uint64_t seed = 0, max_steps = 0;
        if (!to_u64(a[2], "seed", &seed) || !to_u64(a[3], "max_steps", &max_steps)) return nullptr;
        tovrel::CallOptions options;
        // There is no strict parameter, so a null pointer keeps the default.
        if (!to_call_options(a[4], a[5], nullptr, &options)) return nullptr;
        tovrel::SchemaError error;
        std::optional<tovrel::CallSchema> schema = tovrel::compile_call_schema(tools_json, &error);
        if (!schema) {
            // Text that is not JSON gets a prefix naming the argument; a fault in the schema
            // itself is reported with its message alone.
            if (error.not_json) {
                PyErr_Format(PyExc_ValueError, "tools_json is not valid JSON: %s", error.message.c_str());
            } else {
                PyErr_SetString(PyExc_ValueError, error.message.c_str());
            }
            return nullptr;
        }
        // Changes the schema in place, and false means that no tool has the forced name.
        if (options.forced_tool && !tovrel::force_tool(*schema, *options.forced_tool)) {
            PyErr_SetString(PyExc_ValueError, "forced_tool names no tool of tools_json");
            return nullptr;
        }
        // The token table is built from the given texts, so the position of a text in the list is
        // what identifies its token.
        const tovrel::CallVocabulary vocab =
            tovrel::make_call_vocabulary(tovrel::make_token_table(std::span<const std::string>(texts)));
        tovrel::fit_to_vocabulary(*schema, vocab);
        // A forced tool demands a call even when tool_choice is still "auto".
        const bool must_call = options.forced_tool || options.choice == tovrel::ToolChoice::Required;
        // Asked after the fit, because the vocabulary can make a tool impossible to write. An
        // empty tool list is let through here and left to random_call.
        if (must_call && !schema->tools.empty() && !tovrel::offers_a_tool(*schema)) {
            PyErr_SetString(PyExc_ValueError,
                            tovrel::why_uncallable(*schema, options.forced_tool ? *options.forced_tool : "").c_str());
            return nullptr;
        }
        // The flag before k_signals is true only for "auto" without a forced tool. With
        // tool_choice='auto' and forced_tool='x' it is false.
        const std::optional<std::string> text =
            tovrel::random_call(*schema, vocab, seed, max_steps,
                                options.choice == tovrel::ToolChoice::Auto && !options.forced_tool, &k_signals);
        return call_result(text);
    });
}

// ---------------------------------------------------------------------------
// The finished call against the keywords the grammar leaves unenforced (and
// every other one): what the product reports as violations.

const char* const k_check_params[] = {"arguments_json", "tools_json", "tool_name"};
// All three parameters are required, and there is no receiver: the check needs no engine.
const Signature k_check_sig{"check_call", k_check_params, 3, 3, false};

PyObject* check_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!match_arguments(k_check_sig, args, nargs, kwnames, a)) return nullptr;
        std::string_view arguments_json, tools_json, tool_name;
        if (!to_text(a[0], "arguments_json", &arguments_json) || !to_text(a[1], "tools_json", &tools_json) ||
            !to_text(a[2], "tool_name", &tool_name))
            return nullptr;
        // One error object serves both parses. Each failure returns at once, so its message is
        // read before the next parse could change it.
        tovrel::JsonError error;
        const std::optional<tovrel::JsonDoc> tools = tovrel::parse_json(tools_json, &error);
        if (!tools) {
            PyErr_Format(PyExc_ValueError, "tools_json is not valid JSON: %s", error.message.c_str());
            return nullptr;
        }
        // Parsed after the tools text, so when both are invalid the message is about tools_json.
        const std::optional<tovrel::JsonDoc> arguments = tovrel::parse_json(arguments_json, &error);
        if (!arguments) {
            PyErr_Format(PyExc_ValueError, "arguments_json is not valid JSON: %s", error.message.c_str());
            return nullptr;
        }
        // The first entry with a matching name decides. A later entry with the same name is not
        // looked at.
        for (const tovrel::ToolEntry& entry : tovrel::tool_entries(*tools)) {
            // The name is compared as the tools text writes it. A snake-case form does not match
            // unless the text uses that form itself.
            if (tools->string(entry.name) != tool_name) continue;
            const std::vector<std::string> violations = tovrel::check_arguments(*tools, entry.params, *arguments, 0);
            // An empty list means that no violation was found.
            return new_list(violations, "the violations", [](const std::string& v) { return new_str(v); });
        }
        // Reached when the loop found no matching entry, which includes an empty tools list.
        PyErr_SetString(PyExc_ValueError, "tool_name names no tool of tools_json");
        return nullptr;
    });
}

// ---------------------------------------------------------------------------
// Text rules the package needs without a model: the vocabulary as the engine
// reads it, its encoding, and the tool names restored after generation.

const char* const k_vocab_params[] = {"vocab"};
// One required parameter, the vocabulary as text and not as a path.
const Signature k_vocab_sig{"vocabulary", k_vocab_params, 1, 1, false};

PyObject* vocabulary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_vocab_sig, args, nargs, kwnames, a)) return nullptr;
        std::string_view vocab;
        if (!to_text(a[0], "vocab", &vocab)) return nullptr;
        const tovrel::Tokenizer tokenizer = tovrel::from_vocab_text(vocab);
        // Holds 0 to n-1, one id per piece, so that new_list has a sequence to walk. The converter
        // then looks up the piece for each id, and the position in the result is the token id.
        std::vector<std::uint32_t> ids(tokenizer.piece_count());
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i);
        Ref pieces(new_list(ids, "the pieces", [&](std::uint32_t id) { return new_str(tokenizer.piece(id)); }));
        if (!pieces) return nullptr;
        // "O" makes Py_BuildValue take new references, so pieces can release its own and the
        // shared True and False objects keep a correct count.
        return Py_BuildValue("(OO)", pieces.get(), tokenizer.has_scores() ? Py_True : Py_False);
    });
}

const char* const k_encode_text_params[] = {"vocab", "text"};
// The order of the names matters to callers that pass both by position: the vocabulary comes
// first.
const Signature k_encode_text_sig{"encode_text", k_encode_text_params, 2, 2, false};

PyObject* encode_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!match_arguments(k_encode_text_sig, args, nargs, kwnames, a)) return nullptr;
        std::string_view vocab, text;
        if (!to_text(a[0], "vocab", &vocab) || !to_text(a[1], "text", &text)) return nullptr;
        // The vocabulary is parsed anew on each call. The temporary tokenizer lives until the end
        // of the whole return statement, and so past the conversion of the ids.
        return new_list(tovrel::from_vocab_text(vocab).encode_text(text), "the token ids",
                        [](std::uint32_t id) { return PyLong_FromUnsignedLong(id); });
    });
}

const char* const k_restore_params[] = {"text", "tools_json"};
// Needs no engine: the name mapping comes from tools_json alone.
const Signature k_restore_sig{"restore_tool_names", k_restore_params, 2, 2, false};

PyObject* restore_tool_names(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!match_arguments(k_restore_sig, args, nargs, kwnames, a)) return nullptr;
        std::string_view text, tools_json;
        if (!to_text(a[0], "text", &text) || !to_text(a[1], "tools_json", &tools_json)) return nullptr;
        // Parsed from the compacted text, as in model_tools_text, so that both functions work from
        // the same tool list.
        const std::vector<tovrel::ToolSpec> tools = tovrel::parse_tools(tovrel::compact_json(tools_json));
        return new_str(tovrel::restore_tool_names(text, tools));
    });
}

const char* const k_snake_params[] = {"name"};
// One required name; the function has no access to a tool list, so it cannot tell whether two
// names end up the same.
const Signature k_snake_sig{"snake_case", k_snake_params, 1, 1, false};

PyObject* snake_case(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_snake_sig, args, nargs, kwnames, a)) return nullptr;
        std::string_view name;
        if (!to_text(a[0], "name", &name)) return nullptr;
        // Applies the rule to a single name and returns a new string.
        return new_str(tovrel::to_snake_case(name));
    });
}

const char* const k_model_text_params[] = {"tools_json"};
// Needs no engine, so a caller can see the text without loading a model.
const Signature k_model_text_sig{"model_tools_text", k_model_text_params, 1, 1, false};

// The tools text as the encoder reads it (see prepare_request).
PyObject* model_tools_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_model_text_sig, args, nargs, kwnames, a)) return nullptr;
        std::string_view tools_json;
        if (!to_text(a[0], "tools_json", &tools_json)) return nullptr;
        // The tool list is read from a compacted copy, while the renaming below works on the text
        // as it was given.
        const std::vector<tovrel::ToolSpec> tools = tovrel::parse_tools(tovrel::compact_json(tools_json));
        // Renamed first and compacted last, so blanks still present in the given text are removed
        // from the result.
        return new_str(tovrel::compact_json(tovrel::rename_tool_names(tools_json, tools)));
    });
}

// ---------------------------------------------------------------------------
// Class and module

PyMethodDef g_engine_methods[] = {
    {"load", as_cfunction(engine_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(weights_path, vocab_path)\n--\n\nLoad from a weights file and a vocabulary file."},
    {"from_bytes", as_cfunction(engine_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(weights, vocab)\n--\n\nLoad from weights bytes and the vocabulary text."},
    {"call", as_cfunction(engine_call), METH_FASTCALL | METH_KEYWORDS,
     "call($self, query, tools_json, tool_choice='auto', forced_tool=None, strict=True, on_token=None,\n"
     "     max_steps=None, encoder_tools=None, cancel=None)\n--\n\n"
     "The tool call for `query` as compact JSON text with the caller's tool names,\n"
     "or None for no call. See tovrel/_native.pyi."},
    {"set_max_batch", as_cfunction(engine_set_max_batch), METH_FASTCALL | METH_KEYWORDS,
     "set_max_batch($self, max_batch)\n--\n\nThe most calls the scheduler decodes together."},
    {"max_batch", as_cfunction(engine_max_batch), METH_NOARGS,
     "max_batch($self)\n--\n\nThe most calls the scheduler decodes together."},
    {"call_batch", as_cfunction(engine_call_batch), METH_FASTCALL | METH_KEYWORDS,
     "call_batch($self, requests, tool_choice='auto', forced_tool=None, strict=True, encoder_tools=None)\n--\n\n"
     "call() for every (query, tools_json) pair, in order; every request is checked first."},
    {"retrieve_tools", as_cfunction(engine_retrieve_tools), METH_FASTCALL | METH_KEYWORDS,
     "retrieve_tools($self, query, descriptions, top_k)\n--\n\n"
     "(index, score) pairs of the descriptions most like the query, best first."},
    {"encode_contrastive", as_cfunction(engine_encode_contrastive), METH_FASTCALL | METH_KEYWORDS,
     "encode_contrastive($self, text)\n--\n\nThe unit-length embedding of `text`, or None without a head."},
    {"contrastive_dim", as_cfunction(engine_contrastive_dim), METH_NOARGS,
     "contrastive_dim($self)\n--\n\nDimension of the embedding (0 without a contrastive head)."},
    {"tokenize", as_cfunction(engine_tokenize), METH_FASTCALL | METH_KEYWORDS,
     "tokenize($self, text)\n--\n\nThe encoder's token ids of `text`."},
    {"config", as_cfunction(engine_config), METH_NOARGS, "config($self)\n--\n\nThe model's configuration values."},
    {nullptr, nullptr, 0, nullptr},
};

// Functions of the module itself, without a receiver; their signatures therefore carry false as
// the last field. The row of nulls ends the table, and CPython reads up to it.
PyMethodDef g_module_methods[] = {
    {"_walk_call_grammar", as_cfunction(walk_call_grammar), METH_FASTCALL | METH_KEYWORDS,
     "_walk_call_grammar(tools_json, token_texts, seed, max_steps, tool_choice='auto', forced_tool=None)\n--\n\n"
     "Test hook: a call written by random choices among the allowed tokens, or None."},
    {"check_call", as_cfunction(check_call), METH_FASTCALL | METH_KEYWORDS,
     "check_call(arguments_json, tools_json, tool_name)\n--\n\n"
     "Every keyword of the tool's parameters the arguments break, as '<path>: <keyword>'."},
    {"vocabulary", as_cfunction(vocabulary), METH_FASTCALL | METH_KEYWORDS,
     "vocabulary(vocab)\n--\n\n(pieces, has_scores) of a vocabulary text, as the engine reads it."},
    {"encode_text", as_cfunction(encode_text), METH_FASTCALL | METH_KEYWORDS,
     "encode_text(vocab, text)\n--\n\nThe token ids of `text` under the vocabulary text `vocab`."},
    {"restore_tool_names", as_cfunction(restore_tool_names), METH_FASTCALL | METH_KEYWORDS,
     "restore_tool_names(text, tools_json)\n--\n\n"
     "`text` with every snake-case tool name written back as the tools text names it."},
    {"snake_case", as_cfunction(snake_case), METH_FASTCALL | METH_KEYWORDS,
     "snake_case(name)\n--\n\nThe snake-case form of a tool name, as the model reads and writes it."},
    {"model_tools_text", as_cfunction(model_tools_text), METH_FASTCALL | METH_KEYWORDS,
     "model_tools_text(tools_json)\n--\n\nThe tools text as the encoder reads it: snake-case names, no blanks."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of 0 says that there is no per-module state: the type and the exception classes are
// globals of the process. Unlike the type's own table, g_module_methods is attached here.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "tovrel._native", "", 0, g_module_methods, nullptr, nullptr, nullptr, nullptr};

// Returns early once PyType_Ready has succeeded, so a repeated start-up does not rewrite a type
// that may have live objects.
bool prepare_type() {
    if (g_engine_type.tp_flags & Py_TPFLAGS_READY) return true;
    g_engine_type.tp_name = "tovrel._native.Engine";
    // Covers the object header and one pointer, since the engine itself is allocated separately.
    g_engine_type.tp_basicsize = sizeof(EngineObject);
    g_engine_type.tp_dealloc = engine_dealloc;
    // Without Py_TPFLAGS_BASETYPE, Python code cannot derive from Engine.
    g_engine_type.tp_flags = Py_TPFLAGS_DEFAULT;
    g_engine_type.tp_methods = g_engine_methods;
    g_engine_type.tp_new = engine_new;
    return PyType_Ready(&g_engine_type) == 0;
}

// tovrel_native's InternalFault when that module imports, else a class of our own.
PyObject* internal_fault_class() {
    // Sharing the class lets one except clause catch the faults of both modules. Whatever is
    // returned is a new reference, which create_module keeps in a global.
    Ref other(PyImport_ImportModule("tovrel_native"));
    if (other) {
        PyObject* cls = PyObject_GetAttrString(other.get(), "InternalFault");
        // An attribute of that name is used only if it is a class derived from BaseException,
        // since nothing else can be raised. The order matters: the cast in the subtype test needs
        // a type object.
        if (cls && PyType_Check(cls) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                             reinterpret_cast<PyTypeObject*>(PyExc_BaseException)))
            return cls;
        // Reached with an unsuitable object or with null when the attribute is missing, so the
        // form that accepts null is needed.
        Py_XDECREF(cls);
    }
    // A failed import or lookup is not an error here; its exception is removed before the
    // replacement class is made.
    PyErr_Clear();
    return PyErr_NewExceptionWithDoc(
        "tovrel._native.InternalFault",
        "A violated invariant inside the engine abandoned the call; the engine is unchanged.", PyExc_BaseException,
        nullptr);
}

// The module with its class and InternalFault, made once (see init_module).
PyObject* create_module() {
    // The slots must be filled before the type is added to the module, where Python code can reach
    // it.
    if (!prepare_type()) return nullptr;
    if (!g_internal_fault) {
        // Done once per process: faults raised later use the same class that the module exports.
        g_internal_fault = internal_fault_class();
        if (!g_internal_fault) return nullptr;
    }
    Ref module(PyModule_Create2(&g_module_def, k_module_api_version));
    if (!module) return nullptr;
    if (add_object_ref(module.get(), "Engine", reinterpret_cast<PyObject*>(&g_engine_type)) < 0) return nullptr;
    if (add_object_ref(module.get(), "InternalFault", g_internal_fault) < 0) return nullptr;
    // Created before the module is handed out, because engine_call raises this class and does not
    // test for null. It derives from Exception, so an ordinary except Exception catches a cancel,
    // unlike an InternalFault.
    if (!g_cancelled) {
        g_cancelled = PyErr_NewExceptionWithDoc(
            "tovrel._native.Cancelled", "A call stopped because its cancel flag was set.", PyExc_Exception, nullptr);
        if (!g_cancelled) return nullptr;
    }
    if (add_object_ref(module.get(), "Cancelled", g_cancelled) < 0) return nullptr;
    // Passes the reference on to the caller; every earlier return drops the unfinished module
    // through Ref.
    return module.release();
}

}  // namespace

// The symbol is PyInit_ plus the last part of the dotted name, here _native, which is why it has
// two underscores.
PyMODINIT_FUNC PyInit__native(void) { return init_module("tovrel._native", create_module); }
