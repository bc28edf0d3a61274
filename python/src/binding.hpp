// What the two extension modules (tovrel_native from lib.cpp, tovrel._native
// from native.cpp) share: references, the mapping of C++ failures to Python
// exceptions, argument matching and conversion, loading, and the module's
// start-up. Each module includes this header once.
//
// Everything here has internal linkage (an unnamed namespace): each module is
// its own shared object with its own InternalFault class and owner, and no
// symbol of one may stand in for the other's.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assembly.hpp"
#include "fault.hpp"
#include "file_read.hpp"
#include "interrupt.hpp"
#include "safetensors.hpp"
#include "text.hpp"
#include "tokenizer.hpp"
#include "warning.hpp"

namespace {

// The C API version both modules are created with (PyModule_Create2).
constexpr int k_module_api_version = 1013;

// ---------------------------------------------------------------------------
// References and results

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

// The module's exception class for internal faults: set once per process by
// the module's start-up.
PyObject* g_internal_fault = nullptr;

// Writes the diagnostic line and raises InternalFault(message).
void raise_internal_fault(const std::string& message) {
    std::string line = message;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // The line ends at the first NUL, as C text does.
    tovrel::warn("[tovrel] internal fault: " + std::string(line.c_str()));
    Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;  // MemoryError is already set
    PyErr_SetObject(g_internal_fault, text.get());
}

// Turns the Python error raised while building an object the engine needs
// (a result, or an argument for the token callback) into a C++ exception:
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

// A new list of `make(item)` for every item (make returns a new reference, or
// nullptr with a Python error set, or throws itself); throws on failure like
// new_str, naming `list_what` or `item_what`.
template <class T, class F>
PyObject* new_list(const std::vector<T>& items, const char* list_what, const char* item_what, F&& make) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) throw_object_failure(list_what);
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = make(items[i]);
        if (!item) throw_object_failure(item_what);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

template <class T, class F>
PyObject* new_list(const std::vector<T>& items, const char* what, F&& make) {
    return new_list(items, what, what, std::forward<F>(make));
}

// Calls `callback(token_id, piece)` and drops its return value; false with the
// callback's exception pending when it raised. Throws (see
// throw_object_failure) when the arguments cannot be built.
bool call_token_callback(PyObject* callback, std::uint32_t id, std::string_view piece) {
    Ref token_id(PyLong_FromUnsignedLong(id));
    if (!token_id) throw_object_failure("the token id for the callback");
    Ref piece_str(new_str(piece));
    PyObject* call_args[2] = {token_id.get(), piece_str.get()};
    PyObject* result = PyObject_Vectorcall(callback, call_args, 2, nullptr);
    if (!result) return false;
    Py_DECREF(result);
    return true;
}

// ---------------------------------------------------------------------------
// C++ failures to Python exceptions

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
        return tovrel::length_errors_as_bad_alloc(body);
    } catch (const tovrel::Interrupted&) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const tovrel::InternalFault& fault) {
        raise_internal_fault(fault.message);
    } catch (const std::bad_alloc&) {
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
    Py_ssize_t required;  // the first `required` parameters have no default
    bool has_self;        // counted in the "takes N positional arguments" message
};

// Matches positional and keyword arguments to the parameters (all
// positional-or-keyword). `out` receives borrowed references; parameters
// without a value and with a default are left nullptr. Checks come in the
// interpreter's order: keywords (unknown, given twice), then surplus
// positional arguments, then missing ones.
bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs && i < sig.count; ++i) out[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < sig.count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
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
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", sig.qualname, takes,
                     takes == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        return false;
    }

    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) missing.push_back(sig.params[i]);
    }
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) names += missing.size() == 2 ? " and " : i + 1 == missing.size() ? ", and " : ", ";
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
// `label` ('str', 'bytes', 'tuple', 'Sequence', 'bool').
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

// Whether to_list asks the sequence for its length to presize the result.
enum class Presize : bool { No, FromLength };

// The sequence rule: not a str, must pass the sequence check, items taken from
// its iterator and converted by `convert_item` (which reports its own errors)
// until the first failure. With Presize::FromLength the result is first
// reserved from the sequence's length (a failing length is ignored).
template <class T, class F>
bool to_list(PyObject* obj, const char* param, std::vector<T>* out, F&& convert_item, Presize presize = Presize::No) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be extracted into a list");
        prefix_type_error(param);
        return false;
    }
    if (!PySequence_Check(obj)) {
        raise_conversion_error(param, obj, "Sequence");
        return false;
    }
    if (presize == Presize::FromLength) {
        Py_ssize_t hint = PySequence_Size(obj);
        if (hint < 0) {
            PyErr_Clear();
            hint = 0;
        }
        // The reported length is only a hint; a huge one must not allocate.
        constexpr Py_ssize_t max_presize = 1 << 16;
        out->reserve(static_cast<std::size_t>(hint < max_presize ? hint : max_presize));
    }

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

// A request of a batch: a (query, tools_json) tuple of two str.
struct TextPair {
    std::string query;
    std::string tools_json;
};

