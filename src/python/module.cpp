// The module frame: registration, argument matching and conversion, the
// released section, and turning outcomes into arrays, bytes and exceptions.
// This is the only file that talks to the interpreter and to NumPy; the pixel
// work lives in plain C++ behind the operation headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_15_API_VERSION
#include <numpy/arrayobject.h>

// GNU's C++ runtime ends a thread (pthread_exit) by a forced unwinding that
// catch (...) sees and must let go on. Windows ends a thread without
// unwinding its stack, and other runtimes have no such exception type.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define KELVOR_FORCED_UNWIND 1
#else
#define KELVOR_FORCED_UNWIND 0
#endif

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/holds.hpp"
#include "png/read.hpp"
#include "png/write.hpp"
#include "dds/read_dds.hpp"
#include "warp/warp.hpp"

namespace {

using kelvor::Buffer;
using kelvor::Failure;
using kelvor::Image;
using kelvor::Outcome;

// ---------------------------------------------------------------------------
// Failures

// A broken invariant or an unexpected fault: raised to Python as the
// internal-failure exception, never as an ordinary Exception.
struct InternalError : std::runtime_error {
    InternalError(const std::string& message,
                  std::source_location where = std::source_location::current())
        : std::runtime_error(message), where(where) {}
    std::source_location where;
};

// An interpreter call failed and left its error set: the call ends with
// that error, untouched.
struct PythonError {};

constexpr const char* GENERIC_FAILURE = "unexpected failure inside kelvor_native";

// Set on a thread that the interpreter ends while it waits to take the lock
// back (a daemon thread at interpreter exit is ended with pthread_exit). The
// unwinding that follows runs without the lock, so it must not touch any
// interpreter object: the references it holds are left as they are.
thread_local bool t_lock_lost = false;

// Takes the interpreter lock back. The interpreter may end this thread inside
// PyEval_RestoreThread; the mark is then set by the unwinding, under any C++
// runtime.
void restore_thread(PyThreadState* state) {
    struct MarkIfEnded {
        bool returned = false;
        ~MarkIfEnded() {
            if (!returned) t_lock_lost = true;
        }
    } mark;
    PyEval_RestoreThread(state);
    mark.returned = true;
}

// ---------------------------------------------------------------------------
// Process-wide objects, each created once, by the first call that needs it.
//
// A creation calls into the interpreter, which may let other threads run in
// the middle of it (with the interpreter lock, at a thread switch; on an
// interpreter built without it, at any moment), so every creation has a mutex
// that keeps the threads asking for it meanwhile waiting until it is done.
// They wait with their thread state detached: the creating thread can always
// take the interpreter lock back, and a stop-the-world pause of a
// free-threaded interpreter never waits for a thread that waits for the
// creation. The mutex is recursive, so a creation that runs Python code which
// calls this module again (an import hook, a finalizer) repeats the creation
// on that thread instead of waiting for itself.
class Once {
public:
    // Runs make() unless a run of it has returned before; make() throws on
    // failure, and then the next call tries again.
    template <class F>
    void run(F&& make) {
        if (done_.load(std::memory_order_acquire)) return;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) wait_detached(lock);
        if (done_.load(std::memory_order_relaxed)) return;
        make();
        done_.store(true, std::memory_order_release);
    }

private:
    static void wait_detached(std::unique_lock<std::recursive_mutex>& lock) {
        PyThreadState* state = PyEval_SaveThread();
        lock.lock();
        restore_thread(state);
    }

    std::atomic<bool> done_{false};
    std::recursive_mutex mutex_;
};

// A process-wide object: make() returns a new reference, or nullptr with an
// error set (thrown as PythonError). Never released: it lives as long as the
// process.
class LazyObject {
public:
    template <class F>
    PyObject* get(F&& make) {
        once_.run([&] {
            PyObject* made = make();
            if (!made) throw PythonError{};
            if (object_) {
                Py_DECREF(made);  // a nested call on this thread made it first
            } else {
                object_ = made;
            }
        });
        return object_;
    }

private:
    Once once_;
    PyObject* object_ = nullptr;
};

