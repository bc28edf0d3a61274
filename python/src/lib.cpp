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
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_read.hpp"
#include "generation.hpp"
#include "interrupt.hpp"
#include "retrieval.hpp"
#include "fault.hpp"
#include "safetensors.hpp"
#include "text.hpp"
#include "tokenizer.hpp"

namespace {

using tovrel::Engine;

// ---------------------------------------------------------------------------
// Small helpers

// Owns one strong reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) : o_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(o_);
            o_ = std::exchange(other.o_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }
    PyObject* get() const { return o_; }
    PyObject* release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
};

// The plain type name of an object (`type(obj).__name__` for every type that
// does not rewrite it): the part of tp_name after its last dot.
const char* type_name(PyObject* obj) {
    const char* full = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(full, '.');
    return dot ? dot + 1 : full;
}

// The exception class for internal faults: created once per process.
PyObject* g_internal_fault = nullptr;

// Writes the diagnostic line and raises InternalFault(message).
void raise_internal_fault(const std::string& message) {
    std::string line = message;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "[tovrel] internal fault: %s\n", line.c_str());
    std::fflush(stderr);
    Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;  // MemoryError is already set
    PyErr_SetObject(g_internal_fault, text.get());
}

// Turns the Python error raised while building an object the engine needs
// (a result, or an argument for the stream callback) into a C++ exception:
// memory exhaustion stays memory exhaustion, anything else is an internal
// fault. The Python error is cleared.
[[noreturn]] void throw_object_failure(const char* what) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    PyErr_Clear();
    throw tovrel::InternalFault{std::string("could not build ") + what};
}

// A new str from UTF-8 text; throws on failure (see throw_object_failure).
PyObject* new_str(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (!s) throw_object_failure("a str from the engine's text");
    return s;
}

// Long calls check for signals between units of work; the exception a
// handler raised (KeyboardInterrupt for Ctrl-C) stays set while the call
// unwinds with tovrel::Interrupted.
bool signal_pending(void*) { return PyErr_CheckSignals() != 0; }
const tovrel::InterruptCheck k_signals{signal_pending, nullptr};

// Runs `body` (which returns a new reference, or nullptr with a Python error
// set) and translates C++ exceptions into Python exceptions.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (const tovrel::Interrupted&) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const tovrel::InternalFault& fault) {
        raise_internal_fault(fault.message);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A size beyond what any allocation can hold.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_fault(e.what());
    } catch (...) {
        raise_internal_fault("unknown C++ exception");
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Argument matching

struct Signature {
    const char* qualname;  // "TovrelEngine.run"
    const char* const* params;
    Py_ssize_t count;
    bool has_self;  // counted in the "takes N positional arguments" message
};

// Matches positional and keyword arguments to the parameters (all required,
// positional-or-keyword). `out` receives borrowed references. Checks come in
// the interpreter's order: keywords (unknown, given twice), then surplus
// positional arguments, then missing ones.
bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
    for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs && i < sig.count; ++i) out[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < sig.count; ++i) {
            int eq = PyUnicode_CompareWithASCIIString(key, sig.params[i]);
            if (eq == 0) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.qualname, key);
            return false;
        }
        if (out[found] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.qualname,
                         sig.params[found]);
            return false;
        }
        out[found] = args[nargs + k];
    }

    if (nargs > sig.count) {
        const Py_ssize_t extra = sig.has_self ? 1 : 0;
        const Py_ssize_t takes = sig.count + extra;
        const Py_ssize_t given = nargs + extra;
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", sig.qualname,
                     takes, takes == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        return false;
    }

    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (out[i] == nullptr) missing.push_back(sig.params[i]);
    }
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) {
                if (missing.size() == 2) {
                    names += " and ";
                } else if (i + 1 == missing.size()) {
                    names += ", and ";
                } else {
                    names += ", ";
                }
            }
            names += '\'';
            names += missing[i];
            names += '\'';
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", sig.qualname,
                     static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", names.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Argument conversion

