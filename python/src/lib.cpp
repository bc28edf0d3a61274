// The CPython extension module `tovrel_native`: the class TovrelEngine with
// its two static constructors and six instance methods, written on the plain
// C API.
//
// Every method first matches its arguments to its parameters (with the
// interpreter's usual wording for count and keyword errors), then takes
// shared access to the receiver, then converts its arguments in declaration
// order, then calls the engine. Failures map to Python exceptions:
//   - loading errors                -> OSError(message), errno None
//   - conversion errors             -> TypeError "argument '<p>': ..." chained
//                                      to the conversion's own TypeError
//   - tovrel::InternalFault         -> tovrel_native.InternalFault (a direct
//                                      BaseException subclass), after a
//                                      one-line diagnostic on stderr
//   - std::bad_alloc                -> MemoryError; the engine stays usable
// The interpreter lock is held throughout and no thread is started.
#include "binding.hpp"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generation.hpp"
#include "retrieval.hpp"

namespace {

using tovrel::Engine;

// ---------------------------------------------------------------------------
// The engine object

struct EngineObject {
    // The Engine lives inside the Python object, in raw bytes aligned for it, so it needs no
    // allocation of its own. tp_alloc runs no C++ constructor: until wrap_engine has placed an
    // Engine here, the bytes must not be read as one.
    PyObject_HEAD alignas(Engine) unsigned char storage[sizeof(Engine)];
    // Raised by SharedAccess::acquire and lowered by its destructor, so it is back at 0 once no
    // method is running. A callback that calls a method of the same engine during run_stream takes
    // it from 1 to 2.
    Py_ssize_t access;  // calls currently using the object
    bool ready;         // storage holds a constructed Engine
};
// alignas fixes the offset of storage inside the struct, but not the address tp_alloc returns. An
// Engine with a stricter alignment would be constructed at a misaligned address, so such a type
// stops the build here.
static_assert(alignof(Engine) <= 16, "the interpreter's allocator aligns objects to 16 bytes");

// Precondition: ready is true. std::launder is needed because the pointer is to the byte array,
// while the object wanted is the Engine later constructed in the same bytes.
Engine& engine_of(EngineObject* self) { return *std::launder(reinterpret_cast<Engine*>(self->storage)); }

// A static type; its slots are filled in by prepare_type before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject g_engine_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Runs when the last reference goes. An Engine made by placement new is not destroyed on its own,
// so its destructor is called by hand before the memory goes back. With ready false there is no
// Engine, and only the memory is freed.
void engine_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<EngineObject*>(obj);
    if (self->ready) {
        engine_of(self).~Engine();
        self->ready = false;
    }
    Py_TYPE(obj)->tp_free(obj);
}

// Wraps a finished engine into a new TovrelEngine object.
PyObject* wrap_engine(Engine&& engine) {
    // On failure the interpreter's exception is set and the engine has not been moved from, so the
    // caller's object still owns everything.
    PyObject* obj = g_engine_type.tp_alloc(&g_engine_type, 0);
    if (!obj) return nullptr;
    auto* self = reinterpret_cast<EngineObject*>(obj);
    self->access = 0;
    // Must be set before the move below: if that throws, the object is dropped at once and
    // engine_dealloc decides by this flag.
    self->ready = false;
    try {
        new (self->storage) Engine(std::move(engine));
    } catch (...) {
        // Dropping the one reference runs engine_dealloc, which finds ready false, skips the
        // destructor and frees the memory. The C++ exception then goes on unchanged.
        Py_DECREF(obj);
        throw;
    }
    // From here on engine_dealloc owes the Engine a destructor call, so this follows the completed
    // construction directly.
    self->ready = true;
    return obj;
}

// Shared access for the duration of one method call: the counter goes up on
// entry and down on every way out, and the object is kept alive meanwhile.
class SharedAccess {
public:
    SharedAccess() = default;
    // A copy would lower the counter a second time for a single increment.
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    // self_ is null when acquire failed or was not called, and then there is nothing to lower. The
    // destructor body runs before the members are destroyed, so the object is still held while its
    // counter changes.
    ~SharedAccess() {
        if (self_) --self_->access;
    }

    // The receiver check and the access itself; false with an exception set.
    bool acquire(PyObject* receiver) {
        // The type check has to come before the cast below. On failure self_ stays null, so the
        // destructor leaves the counter of the rejected object alone.
        if (!holder_.acquire(receiver, &g_engine_type, "TovrelEngine")) return false;
        self_ = reinterpret_cast<EngineObject*>(receiver);
        ++self_->access;
        return true;
    }