LazyObject g_internal_error;  // exception class
LazyObject g_owner_type;      // buffer owner class
Once g_numpy;                 // NumPy's C API table, PyArray_API
// Never destroyed: a daemon thread that the interpreter ends at exit drops
// its holds while it unwinds, which may be after static destructors ran.
kelvor::HoldRegistry& g_holds = *new kelvor::HoldRegistry;

LazyObject g_str_all, g_str_name, g_str_add_note;  // interned names

PyObject* interned(const char* text, LazyObject& slot) {
    return slot.get([&] { return PyUnicode_InternFromString(text); });
}
PyObject* str_all() { return interned("__all__", g_str_all); }
PyObject* str_name() { return interned("__name__", g_str_name); }
PyObject* str_add_note() { return interned("add_note", g_str_add_note); }

// The class, or nullptr with the error of its creation set.
PyObject* internal_error_class() {
    try {
        return g_internal_error.get([] {
            return PyErr_NewExceptionWithDoc(
                "kelvor_native.InternalError",
                "A broken invariant or unexpected fault inside kelvor_native. It derives from "
                "BaseException so that it is not mistaken for a problem with the input.",
                PyExc_BaseException, nullptr);
        });
    } catch (const PythonError&) {
        return nullptr;
    }
}

// Sets the internal-failure exception as the current error and reports it on
// standard error with where it happened.
void raise_internal(const char* message, const std::source_location& where) {
    std::fprintf(stderr, "kelvor_native: internal failure at %s:%u: %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), message);
    std::fflush(stderr);
    PyObject* cls = internal_error_class();
    if (!cls) return;  // creating the class failed; its error stays set
    PyErr_SetString(cls, message);
}

// Runs the body of an entry point and turns every C++ failure into the
// Python exception it stands for. `fail` is the entry's failure value.
template <class R, class F>
R guarded(R fail, F&& body) {
    try {
        return body();
#if KELVOR_FORCED_UNWIND
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: let the unwinding go on
#endif
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) raise_internal(GENERIC_FAILURE, std::source_location::current());
    } catch (const InternalError& e) {
        raise_internal(e.what(), e.where);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal(*e.what() ? e.what() : GENERIC_FAILURE, std::source_location::current());
#if KELVOR_FORCED_UNWIND
    } catch (...) {
        raise_internal(GENERIC_FAILURE, std::source_location::current());
#endif
    }
    // (libc++abi gives the unwinding that ends a thread no type of its own
    // and cannot pass it on from a catch (...): there the clauses above,
    // which name every type the module throws, are the whole list.)
    return fail;
}

// An interpreter call that must produce an object but did not: its pending
// error is reported as unraisable and the call ends as an internal failure.
[[noreturn]] void lost_object(const char* what,
                              std::source_location where = std::source_location::current()) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    throw InternalError(std::string("could not create ") + what, where);
}

// ---------------------------------------------------------------------------
// Owned references

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) : o_(o) {}  // steals
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(o_, other.o_);
        return *this;
    }
    ~Ref() {
        if (!t_lock_lost) Py_XDECREF(o_);
    }
    PyObject* get() const { return o_; }
    PyObject* release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
};

Ref checked(PyObject* o) {
    if (!o) throw PythonError{};
    return Ref(o);
}

std::string utf8(PyObject* str) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(str, &n);
    if (!s) throw PythonError{};
    return std::string(s, static_cast<std::size_t>(n));
}

void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PythonError{};
}

std::string type_name(PyObject* obj) {
    PyObject* name = PyType_GetQualName(Py_TYPE(obj));
    if (name) {
        Ref owned(name);
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(name, &n)) {
            return std::string(s, static_cast<std::size_t>(n));
        }
    }
    PyErr_Clear();
    return "<failed to extract type name>";
}