// When the pending error is a TypeError, replaces it by a new TypeError
// "argument '<param>': <message>" whose cause is the original one. Any other
// error is left as it is.
void prefix_type_error(const char* param) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref rtype(type), rvalue(value), rtb(tb);
    if (rtb && rvalue) PyException_SetTraceback(rvalue.get(), rtb.get());
    Ref text(rvalue ? PyObject_Str(rvalue.get()) : PyUnicode_FromString(""));
    if (!text) return;  // the failure to format is what the caller sees
    Ref message(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
    if (!message) return;
    Ref outer(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!outer) return;
    if (rvalue) PyException_SetCause(outer.get(), rvalue.release());  // steals the reference
    PyErr_SetObject(PyExc_TypeError, outer.get());
}

// Raises the prefixed conversion error for `obj` that should have been a
// `label` ('str', 'bytes', 'tuple', 'Sequence').
void raise_conversion_error(const char* param, PyObject* obj, const char* label) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(obj), label);
    prefix_type_error(param);
}

// A str argument as UTF-8 text, borrowed from the str object (which caches
// it). A lone surrogate raises the encoder's UnicodeEncodeError unchanged.
bool to_text(PyObject* obj, const char* param, std::string_view* out) {
    if (!PyUnicode_Check(obj)) {
        raise_conversion_error(param, obj, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) {
        prefix_type_error(param);
        return false;
    }
    *out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

bool to_owned_text(PyObject* obj, const char* param, std::string* out) {
    std::string_view view;
    if (!to_text(obj, param, &view)) return false;
    out->assign(view);
    return true;
}

// The sequence rule: not a str, must pass the sequence check, presized from
// its length (a failing length is ignored), items taken from its iterator and
// converted by `convert_item` (which reports its own errors) until the first
// failure.
template <class T, class F>
bool to_list(PyObject* obj, const char* param, std::vector<T>* out, F&& convert_item) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be extracted into a list");
        prefix_type_error(param);
        return false;
    }
    if (!PySequence_Check(obj)) {
        raise_conversion_error(param, obj, "Sequence");
        return false;
    }
    Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    // The reported length is only a hint; a huge one must not allocate.
    constexpr Py_ssize_t max_presize = 1 << 16;
    out->reserve(static_cast<std::size_t>(hint < max_presize ? hint : max_presize));

    Ref iter(PyObject_GetIter(obj));
    if (!iter) {
        prefix_type_error(param);
        return false;
    }
    for (;;) {
        Ref item(PyIter_Next(iter.get()));
        if (!item) {
            if (PyErr_Occurred()) {
                prefix_type_error(param);
                return false;
            }
            return true;
        }
        T value;
        if (!convert_item(item.get(), &value)) return false;
        out->push_back(std::move(value));
    }
}

// top_k: an int (or int subtype) directly, anything else through its index
// protocol; negative or too large values raise the interpreter's
// OverflowError unchanged.
bool to_u64(PyObject* obj, const char* param, std::uint64_t* out) {
    Ref index;
    PyObject* number = obj;
    if (!PyLong_Check(obj)) {
        index = Ref(PyNumber_Index(obj));
        if (!index) {
            prefix_type_error(param);
            return false;
        }
        number = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(number);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_type_error(param);
        return false;
    }
    *out = static_cast<std::uint64_t>(v);
    return true;
}

// ---------------------------------------------------------------------------
// The engine object

struct EngineObject {
    PyObject_HEAD
    alignas(Engine) unsigned char storage[sizeof(Engine)];
    Py_ssize_t access;  // calls currently using the object; -1 would be exclusive use
    bool ready;         // storage holds a constructed Engine
};
static_assert(alignof(Engine) <= 16, "the interpreter's allocator aligns objects to 16 bytes");

Engine& engine_of(EngineObject* self) { return *std::launder(reinterpret_cast<Engine*>(self->storage)); }

// A static type; its slots are filled in by prepare_type before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject g_engine_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void engine_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<EngineObject*>(obj);
    if (self->ready) {
        engine_of(self).~Engine();
        self->ready = false;
    }
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* engine_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

// Wraps a finished engine into a new TovrelEngine object.
PyObject* wrap_engine(Engine&& engine) {
    PyObject* obj = g_engine_type.tp_alloc(&g_engine_type, 0);
    if (!obj) return nullptr;
    auto* self = reinterpret_cast<EngineObject*>(obj);
    self->access = 0;
    self->ready = false;
    try {
        new (self->storage) Engine(std::move(engine));
    } catch (...) {
        Py_DECREF(obj);
        throw;
    }
    self->ready = true;
    return obj;
}