    // Valid only after acquire has returned true. The reference must not outlive this object,
    // which is what keeps the receiver alive.
    const Engine& engine() const { return engine_of(self_); }

private:
    Holder holder_;  // released after the counter goes down
    // Null until acquire succeeds; the destructor reads it as the sign that an increment is owed
    // back.
    EngineObject* self_ = nullptr;
};

// ---------------------------------------------------------------------------
// Loading

const char* const k_load_params[] = {"weights_path", "vocab_path"};
// Two parameters, both required. The last field is false for the functions called without a
// receiver and true for the instance methods.
const Signature k_load_sig{"TovrelEngine.load", k_load_params, 2, 2, false};

// A static method, so there is no receiver to check and no SharedAccess. wrap_engine is handed to
// the loader as the step that turns the finished Engine into the Python object returned here.
PyObject* engine_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // One slot per parameter, in the order of k_load_params: a[0] is weights_path and a[1] is
        // vocab_path. The array size has to follow the count in the signature.
        PyObject* a[2];
        if (!match_arguments(k_load_sig, args, nargs, kwnames, a)) return nullptr;
        return load_from_paths(a[0], a[1], wrap_engine);
    });
}

const char* const k_from_bytes_params[] = {"weights_bytes", "vocab_text"};
// The two names in k_from_bytes_params are written again in the loader call below, where they name
// the argument in conversion errors; a rename has to change both places.
const Signature k_from_bytes_sig{"TovrelEngine.from_bytes", k_from_bytes_params, 2, 2, false};

// The same steps as engine_load, with the weights and the vocabulary taken from Python objects in
// memory instead of from paths.
PyObject* engine_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!match_arguments(k_from_bytes_sig, args, nargs, kwnames, a)) return nullptr;
        return load_from_bytes(a[0], "weights_bytes", a[1], "vocab_text", wrap_engine);
    });
}

// ---------------------------------------------------------------------------
// Instance methods

PyObject* engine_contrastive_dim(PyObject* self, PyObject*) {
    // Registered as METH_NOARGS, so the interpreter itself rejects extra arguments and no
    // signature is matched here.
    return guarded([&]() -> PyObject* {
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        return PyLong_FromUnsignedLongLong(tovrel::contrastive_dim(access.engine()));
    });
}

const char* const k_run_params[] = {"query", "tools_json"};
const Signature k_run_sig{"TovrelEngine.run", k_run_params, 2, 2, true};

// Arguments are matched before the receiver is acquired, so a wrong argument count is reported
// ahead of a problem with the receiver. The access guard is declared outside the conversions and
// lasts until the result string has been built.
PyObject* engine_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!match_arguments(k_run_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        // A string_view owns no text. The argument objects stay referenced by the caller until
        // this function returns, and the views are not kept beyond that.
        std::string_view query, tools_json;
        if (!to_text(a[0], "query", &query)) return nullptr;
        if (!to_text(a[1], "tools_json", &tools_json)) return nullptr;
        // The null pointer stands where engine_run_stream passes its hook: no function is called
        // per token. k_signals can be used directly because the interpreter lock is held for the
        // whole call.
        const std::string text = tovrel::generate(access.engine(), query, tools_json, nullptr, &k_signals);
        return new_str(text);
    });
}

const char* const k_run_stream_params[] = {"query", "tools_json", "callback"};
const Signature k_run_stream_sig{"TovrelEngine.run_stream", k_run_stream_params, 3, 3, true};

// Follows engine_run step by step and adds a hook around the Python callback, so the two methods
// should be changed together.
PyObject* engine_run_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!match_arguments(k_run_stream_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        std::string_view query, tools_json;
        if (!to_text(a[0], "query", &query)) return nullptr;
        if (!to_text(a[1], "tools_json", &tools_json)) return nullptr;
        // Arguments arrive as borrowed references, while Ref gives up one reference when it is
        // destroyed. Without this increment the callback would lose a reference that belongs to
        // the caller.
        Py_INCREF(a[2]);
        const Ref callback(a[2]);

        // Whatever the callback raises is taken and dropped (a
        // KeyboardInterrupt too); its return value is released at once.
        const tovrel::TokenHook hook = [&callback](std::uint32_t id, std::string_view piece) {
            // The error must be cleared before generation goes on, since later Python calls would
            // otherwise run with an exception pending.
            if (!call_token_callback(callback.get(), id, piece)) PyErr_Clear();
        };
        // The hook is passed by address and captures callback by reference. Both are locals of
        // this function and so outlive the call to generate.
        const std::string text = tovrel::generate(access.engine(), query, tools_json, &hook, &k_signals);
        return new_str(text);
    });
}

const char* const k_run_batch_params[] = {"examples"};
const Signature k_run_batch_sig{"TovrelEngine.run_batch", k_run_batch_params, 1, 1, true};