[[noreturn]] void raise_not_instance(PyObject* obj, const char* expected) {
    if (obj == Py_None) {
        raise_type_error(std::string("'None' is not an instance of '") + expected + "'");
    }
    raise_type_error("'" + type_name(obj) + "' object is not an instance of '" + expected + "'");
    throw PythonError{};
}

// ---------------------------------------------------------------------------
// Argument matching

struct Signature {
    const char* function;            // "warp"
    const char* const* parameters;   // names in order
    int count;
};

std::string quoted_list(const Signature& sig, PyObject* const* slots) {
    std::string names;
    int missing = 0;
    int total = 0;
    for (int i = 0; i < sig.count; ++i) total += slots[i] == nullptr;
    for (int i = 0; i < sig.count; ++i) {
        if (slots[i]) continue;
        if (missing > 0) {
            if (total == 2) {
                names += " and ";
            } else {
                names += missing == total - 1 ? ", and " : ", ";
            }
        }
        names += "'";
        names += sig.parameters[i];
        names += "'";
        ++missing;
    }
    return names;
}

// Fills slots[0 .. count) with borrowed references to the arguments.
void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** slots) {
    const std::string fn = std::string(sig.function) + "()";
    if (nargs > sig.count) {
        raise_type_error(fn + " takes " + std::to_string(sig.count) +
                         " positional arguments but " + std::to_string(nargs) + " were given");
    }
    for (int i = 0; i < sig.count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        if (nkw < 0) throw PythonError{};
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            if (!key) throw PythonError{};
            const std::string name = utf8(key);
            int slot = -1;
            for (int i = 0; i < sig.count; ++i) {
                if (name == sig.parameters[i]) slot = i;
            }
            if (slot < 0) {
                raise_type_error(fn + " got an unexpected keyword argument '" + name + "'");
            }
            if (slots[slot]) {
                raise_type_error(fn + " got multiple values for argument '" + name + "'");
            }
            slots[slot] = args[nargs + k];
        }
    }
    int missing = 0;
    for (int i = 0; i < sig.count; ++i) missing += slots[i] == nullptr;
    if (missing) {
        raise_type_error(fn + " missing " + std::to_string(missing) + " required positional " +
                         (missing == 1 ? "argument" : "arguments") + ": " +
                         quoted_list(sig, slots));
    }
}

// Adds "while processing '{name}'" to the pending exception. A failure to
// add the note is discarded and the exception is left as it was.
void add_argument_note(const char* name) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    const std::string note = std::string("while processing '") + name + "'";
    PyObject* text = PyUnicode_FromString(note.c_str());
    PyObject* method = nullptr;
    try {
        method = text ? str_add_note() : nullptr;
    } catch (const PythonError&) {
    }
    PyObject* r = method ? PyObject_CallMethodObjArgs(exc, method, text, nullptr) : nullptr;
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    Py_XDECREF(text);
    PyErr_SetRaisedException(exc);
}

// ---------------------------------------------------------------------------
// NumPy

void numpy_failure(const std::string& detail) {
    throw InternalError("Failed to access NumPy array API capsule: " + detail);
}

std::string pending_error_text() {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return "unknown error";
    Ref owned(exc);
    PyObject* s = PyObject_Str(exc);
    if (!s) {
        PyErr_Clear();
        return type_name(exc);
    }
    Ref text(s);
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s, &n);
    if (!c) {
        PyErr_Clear();
        return type_name(exc);
    }
    return type_name(exc) + ": " + std::string(c, static_cast<std::size_t>(n));
}

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }
std::string hex(unsigned v) {
    std::string s;
    do {
        s.insert(s.begin(), hex_digit(v));
        v >>= 4;
    } while (v);
    return s;
}