// Shared access for the duration of one method call: the counter goes up on
// entry and down on every way out, and the object is kept alive meanwhile.
class SharedAccess {
public:
    SharedAccess() = default;
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    ~SharedAccess() {
        if (self_) {
            --self_->access;
            Py_DECREF(reinterpret_cast<PyObject*>(self_));
        }
    }

    // The receiver check and the access itself; false with an exception set.
    bool acquire(PyObject* receiver) {
        if (!PyObject_TypeCheck(receiver, &g_engine_type)) {
            PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'TovrelEngine'",
                         type_name(receiver));
            return false;
        }
        auto* self = reinterpret_cast<EngineObject*>(receiver);
        if (self->access == -1) {
            PyErr_SetString(PyExc_RuntimeError, "TovrelEngine is in exclusive use");
            return false;
        }
        ++self->access;
        Py_INCREF(receiver);
        self_ = self;
        return true;
    }

    const Engine& engine() const { return engine_of(self_); }

private:
    EngineObject* self_ = nullptr;
};

// ---------------------------------------------------------------------------
// Files

using tovrel::binding::read_whole_file;

// ---------------------------------------------------------------------------
// Loading

PyObject* raise_os_error(const std::string& message) {
    Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(PyExc_OSError, text.get());
    return nullptr;
}

// parse_container, from_vocab_text, assemble_engine; vocabulary text comes
// from `vocab` after the weights are parsed.
template <class VocabSource>
PyObject* build_engine(std::vector<std::uint8_t> weights, VocabSource&& vocab) {
    auto container = tovrel::parse_container(std::move(weights));
    if (!container) return raise_os_error(container.error().message);
    std::string vocab_text;
    if (auto error = vocab(&vocab_text)) return raise_os_error(*error);
    tovrel::Tokenizer tokenizer = tovrel::from_vocab_text(vocab_text);
    std::string().swap(vocab_text);
    auto engine = tovrel::assemble_engine(std::move(container).value(), std::move(tokenizer), &k_signals);
    if (!engine) return raise_os_error(engine.error().message);
    return wrap_engine(std::move(engine).value());
}

const char* const k_load_params[] = {"weights_path", "vocab_path"};
const Signature k_load_sig{"TovrelEngine.load", k_load_params, 2, false};

PyObject* engine_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!match_arguments(k_load_sig, args, nargs, kwnames, a)) return nullptr;
        std::string_view weights_path, vocab_path;
        if (!to_text(a[0], "weights_path", &weights_path)) return nullptr;
        if (!to_text(a[1], "vocab_path", &vocab_path)) return nullptr;

        std::vector<std::uint8_t> weights;
        if (auto error = read_whole_file(weights_path, &weights)) return raise_os_error(*error);
        return build_engine(std::move(weights), [&](std::string* text) -> std::optional<std::string> {
            if (auto error = read_whole_file(vocab_path, text)) return error;
            if (!tovrel::is_valid_utf8(*text)) return std::string("stream did not contain valid UTF-8");
            return std::nullopt;
        });
    });
}

const char* const k_from_bytes_params[] = {"weights_bytes", "vocab_text"};
const Signature k_from_bytes_sig{"TovrelEngine.from_bytes", k_from_bytes_params, 2, false};

PyObject* engine_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!match_arguments(k_from_bytes_sig, args, nargs, kwnames, a)) return nullptr;
        if (!PyBytes_Check(a[0])) {
            raise_conversion_error("weights_bytes", a[0], "bytes");
            return nullptr;
        }
        std::string_view vocab_text;
        if (!to_text(a[1], "vocab_text", &vocab_text)) return nullptr;

        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0]));
        std::vector<std::uint8_t> weights(data, data + PyBytes_GET_SIZE(a[0]));
        return build_engine(std::move(weights), [&](std::string* text) -> std::optional<std::string> {
            text->assign(vocab_text);
            return std::nullopt;
        });
    });
}

// ---------------------------------------------------------------------------
// Instance methods

PyObject* engine_contrastive_dim(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        return PyLong_FromUnsignedLongLong(tovrel::contrastive_dim(access.engine()));
    });
}