bool to_text_pair(PyObject* item, const char* param, TextPair* out) {
    if (!PyTuple_Check(item)) {
        raise_conversion_error(param, item, "tuple");
        return false;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(item);
    if (size != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
        return false;
    }
    return to_owned_text(PyTuple_GET_ITEM(item, 0), param, &out->query) &&
           to_owned_text(PyTuple_GET_ITEM(item, 1), param, &out->tools_json);
}

// top_k and other counts: an int (or int subtype) directly, anything else
// through its index protocol; negative or too large values raise the
// interpreter's OverflowError unchanged.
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

// Holds the receiver of a method call, type-checked and kept alive for the
// call (a token callback may drop the last other reference).
class Holder {
public:
    // False with TypeError set when `obj` is not a `class_name`.
    bool acquire(PyObject* obj, PyTypeObject* type, const char* class_name) {
        if (!PyObject_TypeCheck(obj, type)) {
            PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(obj), class_name);
            return false;
        }
        Py_INCREF(obj);
        ref_ = Ref(obj);
        return true;
    }
    PyObject* get() const { return ref_.get(); }

private:
    Ref ref_;
};

// tp_new of both engine classes: objects come from the static constructors.
PyObject* engine_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

// ---------------------------------------------------------------------------
// Loading (the same files, messages and order in both modules)

PyObject* raise_os_error(const std::string& message) {
    Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(PyExc_OSError, text.get());
    return nullptr;
}

// parse_container, from_vocab_text, assemble_engine; vocabulary text comes
// from `vocab` after the weights are parsed; `wrap` makes the module's object
// of the finished engine.
template <class VocabSource, class Wrap>
PyObject* build_engine(std::vector<std::uint8_t> weights, VocabSource&& vocab, Wrap&& wrap) {
    auto container = tovrel::parse_container(std::move(weights));
    if (!container) return raise_os_error(container.error().message);
    std::string vocab_text;
    if (auto error = vocab(&vocab_text)) return raise_os_error(*error);
    tovrel::Tokenizer tokenizer = tovrel::from_vocab_text(vocab_text);
    std::string().swap(vocab_text);
    auto engine = tovrel::assemble_engine(std::move(container).value(), std::move(tokenizer), &k_signals);
    if (!engine) return raise_os_error(engine.error().message);
    return wrap(std::move(engine).value());
}

// load(weights_path, vocab_path) after matching: both paths are converted,
// then the weights file is read, then the vocabulary file.
template <class Wrap>
PyObject* load_from_paths(PyObject* weights_path_arg, PyObject* vocab_path_arg, Wrap&& wrap) {
    std::string_view weights_path, vocab_path;
    if (!to_text(weights_path_arg, "weights_path", &weights_path)) return nullptr;
    if (!to_text(vocab_path_arg, "vocab_path", &vocab_path)) return nullptr;

    std::vector<std::uint8_t> weights;
    if (auto error = tovrel::binding::read_whole_file(weights_path, &weights)) return raise_os_error(*error);
    const auto vocab = [&](std::string* text) -> std::optional<std::string> {
        if (auto error = tovrel::binding::read_whole_file(vocab_path, text)) return error;
        if (!tovrel::is_valid_utf8(*text)) return std::string("stream did not contain valid UTF-8");
        return std::nullopt;
    };
    return build_engine(std::move(weights), vocab, wrap);
}

// from_bytes(weights, vocab) after matching, with the module's parameter names.
template <class Wrap>
PyObject* load_from_bytes(PyObject* weights_arg, const char* weights_param, PyObject* vocab_arg,
                          const char* vocab_param, Wrap&& wrap) {
    if (!PyBytes_Check(weights_arg)) {
        raise_conversion_error(weights_param, weights_arg, "bytes");
        return nullptr;
    }
    std::string_view vocab_text;
    if (!to_text(vocab_arg, vocab_param, &vocab_text)) return nullptr;

    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(weights_arg));
    std::vector<std::uint8_t> weights(data, data + PyBytes_GET_SIZE(weights_arg));
    const auto vocab = [&](std::string* text) -> std::optional<std::string> {
        text->assign(vocab_text);
        return std::nullopt;
    };
    return build_engine(std::move(weights), vocab, wrap);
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

// The module belongs to the first interpreter that initialises it.
PyObject* g_module = nullptr;
bool g_owner_known = false;
std::int64_t g_owner_id = 0;

// The module's init function: in the first interpreter, the module `create`
// made (a new reference, or nullptr with an error set) the first time and the
// same module afterwards; in any other interpreter ImportError.
template <class F>
PyObject* init_module(const char* name, F&& create) {
    try {
        const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id < 0) return nullptr;
        if (g_owner_known && id != g_owner_id) {
            PyErr_Format(PyExc_ImportError,
                         "%s can only be used from the interpreter that first imported it "
                         "(interpreter %lld); it cannot be imported in interpreter %lld",
                         name, static_cast<long long>(g_owner_id), static_cast<long long>(id));
            return nullptr;
        }
        if (g_module) {
            Py_INCREF(g_module);
            return g_module;
        }
        Ref module(create());
        if (!module) return nullptr;
        g_owner_known = true;
        g_owner_id = id;
        Py_INCREF(module.get());
        g_module = module.get();
        return module.release();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_Format(PyExc_ImportError, "%s failed to initialise", name);
    }
    return nullptr;
}

}  // namespace