// Takes NumPy's C API table from its _ARRAY_API capsule and checks that this
// NumPy can serve a module built against NumPy 2 headers for the 1.15 API.
void load_numpy() {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) numpy_failure(pending_error_text());
    Ref version(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) numpy_failure(pending_error_text());
    Ref lib(PyImport_ImportModule("numpy.lib"));
    if (!lib) numpy_failure(pending_error_text());
    Ref parsed(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
    if (!parsed) numpy_failure(pending_error_text());
    Ref major_obj(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major_obj) numpy_failure(pending_error_text());
    const long major = PyLong_AsLong(major_obj.get());
    if (major == -1 && PyErr_Occurred()) numpy_failure(pending_error_text());

    const char* multiarray = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
    Ref module(PyImport_ImportModule(multiarray));
    if (!module) numpy_failure(pending_error_text());
    Ref capsule(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) numpy_failure(pending_error_text());
    if (!PyCapsule_CheckExact(capsule.get())) numpy_failure("_ARRAY_API is not a capsule");
    void** api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!api) numpy_failure(pending_error_text());

    // The checks read the table through the header macros, so install it
    // first and put back what was there if any check fails.
    void** const before = PyArray_API;
    PyArray_API = api;
    const unsigned abi = PyArray_GetNDArrayCVersion();
    const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    std::string problem;
    if (abi > NPY_VERSION) {
        problem = "module compiled against ABI version 0x" + hex(NPY_VERSION) +
                  " but this version of numpy is 0x" + hex(abi);
    } else if (feature < NPY_1_15_API_VERSION) {
        problem = "module was compiled against NumPy C-API version 0x" +
                  hex(NPY_1_15_API_VERSION) +
                  " (NumPy 1.15) but the running NumPy has C-API version 0x" + hex(feature);
    } else if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        problem = "module compiled as little endian, but detected different endianness at runtime";
    }
    if (!problem.empty()) {
        PyArray_API = before;
        numpy_failure(problem);
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(feature);
}

// Every call reads PyArray_API (through the header macros) only after this,
// which orders its reads after the table's installation on another thread.
void ensure_numpy() { g_numpy.run(load_numpy); }

// A converted array argument: a new reference plus its read-only hold.
class ArrayArg {
public:
    ArrayArg() = default;
    ArrayArg(const ArrayArg&) = delete;
    ArrayArg& operator=(const ArrayArg&) = delete;
    ~ArrayArg() {
        if (hold_) g_holds.release(hold_);
    }

    void take(PyObject* obj, std::uint64_t hold) {
        ref_ = Ref(Py_NewRef(obj));
        hold_ = hold;
    }
    PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(ref_.get()); }
    std::uint64_t extent(int axis) const {
        return static_cast<std::uint64_t>(PyArray_DIM(array(), axis));
    }
    std::uint64_t elements() const { return extent(0) * extent(1) * extent(2); }

private:
    Ref ref_;
    std::uint64_t hold_ = 0;
};

kelvor::HoldRegistry::Range memory_range(PyArrayObject* a) {
    auto base = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
    std::uintptr_t lo = base;
    std::uintptr_t hi = base;
    const int nd = PyArray_NDIM(a);
    for (int i = 0; i < nd; ++i) {
        const npy_intp n = PyArray_DIM(a, i);
        if (n == 0) return {base, base};
        const npy_intp step = PyArray_STRIDE(a, i) * (n - 1);
        if (step < 0) {
            lo += step;
        } else {
            hi += step;
        }
    }
    return {lo, hi + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(a))};
}