const char* const k_run_params[] = {"query", "tools_json"};
const Signature k_run_sig{"TovrelEngine.run", k_run_params, 2, true};

PyObject* engine_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!match_arguments(k_run_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        std::string_view query, tools_json;
        if (!to_text(a[0], "query", &query)) return nullptr;
        if (!to_text(a[1], "tools_json", &tools_json)) return nullptr;
        const std::string text = tovrel::generate(access.engine(), query, tools_json, nullptr, &k_signals);
        return new_str(text);
    });
}

const char* const k_run_stream_params[] = {"query", "tools_json", "callback"};
const Signature k_run_stream_sig{"TovrelEngine.run_stream", k_run_stream_params, 3, true};

PyObject* engine_run_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!match_arguments(k_run_stream_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        std::string_view query, tools_json;
        if (!to_text(a[0], "query", &query)) return nullptr;
        if (!to_text(a[1], "tools_json", &tools_json)) return nullptr;
        Py_INCREF(a[2]);
        const Ref callback(a[2]);

        // Whatever the callback raises is taken and dropped (a
        // KeyboardInterrupt too); its return value is released at once.
        const tovrel::TokenHook hook = [&callback](std::uint32_t id, std::string_view piece) {
            Ref token_id(PyLong_FromUnsignedLong(id));
            if (!token_id) throw_object_failure("the token id for the callback");
            Ref piece_str(new_str(piece));
            PyObject* call_args[2] = {token_id.get(), piece_str.get()};
            PyObject* result = PyObject_Vectorcall(callback.get(), call_args, 2, nullptr);
            if (result) {
                Py_DECREF(result);
            } else {
                PyErr_Clear();
            }
        };
        const std::string text = tovrel::generate(access.engine(), query, tools_json, &hook, &k_signals);
        return new_str(text);
    });
}

const char* const k_run_batch_params[] = {"examples"};
const Signature k_run_batch_sig{"TovrelEngine.run_batch", k_run_batch_params, 1, true};

struct Example {
    std::string query;
    std::string tools_json;
};

PyObject* engine_run_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_run_batch_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;

        // Every example is converted before anything runs.
        std::vector<Example> examples;
        const bool ok = to_list(a[0], "examples", &examples, [](PyObject* item, Example* out) {
            if (!PyTuple_Check(item)) {
                raise_conversion_error("examples", item, "tuple");
                return false;
            }
            const Py_ssize_t size = PyTuple_GET_SIZE(item);
            if (size != 2) {
                PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
                return false;
            }
            return to_owned_text(PyTuple_GET_ITEM(item, 0), "examples", &out->query) &&
                   to_owned_text(PyTuple_GET_ITEM(item, 1), "examples", &out->tools_json);
        });
        if (!ok) return nullptr;

        std::vector<std::string> results;
        results.reserve(examples.size());
        for (const Example& example : examples) {
            results.push_back(
                tovrel::generate(access.engine(), example.query, example.tools_json, nullptr, &k_signals));
        }

        Ref list(PyList_New(static_cast<Py_ssize_t>(results.size())));
        if (!list) throw_object_failure("the result list");
        for (std::size_t i = 0; i < results.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(results[i]));
        }
        return list.release();
    });
}

const char* const k_encode_params[] = {"text"};
const Signature k_encode_sig{"TovrelEngine.encode_contrastive", k_encode_params, 1, true};

PyObject* engine_encode_contrastive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!match_arguments(k_encode_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        std::string_view text;
        if (!to_text(a[0], "text", &text)) return nullptr;

        const std::optional<std::vector<float>> embedding = tovrel::embed_contrastive(access.engine(), text);
        if (!embedding) Py_RETURN_NONE;
        Ref list(PyList_New(static_cast<Py_ssize_t>(embedding->size())));
        if (!list) throw_object_failure("the embedding list");
        for (std::size_t i = 0; i < embedding->size(); ++i) {
            PyObject* value = PyFloat_FromDouble(static_cast<double>((*embedding)[i]));
            if (!value) throw_object_failure("an embedding value");
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
        }
        return list.release();
    });
}

const char* const k_retrieve_params[] = {"query", "tool_descriptions", "top_k"};
const Signature k_retrieve_sig{"TovrelEngine.retrieve_tools", k_retrieve_params, 3, true};