// The examples run one after another, with one generate call for each. A failure part way leaves
// through an exception or an early return, so the caller gets a complete list or none.
PyObject* engine_run_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_run_batch_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;

        // Every example is converted before anything runs.
        std::vector<TextPair> examples;
        // The parameter name is bound here because the list conversion calls its converter with
        // just the item and the place to store it.
        const auto convert = [](PyObject* item, TextPair* out) { return to_text_pair(item, "examples", out); };
        if (!to_list(a[0], "examples", &examples, convert, Presize::FromLength)) return nullptr;

        // Filled in input order, so results[i] belongs to examples[i]. With no examples the loop
        // does not run and no generation takes place.
        std::vector<std::string> results;
        results.reserve(examples.size());
        for (const TextPair& example : examples) {
            results.push_back(
                tovrel::generate(access.engine(), example.query, example.tools_json, nullptr, &k_signals));
        }

        return new_list(results, "the result list", "the result list", new_str);
    });
}

const char* const k_encode_params[] = {"text"};
const Signature k_encode_sig{"TovrelEngine.encode_contrastive", k_encode_params, 1, 1, true};

PyObject* engine_encode_contrastive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_encode_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        std::string_view text;
        if (!to_text(a[0], "text", &text)) return nullptr;

        // An empty optional and an empty vector are different answers: the first becomes None, the
        // second would become an empty list. No signal check is passed to this call.
        const std::optional<std::vector<float>> embedding = tovrel::embed_contrastive(access.engine(), text);
        if (!embedding) Py_RETURN_NONE;
        // Widening float to double is exact, so Python shows the float's own value: 0.1f arrives
        // as 0.10000000149011612.
        return new_list(*embedding, "the embedding list", "an embedding value",
                        [](float v) { return PyFloat_FromDouble(static_cast<double>(v)); });
    });
}

const char* const k_retrieve_params[] = {"query", "tool_descriptions", "top_k"};
const Signature k_retrieve_sig{"TovrelEngine.retrieve_tools", k_retrieve_params, 3, 3, true};

PyObject* engine_retrieve_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!match_arguments(k_retrieve_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        std::string_view query;
        if (!to_text(a[0], "query", &query)) return nullptr;
        // These are owned strings, unlike the query view, because the ranking takes a vector of
        // std::string.
        std::vector<std::string> descriptions;
        const auto convert = [](PyObject* item, std::string* out) {
            return to_owned_text(item, "tool_descriptions", out);
        };
        if (!to_list(a[1], "tool_descriptions", &descriptions, convert, Presize::FromLength)) return nullptr;
        // top_k is converted last, in declaration order, so a bad item in tool_descriptions is
        // reported before a bad top_k.
        std::uint64_t top_k = 0;
        if (!to_u64(a[2], "top_k", &top_k)) return nullptr;

        const std::vector<tovrel::ScoredTool> ranked =
            tovrel::rank_tools(access.engine(), query, descriptions, top_k, &k_signals);
        // Turns one ranking entry into an (index, score) tuple. PyTuple_Pack takes its own
        // references, so the two Refs release theirs on return and the tuple ends as the sole
        // owner.
        return new_list(ranked, "the ranking list", "a ranking entry", [](const tovrel::ScoredTool& t) {
            Ref index(PyLong_FromUnsignedLongLong(t.index));
            if (!index) throw_object_failure("a ranking index");
            Ref score(PyFloat_FromDouble(static_cast<double>(t.score)));
            if (!score) throw_object_failure("a ranking score");
            return PyTuple_Pack(2, index.get(), score.get());
        });
    });
}

// ---------------------------------------------------------------------------
// Class and module