// The checks of an array argument, in order: array type, 3 dimensions,
// dtype, then the read-only hold.
void convert_array(PyObject* obj, int type_num, const char* wanted, ArrayArg& out) {
    ensure_numpy();
    if (!PyArray_Check(obj)) raise_not_instance(obj, "ndarray");
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(a) != 3) {
        raise_type_error("dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(a)) +
                         ", to=3");
    }
    PyArray_Descr* want = PyArray_DescrFromType(type_num);
    if (!want) throw PythonError{};
    PyArray_Descr* have = PyArray_DESCR(a);
    const bool same = have == want || PyArray_EquivTypes(have, want);
    Py_DECREF(want);
    if (!same) {
        Ref text = checked(PyObject_Str(reinterpret_cast<PyObject*>(have)));
        raise_type_error("type mismatch:\n from=" + utf8(text.get()) + ", to=" + wanted);
    }
    const std::uint64_t hold = g_holds.acquire(memory_range(a), false);
    if (!hold) raise_type_error("The given array is already borrowed");
    out.take(obj, hold);
}

void convert_array_argument(PyObject* obj, const char* name, int type_num, const char* wanted,
                            ArrayArg& out) {
    try {
        convert_array(obj, type_num, wanted, out);
    } catch (const PythonError&) {
        add_argument_note(name);
        throw;
    }
}

std::span<const std::uint8_t> convert_bytes_argument(PyObject* obj, const char* name) {
    if (!PyBytes_Check(obj)) {
        try {
            raise_not_instance(obj, "bytes");
        } catch (const PythonError&) {
            add_argument_note(name);
            throw;
        }
    }
    const char* data = PyBytes_AsString(obj);
    const Py_ssize_t size = PyBytes_Size(obj);
    if (!data || size < 0) throw PythonError{};
    return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

// Arrays are read in place in row-major order, so anything that is not
// C-contiguous and aligned is refused instead of being copied. (A
// Fortran-ordered array would be read in the wrong order, so it is refused
// too; an array with no elements is never read and always passes.)
void check_contiguous(const ArrayArg& arg) {
    if (arg.elements() == 0) return;
    PyArrayObject* a = arg.array();
    const int flags = PyArray_FLAGS(a);
    if (!(flags & NPY_ARRAY_ALIGNED) || !(flags & NPY_ARRAY_C_CONTIGUOUS) || !PyArray_DATA(a)) {
        raise_type_error("The given array is not contiguous or is misaligned.");
    }
}

// ---------------------------------------------------------------------------
// Results

struct BufferOwner {
    PyObject_HEAD
    std::uint8_t* data;
    std::uint64_t length;
    std::uint64_t capacity;
    void (*release)(void*);
};

void owner_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* owner = reinterpret_cast<BufferOwner*>(self);
    if (owner->data && owner->release) owner->release(owner->data);
    owner->data = nullptr;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

int owner_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

PyType_Slot g_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(owner_traverse)},
    {Py_tp_doc, const_cast<char*>("Owns the memory of an array made by kelvor_native.")},
    {0, nullptr},
};
PyType_Spec g_owner_spec = {
    "kelvor_native._BufferOwner", sizeof(BufferOwner), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_owner_slots};

PyTypeObject* owner_type() {
    try {
        return reinterpret_cast<PyTypeObject*>(
            g_owner_type.get([] { return PyType_FromSpec(&g_owner_spec); }));
    } catch (const PythonError&) {
        lost_object("the buffer owner class");
    }
}

void free_buffer(void* p) { std::free(p); }

PyObject* make_array(Image image) {
    ensure_numpy();
    const std::uint64_t d0 = image.height, d1 = image.width, d2 = image.channels;
    if (image.pixels.size() != d0 * d1 * d2) {
        PyErr_SetString(PyExc_ValueError, "result buffer does not match its shape");
        throw PythonError{};
    }
    PyTypeObject* type = owner_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref owner_ref(alloc(type, 0));
    if (!owner_ref) lost_object("the buffer owner");
    auto* owner = reinterpret_cast<BufferOwner*>(owner_ref.get());
    owner->length = image.pixels.size();
    owner->capacity = image.pixels.size();
    owner->data = image.pixels.release();
    owner->release = free_buffer;

    npy_intp dims[3] = {static_cast<npy_intp>(d0), static_cast<npy_intp>(d1),
                        static_cast<npy_intp>(d2)};
    const bool empty = d0 == 0 || d1 == 0 || d2 == 0;
    npy_intp strides[3] = {empty ? 0 : static_cast<npy_intp>(d1 * d2),
                           empty ? 0 : static_cast<npy_intp>(d2), empty ? 0 : 1};
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_UBYTE);
    if (!descr) lost_object("the uint8 dtype");
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 3, dims, strides, owner->data,
                                           NPY_ARRAY_WRITEABLE, nullptr);
    if (!array) lost_object("the result array");
    Ref array_ref(array);
    // SetBaseObject takes over the owner's reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner_ref.release()) < 0) {
        lost_object("the result array's base");
    }
    return array_ref.release();
}