PyObject* engine_retrieve_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!match_arguments(k_retrieve_sig, args, nargs, kwnames, a)) return nullptr;
        SharedAccess access;
        if (!access.acquire(self)) return nullptr;
        std::string_view query;
        if (!to_text(a[0], "query", &query)) return nullptr;
        std::vector<std::string> descriptions;
        const bool ok = to_list(a[1], "tool_descriptions", &descriptions, [](PyObject* item, std::string* out) {
            return to_owned_text(item, "tool_descriptions", out);
        });
        if (!ok) return nullptr;
        std::uint64_t top_k = 0;
        if (!to_u64(a[2], "top_k", &top_k)) return nullptr;

        const std::vector<tovrel::ScoredTool> ranked =
            tovrel::rank_tools(access.engine(), query, descriptions, top_k, &k_signals);
        Ref list(PyList_New(static_cast<Py_ssize_t>(ranked.size())));
        if (!list) throw_object_failure("the ranking list");
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            Ref index(PyLong_FromUnsignedLongLong(ranked[i].index));
            if (!index) throw_object_failure("a ranking index");
            Ref score(PyFloat_FromDouble(static_cast<double>(ranked[i].score)));
            if (!score) throw_object_failure("a ranking score");
            PyObject* pair = PyTuple_Pack(2, index.get(), score.get());
            if (!pair) throw_object_failure("a ranking entry");
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
        }
        return list.release();
    });
}

// ---------------------------------------------------------------------------
// Class and module

// PyModule_AddObjectRef for interpreters older than 3.10.
int add_object_ref(PyObject* module, const char* name, PyObject* value) {
    Py_INCREF(value);
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return -1;
    }
    return 0;
}

template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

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

// The module belongs to the first interpreter that initialises it.
PyObject* g_module = nullptr;
bool g_owner_known = false;
std::int64_t g_owner_id = 0;

bool prepare_type() {
    if (g_engine_type.tp_flags & Py_TPFLAGS_READY) return true;
    g_engine_type.tp_name = "tovrel_native.TovrelEngine";
    g_engine_type.tp_basicsize = sizeof(EngineObject);
    g_engine_type.tp_itemsize = 0;
    g_engine_type.tp_dealloc = engine_dealloc;
    g_engine_type.tp_flags = Py_TPFLAGS_DEFAULT;
    g_engine_type.tp_doc = nullptr;
    g_engine_type.tp_methods = g_engine_methods;
    g_engine_type.tp_new = engine_new;
    return PyType_Ready(&g_engine_type) == 0;
}

// Adds the class: the attribute and its entry in __all__ (created when the
// module has none yet).
bool add_class(PyObject* module) {
    if (add_object_ref(module, "TovrelEngine", reinterpret_cast<PyObject*>(&g_engine_type)) < 0)
        return false;
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    Ref name(PyUnicode_FromString("TovrelEngine"));
    if (!name) return false;
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "tovrel_native.__all__ is not a list");
        return false;
    }
    return PyList_Append(all.get(), name.get()) == 0;
}

PyObject* init_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    if (g_owner_known && id != g_owner_id) {
        PyErr_Format(PyExc_ImportError,
                     "tovrel_native can only be used from the interpreter that first imported it "
                     "(interpreter %lld); it cannot be imported in interpreter %lld",
                     static_cast<long long>(g_owner_id), static_cast<long long>(id));
        return nullptr;
    }
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    if (!prepare_type()) return nullptr;
    if (!g_internal_fault) {
        g_internal_fault = PyErr_NewExceptionWithDoc(
            "tovrel_native.InternalFault",
            "A violated invariant inside the engine abandoned the call; the engine is unchanged.",
            PyExc_BaseException, nullptr);
        if (!g_internal_fault) return nullptr;
    }
    Ref module(PyModule_Create2(&g_module_def, 1013));
    if (!module) return nullptr;
    if (!add_class(module.get())) return nullptr;
    if (add_object_ref(module.get(), "InternalFault", g_internal_fault) < 0) return nullptr;
    g_owner_known = true;
    g_owner_id = id;
    Py_INCREF(module.get());
    g_module = module.get();
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_tovrel_native(void) {
    try {
        return init_module();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "tovrel_native failed to initialise");
    }
    return nullptr;
}