PyMethodDef g_engine_methods[] = {
    {"load", as_cfunction(engine_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(weights_path, vocab_path)\n--\n\nLoad from file paths."},
    {"from_bytes", as_cfunction(engine_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(weights_bytes, vocab_text)\n--\n\n"
     "Load from in-memory bytes (useful when the caller already has the weights buffered)."},
    {"run", as_cfunction(engine_run), METH_FASTCALL | METH_KEYWORDS,
     "run($self, query, tools_json)\n--\n\nRun inference and return the final JSON tool-call string."},
    {"run_stream", as_cfunction(engine_run_stream), METH_FASTCALL | METH_KEYWORDS,
     "run_stream($self, query, tools_json, callback)\n--\n\n"
     "Run inference with a per-token callback, return the final JSON string.\n\n"
     "`callback` is called as `callback(token_id: int, piece: str)` for each\n"
     "generated token piece. The return value is the same post-processed string\n"
     "as `run()`."},
    {"run_batch", as_cfunction(engine_run_batch), METH_FASTCALL | METH_KEYWORDS,
     "run_batch($self, examples)\n--\n\n"
     "Run inference on a batch of (query, tools_json) pairs.\n\n"
     "Returns a list of result strings in the same order as the input."},
    {"encode_contrastive", as_cfunction(engine_encode_contrastive), METH_FASTCALL | METH_KEYWORDS,
     "encode_contrastive($self, text)\n--\n\n"
     "Return the L2-normalised contrastive embedding for `text`, or None if\n"
     "the loaded weights have no contrastive head."},
    {"contrastive_dim", as_cfunction(engine_contrastive_dim), METH_NOARGS,
     "contrastive_dim($self)\n--\n\nDimension of the contrastive embedding (0 if no contrastive head)."},
    {"retrieve_tools", as_cfunction(engine_retrieve_tools), METH_FASTCALL | METH_KEYWORDS,
     "retrieve_tools($self, query, tool_descriptions, top_k)\n--\n\n"
     "Rank `tool_descriptions` by cosine similarity to `query`.\n\n"
     "Returns a list of `(index, score)` tuples sorted by descending score,\n"
     "truncated to `top_k`. Returns an empty list if no contrastive head is\n"
     "present in the loaded weights."},
    {nullptr, nullptr, 0, nullptr},
};

// A static object because the module keeps a pointer to its definition. With no slots, the module
// is created in one step by PyModule_Create2.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "tovrel_native",  // m_name
    "",               // m_doc
    0,                // m_size: no per-module state
    nullptr,          // m_methods
    nullptr,          // m_slots
    nullptr,          // m_traverse
    nullptr,          // m_clear
    nullptr,          // m_free
};

// Safe to repeat: PyType_Ready sets the READY flag on success, and a later call returns before it
// rewrites slots of a type already in use.
bool prepare_type() {
    if (g_engine_type.tp_flags & Py_TPFLAGS_READY) return true;
    // CPython splits this at the last dot: the class gets __module__ "tovrel_native" and __name__
    // "TovrelEngine".
    g_engine_type.tp_name = "tovrel_native.TovrelEngine";
    // This is the size tp_alloc uses, and it includes the bytes in which the Engine is
    // constructed.
    g_engine_type.tp_basicsize = sizeof(EngineObject);
    g_engine_type.tp_itemsize = 0;
    g_engine_type.tp_dealloc = engine_dealloc;
    // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type. Without the GC flag, the
    // object is freed by reference count alone.
    g_engine_type.tp_flags = Py_TPFLAGS_DEFAULT;
    g_engine_type.tp_doc = nullptr;
    g_engine_type.tp_methods = g_engine_methods;
    // tp_new is what a call of the class itself runs. wrap_engine does not pass through it, since
    // it uses tp_alloc directly.
    g_engine_type.tp_new = engine_new;
    return PyType_Ready(&g_engine_type) == 0;
}

// Adds the class: the attribute and its entry in __all__ (created when the
// module has none yet).
bool add_class(PyObject* module) {
    if (add_object_ref(module, "TovrelEngine", reinterpret_cast<PyObject*>(&g_engine_type)) < 0) return false;
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute means that the list has to be created. Another error from the
        // lookup is passed on instead of being hidden by the clear below.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        // The empty list is stored on the module first and then filled. Both references name the
        // same list, so the append at the end shows in __all__.
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    Ref name(PyUnicode_FromString("TovrelEngine"));
    if (!name) return false;
    // PyList_Append needs a real list; a tuple, for example, gives a TypeError here.
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "tovrel_native.__all__ is not a list");
        return false;
    }
    return PyList_Append(all.get(), name.get()) == 0;
}

// The module with its class and InternalFault, made once (see init_module).
PyObject* create_module() {
    // The type has to be ready before add_class exposes it to Python.
    if (!prepare_type()) return nullptr;
    // The exception class is kept in a global for the life of the process. If a later step fails
    // and the import is tried again, the same class is used.
    if (!g_internal_fault) {
        g_internal_fault = PyErr_NewExceptionWithDoc(
            "tovrel_native.InternalFault",
            "A violated invariant inside the engine abandoned the call; the engine is unchanged.", PyExc_BaseException,
            nullptr);
        if (!g_internal_fault) return nullptr;
    }
    Ref module(PyModule_Create2(&g_module_def, k_module_api_version));
    if (!module) return nullptr;
    if (!add_class(module.get())) return nullptr;
    if (add_object_ref(module.get(), "InternalFault", g_internal_fault) < 0) return nullptr;
    // Hands the reference to the caller. On the earlier returns, Ref drops the half-built module
    // instead.
    return module.release();
}

}  // namespace

// The import system looks this symbol up as PyInit_ followed by the module name, so the two must
// be renamed together.
PyMODINIT_FUNC PyInit_tovrel_native(void) { return init_module("tovrel_native", create_module); }