PyObject* make_bytes(const Buffer& buffer) {
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                static_cast<Py_ssize_t>(buffer.size()));
    if (!bytes) lost_object("the result bytes");
    return bytes;
}

void raise_failure(const Failure& failure) {
    if (failure.out_of_memory) {
        PyErr_SetString(PyExc_MemoryError, failure.message.c_str());
        throw PythonError{};
    }
    Ref text(PyUnicode_DecodeUTF8(failure.message.data(),
                                  static_cast<Py_ssize_t>(failure.message.size()), "replace"));
    if (!text) lost_object("the failure message");
    PyErr_SetObject(PyExc_ValueError, text.get());
    throw PythonError{};
}

// Runs `work` with the interpreter lock released. Whatever it throws is
// carried back and rethrown once the lock is held again.
template <class F>
auto released(F&& work) -> decltype(work()) {
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr error;
    std::optional<decltype(work())> result;
    try {
        result.emplace(work());
    } catch (...) {
        error = std::current_exception();
    }
    restore_thread(state);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

PyObject* finish(Outcome<Image>&& outcome) {
    if (!outcome.ok()) raise_failure(outcome.failure());
    return make_array(std::move(outcome.value()));
}

// ---------------------------------------------------------------------------
// Entry points

const char* const WARP_PARAMS[] = {"image", "uv"};
const char* const DATA_PARAMS[] = {"data"};
const char* const IMAGE_PARAMS[] = {"image"};

PyObject* warp_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[2];
        match_arguments({"warp", WARP_PARAMS, 2}, args, nargs, kwnames, slots);
        // Destroyed in reverse order: the UV map's hold goes first.
        ArrayArg image;
        convert_array_argument(slots[0], "image", NPY_UBYTE, "uint8", image);
        ArrayArg uv;
        convert_array_argument(slots[1], "uv", NPY_FLOAT, "float32", uv);

        const std::uint64_t height = image.extent(0), width = image.extent(1),
                            channels = image.extent(2);
        const std::uint64_t size = uv.extent(0);
        if (uv.extent(2) != 2) {
            raise_failure({"Expected an image and a UV map of two values per pixel"});
        }
        if (channels == 0 || size != uv.extent(1) || width == 0 || height == 0 || channels > 4) {
            raise_failure({"Expected a square UV map and an image of 1 to 4 channels"});
        }
        check_contiguous(image);
        check_contiguous(uv);

        kelvor::WarpInput in;
        in.image = static_cast<const std::uint8_t*>(PyArray_DATA(image.array()));
        in.height = height;
        in.width = width;
        in.channels = channels;
        in.uv = static_cast<const float*>(PyArray_DATA(uv.array()));
        in.size = size;
        return finish(released([&] { return kelvor::warp(in); }));
    });
}

PyObject* read_dds_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        match_arguments({"read_dds", DATA_PARAMS, 1}, args, nargs, kwnames, slots);
        const auto data = convert_bytes_argument(slots[0], "data");
        return finish(released([&] { return kelvor::read_dds(data); }));
    });
}

PyObject* read_png_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        match_arguments({"read_png", DATA_PARAMS, 1}, args, nargs, kwnames, slots);
        const auto data = convert_bytes_argument(slots[0], "data");
        return finish(released([&] { return kelvor::read_png(data); }));
    });
}

PyObject* write_png_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        match_arguments({"write_png", IMAGE_PARAMS, 1}, args, nargs, kwnames, slots);
        ArrayArg image;
        convert_array_argument(slots[0], "image", NPY_UBYTE, "uint8", image);
        const std::uint64_t channels = image.extent(2);
        if (channels != 3 && channels != 4) raise_failure({"Expected an RGB or RGBA image"});
        check_contiguous(image);
        const auto* pixels = static_cast<const std::uint8_t*>(PyArray_DATA(image.array()));
        const std::uint64_t height = image.extent(0), width = image.extent(1);
        Outcome<Buffer> outcome = released(
            [&] { return kelvor::write_png(pixels, height, width, channels); });
        if (!outcome.ok()) raise_failure(outcome.failure());
        return make_bytes(outcome.value());
    });
}

// ---------------------------------------------------------------------------
// Module definition

template <class F>
PyCFunction fastcall(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

PyMethodDef g_warp_def = {
    "warp", fastcall(warp_entry), METH_FASTCALL | METH_KEYWORDS,
    "warp(image, uv)\n--\n\nThe image sampled bilinearly at each output pixel's source UV, (size, "
    "size, 2), edges clamped, then rounded. An\nRGBA image with some alpha under 200 is sampled "
    "with its colour premultiplied by alpha, so colour hidden under\nalpha can't bleed into "
    "edges.\n\nThe arithmetic of the converter's NumPy code, in its order and its float widths, "
    "so the pixels are the same."};
PyMethodDef g_read_dds_def = {
    "read_dds", fastcall(read_dds_entry), METH_FASTCALL | METH_KEYWORDS,
    "read_dds(data)\n--\n\nA DDS texture's top level, (height, width, channels): RGB if its DX10 "
    "header says its alpha is unused, else RGBA."};
PyMethodDef g_read_png_def = {
    "read_png", fastcall(read_png_entry), METH_FASTCALL | METH_KEYWORDS,
    "read_png(data)\n--\n\nA PNG's pixels, (height, width, channels). RGB and RGBA as stored, as "
    "Pillow reads them: 16-bit samples cut to\ntheir high byte, a transparent colour ignored. A "
    "palette is expanded, to RGBA where it has transparency; grey keeps\nits one channel (two "
    "with alpha)."};
PyMethodDef g_write_png_def = {
    "write_png", fastcall(write_png_entry), METH_FASTCALL | METH_KEYWORDS,
    "write_png(image)\n--\n\nAn RGB or RGBA image, (height, width, 3 or 4), as PNG bytes: only its "
    "header, pixels and end."};

// Creates the function bound to the module and publishes it under its name,
// appending the name to __all__ first.
void add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = checked(PyModule_GetNameObject(module));
    Ref function = checked(PyCMethod_New(def, module, module_name.get(), nullptr));
    module_name = Ref();

    Ref name = checked(PyObject_GetAttr(function.get(), str_name()));
    if (!PyUnicode_Check(name.get())) raise_not_instance(name.get(), "str");

    Ref all(PyObject_GetAttr(module, str_all()));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttr(module, str_all(), all.get()) < 0) throw PythonError{};
    }
    if (!PyList_Check(all.get())) raise_not_instance(all.get(), "list");
    if (PyList_Append(all.get(), name.get()) < 0) {
        PyErr_Clear();
        throw InternalError("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) throw PythonError{};
}

int module_exec(PyObject* module) {
    return guarded<int>(-1, [&] {
        for (PyMethodDef* def : {&g_read_png_def, &g_read_dds_def, &g_warp_def, &g_write_png_def}) {
            add_function(module, def);
        }
        return 0;
    });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "kelvor_native", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kelvor_native() { return PyModuleDef_Init(&g_module); }
