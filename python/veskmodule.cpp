// veskmodule.cpp - the Python module vesk: a database object over the native
// vesk API (include/vesk.h), with the mapping protocol, walks, transactions
// and the exception vesk.error.
//
// Every handle is opened with VESK_OPEN_ERRORS and no fatal function, so no
// failure of the library ends the interpreter: it comes back as an error
// code, which becomes vesk.error.  Each library call runs with the GIL
// released, under the database object's own lock (one handle, one thread at
// a time, and close() cannot pull the handle away from a call in progress);
// calls on different databases run in parallel.  Codes are read per handle
// with vesk_geterror() (per thread for a failed open), never from the
// process-wide vesk_errno, which other threads' calls also set.  The lock is
// never held while Python code runs, so it cannot deadlock with the GIL or
// with a finalizer that uses the same database.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vesk.h"

#ifndef VESK_PY_VERSION
#define VESK_PY_VERSION "0"
#endif

namespace {

PyObject *VeskError;              // vesk.error
PyTypeObject *BaseType;           // the C part of vesk.Database
PyTypeObject *DatabaseType;       // vesk.Database: BaseType and MutableMapping
PyTypeObject *KeyIteratorType;    // what iter(db) gives
PyTypeObject *TransactionType;    // what db.transaction() gives

struct DatabaseObject {
    PyObject_HEAD
    vesk_file_info *dbf;          // null once closed
    PyThread_type_lock lock;      // guards dbf
    PyObject *filename;           // str, for messages and repr
    int writer;
};

struct KeyIteratorObject {
    PyObject_HEAD
    DatabaseObject *db;
    PyObject *last;               // bytes: the key handed out last, the walk's cursor
    int state;                    // 0 not started, 1 walking, 2 ended
};

struct TransactionObject {
    PyObject_HEAD
    DatabaseObject *db;
    int active;                   // begun and not yet committed or rolled back
};

// What a library call left: its code and the errno that came with it.
struct Outcome {
    int code = 0;
    int sys_errno = 0;
};

// Runs body(dbf) with the GIL released, under the object's lock, the
// handle's code cleared before (vesk_clearerror) and read right after
// (vesk_geterror).  body gets the handle by reference (close() clears it,
// and leaves no code) and must not touch Python.  Returns false, without
// running body, when the database is closed.
template <typename Body>
bool run(DatabaseObject *self, Outcome &out, Body &&body) {
    bool open;
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    open = self->dbf != nullptr;
    if (open) {
        vesk_clearerror(self->dbf);
        body(self->dbf);
        if (self->dbf != nullptr) out.code = vesk_geterror(self->dbf, &out.sys_errno);
    }
    PyThread_release_lock(self->lock);
    Py_END_ALLOW_THREADS
    return open;
}

// ---- exceptions ---------------------------------------------------------

// Raises vesk.error for a library code.  A failed read, write or flush
// (VESK_ERR_IO) and a failed open of the file (VESK_ERR_FILE_OPEN) carry
// the system's errno, as OSError(errno, strerror, filename) does; other
// codes have no errno.  A failed open's detail (vesk_explain(): a refused
// or unreadable journal, named with the reason) follows the message.
// Returns null.
PyObject *raise_code(int code, int sys_errno, PyObject *filename, const std::string &detail = std::string()) {
    std::string text = vesk_strerror(code);
    if (!detail.empty()) text += " (" + detail + ")";
    const char *message = text.c_str();
    PyObject *exc;
    if ((code == VESK_ERR_IO || code == VESK_ERR_FILE_OPEN) && sys_errno != 0) {
        exc = PyObject_CallFunction(VeskError, "iNO", sys_errno,
                                    PyUnicode_FromFormat("%s: %s", message, std::strerror(sys_errno)),
                                    filename != nullptr ? filename : Py_None);
    } else {
        exc = PyObject_CallFunction(VeskError, "s", message);
        if (exc != nullptr) {
            PyObject *text = PyUnicode_FromString(message);
            if (text == nullptr || PyObject_SetAttrString(exc, "strerror", text) < 0) Py_CLEAR(exc);
            Py_XDECREF(text);
        }
    }
    if (exc == nullptr) return nullptr;
    PyObject *value = PyLong_FromLong(code);
    if (value == nullptr || PyObject_SetAttrString(exc, "code", value) < 0) {
        Py_XDECREF(value);
        Py_DECREF(exc);
        return nullptr;
    }
    Py_DECREF(value);
    PyErr_SetObject(VeskError, exc);
    Py_DECREF(exc);
    return nullptr;
}

PyObject *raise_outcome(DatabaseObject *self, const Outcome &out) {
    return raise_code(out.code, out.sys_errno, self->filename);
}

// The error for a database used after close(): vesk.error with code None.
PyObject *raise_closed() {
    PyErr_SetString(VeskError, "the database is closed");
    return nullptr;
}

PyObject *raise_key(PyObject *key) {
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

// ---- byte strings -------------------------------------------------------

// A key or content taken from Python: bytes-like objects as they are, str
// encoded as UTF-8.  The datum points into the object, which the caller
// keeps alive.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() {
        if (has_view_) PyBuffer_Release(&view_);
    }

    bool set(PyObject *obj, const char *what) {
        const char *ptr;
        Py_ssize_t size;
        if (PyUnicode_Check(obj)) {
            ptr = PyUnicode_AsUTF8AndSize(obj, &size);
            if (ptr == nullptr) return false;
        } else if (PyObject_CheckBuffer(obj)) {
            if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) return false;
            has_view_ = true;
            ptr = static_cast<const char *>(view_.buf);
            size = view_.len;
        } else {
            PyErr_Format(PyExc_TypeError, "vesk %s must be bytes or str, not %.100s", what,
                         Py_TYPE(obj)->tp_name);
            return false;
        }
        if (size > INT_MAX) {
            PyErr_Format(PyExc_ValueError, "vesk %s is too long (%zd bytes)", what, size);
            return false;
        }
        // The library wants a non-null pointer even for zero bytes.
        datum_.dptr = const_cast<char *>(ptr != nullptr ? ptr : "");
        datum_.dsize = static_cast<int>(size);
        return true;
    }

    datum get() const { return datum_; }

private:
    Py_buffer view_{};
    bool has_view_ = false;
    datum datum_{nullptr, 0};
};

// A datum handed out by the library as bytes; frees its dptr either way.
PyObject *take_bytes(datum d) {
    PyObject *result = PyBytes_FromStringAndSize(d.dptr, d.dsize);
    std::free(d.dptr);
    return result;
}

// ---- opening ------------------------------------------------------------

int flag_mode(const char *flag) {
    if (std::strlen(flag) == 1) {
        switch (flag[0]) {
        case 'r': return VESK_OPEN_READ;
        case 'w': return VESK_OPEN_EXISTING;
        case 'c': return VESK_OPEN_CREATE;
        case 'n': return VESK_OPEN_NEW;
        }
    }
    return -1;
}

PyDoc_STRVAR(open_doc,
"open($module, /, filename, flag='r', mode=0o666, *, block_size=0,\n"
"     cache_size=None, sync=False, lock=True, journal=True, shared=False,\n"
"     timeout=None)\n"
"--\n"
"\n"
"Open the vesk database in filename (str, bytes or a path object).\n"
"\n"
"flag: 'r' a reader of an existing database; 'w' a writer of an existing\n"
"file (never created); 'c' a writer, creating the file when it is missing;\n"
"'n' a writer of a new, empty database (an existing file is emptied).\n"
"mode: permission bits of a file created (less the umask).\n"
"block_size: block size of a new database (a power of two from 512; 0 or\n"
"less than 512 gives 1024).  cache_size: buckets the handle caches (at\n"
"least 10).  sync: flush after every update.  lock: hold the whole-file\n"
"lock (one writer or many readers).  journal: keep the rollback journal\n"
"that makes each update atomic across a crash (transactions need it).\n"
"shared: the shared mode, in which readers read beside one writer, each\n"
"read seeing a committed state (every opener of the database in the\n"
"shared mode).  timeout: seconds to wait while another handle holds the\n"
"lock (None: fail at once; a negative number: wait for ever).\n"
"\n"
"Raises vesk.error when the database cannot be opened.");

PyObject *vesk_open_py(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"filename", "flag", "mode", "block_size", "cache_size",
                                     "sync", "lock", "journal", "shared", "timeout", nullptr};
    PyObject *path = nullptr; // bytes, from PyUnicode_FSConverter
    const char *flag = "r";
    int mode = 0666, block_size = 0, sync = 0, lock = 1, journal = 1, shared = 0;
    PyObject *cache_size = Py_None, *timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|si$iOppppO:open", const_cast<char **>(keywords),
                                     PyUnicode_FSConverter, &path, &flag, &mode, &block_size,
                                     &cache_size, &sync, &lock, &journal, &shared, &timeout))
        return nullptr;
    // Milliseconds for vesk_open_wait: 0 tries once, -1 waits for ever.
    int timeout_ms = 0;
    if (timeout != Py_None) {
        const double seconds = PyFloat_AsDouble(timeout);
        if (seconds == -1.0 && PyErr_Occurred()) {
            Py_DECREF(path);
            return nullptr;
        }
        timeout_ms = seconds < 0 ? -1 : (seconds * 1000 >= INT_MAX ? INT_MAX : static_cast<int>(seconds * 1000));
    }
    int flags = flag_mode(flag);
    if (flags < 0) {
        Py_DECREF(path);
        PyErr_Format(PyExc_ValueError, "flag must be 'r', 'w', 'c' or 'n', not '%s'", flag);
        return nullptr;
    }
    int cache = 0;
    if (cache_size != Py_None) {
        long value = PyLong_AsLong(cache_size);
        if (value == -1 && PyErr_Occurred()) {
            Py_DECREF(path);
            return nullptr;
        }
        if (value < INT_MIN || value > INT_MAX) {
            Py_DECREF(path);
            PyErr_SetString(PyExc_OverflowError, "cache_size is out of range");
            return nullptr;
        }
        cache = static_cast<int>(value);
    }
    flags |= VESK_OPEN_ERRORS;
    if (sync) flags |= VESK_OPEN_SYNC;
    if (!lock) flags |= VESK_OPEN_NOLOCK;
    if (!journal) flags |= VESK_OPEN_NOJOURNAL;
    if (shared) flags |= VESK_OPEN_SHARED;

    auto *self = reinterpret_cast<DatabaseObject *>(DatabaseType->tp_alloc(DatabaseType, 0));
    if (self == nullptr) {
        Py_DECREF(path);
        return nullptr;
    }
    self->dbf = nullptr;
    self->writer = (flags & VESK_OPEN_MASK) != VESK_OPEN_READ;
    self->filename = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path));
    self->lock = PyThread_allocate_lock();
    if (self->filename == nullptr || self->lock == nullptr) {
        if (self->lock == nullptr && !PyErr_Occurred()) PyErr_NoMemory();
        Py_DECREF(path);
        Py_DECREF(self);
        return nullptr;
    }

    const char *name = PyBytes_AS_STRING(path);
    vesk_file_info *dbf;
    Outcome out;
    bool cache_refused = false;
    std::string detail;
    Py_BEGIN_ALLOW_THREADS
    // A failed open leaves its code in the thread's slot, a refused cache
    // size in the new handle's.
    dbf = vesk_open_wait(name, block_size, flags, mode, nullptr, timeout_ms);
    if (dbf != nullptr && cache_size != Py_None && vesk_setopt(dbf, VESK_OPT_CACHE_SIZE, &cache, sizeof cache) != 0) {
        cache_refused = true;
    }
    out.code = vesk_geterror(dbf, &out.sys_errno);
    if (dbf == nullptr) detail = vesk_explain();
    if (cache_refused) {
        vesk_close(dbf);
        dbf = nullptr;
    }
    Py_END_ALLOW_THREADS
    Py_DECREF(path);
    if (dbf == nullptr) {
        raise_code(out.code, out.sys_errno, self->filename, detail);
        Py_DECREF(self);
        return nullptr;
    }
    self->dbf = dbf;
    return reinterpret_cast<PyObject *>(self);
}

// ---- the database object -------------------------------------------------

void database_dealloc(PyObject *op) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    if (self->dbf != nullptr) {
        // No other reference exists, so no thread can be using the handle;
        // the GIL stays held, as the interpreter may be finalizing.
        vesk_close(self->dbf);
        self->dbf = nullptr;
    }
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    Py_XDECREF(self->filename);
    PyTypeObject *type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject *database_new(PyTypeObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "vesk databases are made by vesk.open()");
    return nullptr;
}

PyObject *database_repr(PyObject *op) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    return PyUnicode_FromFormat("<vesk.Database %R, %s%s>", self->filename,
                                self->writer ? "writer" : "reader", self->dbf == nullptr ? ", closed" : "");
}

// db[key]
PyObject *database_getitem(PyObject *op, PyObject *key) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    Bytes k;
    if (!k.set(key, "key")) return nullptr;
    datum result;
    Outcome out;
    if (!run(self, out, [&](vesk_file_info *&dbf) { result = vesk_fetch(dbf, k.get()); })) return raise_closed();
    if (result.dptr == nullptr) return out.code == VESK_ERR_ITEM_NOT_FOUND ? raise_key(key) : raise_outcome(self, out);
    return take_bytes(result);
}

// db[key] = value, del db[key]
int database_setitem(PyObject *op, PyObject *key, PyObject *value) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    Bytes k, v;
    if (!k.set(key, "key")) return -1;
    if (value != nullptr && !v.set(value, "value")) return -1;
    int rc;
    Outcome out;
    bool open = value != nullptr
                    ? run(self, out, [&](vesk_file_info *&dbf) { rc = vesk_store(dbf, k.get(), v.get(), VESK_STORE_REPLACE); })
                    : run(self, out, [&](vesk_file_info *&dbf) { rc = vesk_delete(dbf, k.get()); });
    if (!open) {
        raise_closed();
        return -1;
    }
    if (rc == 0) return 0;
    if (value == nullptr && out.code == VESK_ERR_ITEM_NOT_FOUND)
        raise_key(key);
    else
        raise_outcome(self, out);
    return -1;
}

// key in db
int database_contains(PyObject *op, PyObject *key) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    Bytes k;
    if (!k.set(key, "key")) return -1;
    int present;
    Outcome out;
    if (!run(self, out, [&](vesk_file_info *&dbf) { present = vesk_exists(dbf, k.get()); })) {
        raise_closed();
        return -1;
    }
    // vesk_exists() gives 0 for a refusal too; only then does it set a code
    // (run() cleared the handle's before the call).
    if (!present && out.code != VESK_NO_ERROR) {
        raise_outcome(self, out);
        return -1;
    }
    return present;
}

// len(db): a walk that counts, without making Python objects.
Py_ssize_t database_length(PyObject *op) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    Py_ssize_t count = 0;
    Outcome out;
    if (!run(self, out, [&](vesk_file_info *&dbf) {
            for (datum key = vesk_firstkey(dbf); key.dptr != nullptr;) {
                ++count;
                datum next = vesk_nextkey(dbf, key);
                std::free(key.dptr);
                key = next;
            }
        })) {
        raise_closed();
        return -1;
    }
    if (out.code != VESK_NO_ERROR) {
        raise_outcome(self, out);
        return -1;
    }
    return count;
}

PyObject *database_iter(PyObject *op) {
    auto *it = PyObject_New(KeyIteratorObject, KeyIteratorType);
    if (it == nullptr) return nullptr;
    Py_INCREF(op);
    it->db = reinterpret_cast<DatabaseObject *>(op);
    it->last = nullptr;
    it->state = 0;
    return reinterpret_cast<PyObject *>(it);
}

PyDoc_STRVAR(get_doc, "get($self, key, default=None, /)\n--\n\nThe content stored under key, or default when the key is absent.");

PyObject *database_get(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject *result = database_getitem(op, args[0]);
    if (result == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        result = nargs == 2 ? args[1] : Py_None;
        Py_INCREF(result);
    }
    return result;
}

// The first key, or the key after the given one: bytes, or None at the end.
PyObject *walk_step(DatabaseObject *self, PyObject *after) {
    Bytes k;
    if (after != nullptr && !k.set(after, "key")) return nullptr;
    datum key;
    Outcome out;
    if (!run(self, out, [&](vesk_file_info *&dbf) { key = after != nullptr ? vesk_nextkey(dbf, k.get()) : vesk_firstkey(dbf); }))
        return raise_closed();
    if (key.dptr != nullptr) return take_bytes(key);
    if (out.code != VESK_NO_ERROR) return raise_outcome(self, out);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(firstkey_doc, "firstkey($self, /)\n--\n\nThe first key of a walk over every key, or None for an empty database.");

PyObject *database_firstkey(PyObject *op, PyObject *) {
    return walk_step(reinterpret_cast<DatabaseObject *>(op), nullptr);
}

PyDoc_STRVAR(nextkey_doc,
"nextkey($self, key, /)\n--\n\n"
"The key after key in the walk, or None at its end (also when key is not\n"
"in the database).");

PyObject *database_nextkey(PyObject *op, PyObject *key) {
    return walk_step(reinterpret_cast<DatabaseObject *>(op), key);
}

PyDoc_STRVAR(reorganize_doc,
"reorganize($self, /)\n--\n\nRebuild the file compactly, winning back the space of deleted records (writers only).");

PyObject *database_reorganize(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    int rc;
    Outcome out;
    if (!run(self, out, [&](vesk_file_info *&dbf) { rc = vesk_reorganize(dbf); })) return raise_closed();
    if (rc != 0) return raise_outcome(self, out);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(sync_doc, "sync($self, /)\n--\n\nFlush the database file to the device.");

PyObject *database_sync(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    Outcome out;
    if (!run(self, out, [&](vesk_file_info *&dbf) { vesk_sync(dbf); })) return raise_closed();
    // vesk_sync() reports no flush result; a code is a failed handle's refusal.
    if (out.code != VESK_NO_ERROR) return raise_outcome(self, out);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(close_doc,
"close($self, /)\n--\n\n"
"Close the database (an open transaction is rolled back).  Closing a closed\n"
"database does nothing; any other use of it raises vesk.error.");

PyObject *database_close(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    Outcome out;
    run(self, out, [&](vesk_file_info *&dbf) {
        vesk_close(dbf);
        dbf = nullptr;
    });
    Py_RETURN_NONE;
}

PyObject *database_enter(PyObject *op, PyObject *) {
    if (reinterpret_cast<DatabaseObject *>(op)->dbf == nullptr) return raise_closed();
    Py_INCREF(op);
    return op;
}

PyObject *database_exit(PyObject *op, PyObject *) {
    return database_close(op, nullptr);
}

PyDoc_STRVAR(transaction_doc,
"transaction($self, /)\n--\n\n"
"A context manager around a transaction: entering it begins one, leaving it\n"
"commits, and leaving it by an exception rolls the database back to the\n"
"state at the beginning and lets the exception go on.  A crash inside the\n"
"transaction leaves the state at its beginning.  Writers with the journal\n"
"only; transactions do not nest.");

PyObject *database_transaction(PyObject *op, PyObject *) {
    auto *tx = PyObject_New(TransactionObject, TransactionType);
    if (tx == nullptr) return nullptr;
    Py_INCREF(op);
    tx->db = reinterpret_cast<DatabaseObject *>(op);
    tx->active = 0;
    return reinterpret_cast<PyObject *>(tx);
}

PyObject *database_closed(PyObject *op, void *) {
    return PyBool_FromLong(reinterpret_cast<DatabaseObject *>(op)->dbf == nullptr);
}

PyObject *database_filename(PyObject *op, void *) {
    PyObject *name = reinterpret_cast<DatabaseObject *>(op)->filename;
    Py_INCREF(name);
    return name;
}

PyMethodDef database_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(database_get)), METH_FASTCALL, get_doc},
    {"firstkey", database_firstkey, METH_NOARGS, firstkey_doc},
    {"nextkey", database_nextkey, METH_O, nextkey_doc},
    {"reorganize", database_reorganize, METH_NOARGS, reorganize_doc},
    {"sync", database_sync, METH_NOARGS, sync_doc},
    {"close", database_close, METH_NOARGS, close_doc},
    {"transaction", database_transaction, METH_NOARGS, transaction_doc},
    {"__enter__", database_enter, METH_NOARGS, nullptr},
    {"__exit__", database_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef database_getset[] = {
    {"closed", database_closed, nullptr, "True once the database is closed.", nullptr},
    {"filename", database_filename, nullptr, "The file name given to vesk.open().", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot base_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(database_dealloc)},
    {Py_tp_new, reinterpret_cast<void *>(database_new)},
    {Py_tp_repr, reinterpret_cast<void *>(database_repr)},
    {Py_tp_iter, reinterpret_cast<void *>(database_iter)},
    {Py_tp_methods, database_methods},
    {Py_tp_getset, database_getset},
    {Py_mp_subscript, reinterpret_cast<void *>(database_getitem)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(database_setitem)},
    {Py_mp_length, reinterpret_cast<void *>(database_length)},
    {Py_sq_contains, reinterpret_cast<void *>(database_contains)},
    {0, nullptr},
};

PyType_Spec base_spec = {"vesk._DatabaseBase", sizeof(DatabaseObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, base_slots};

// ---- the key iterator ----------------------------------------------------

void keyiter_dealloc(PyObject *op) {
    auto *it = reinterpret_cast<KeyIteratorObject *>(op);
    Py_XDECREF(it->last);
    Py_DECREF(it->db);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_Free(op);
    Py_DECREF(type);
}

PyObject *keyiter_next(PyObject *op) {
    auto *it = reinterpret_cast<KeyIteratorObject *>(op);
    if (it->state == 2) return nullptr;
    PyObject *key = walk_step(it->db, it->state == 0 ? nullptr : it->last);
    if (key == nullptr) return nullptr;
    if (key == Py_None) {
        Py_DECREF(key);
        it->state = 2;
        Py_CLEAR(it->last);
        return nullptr;
    }
    it->state = 1;
    Py_INCREF(key);
    Py_XSETREF(it->last, key);
    return key;
}

PyType_Slot keyiter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(keyiter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(keyiter_next)},
    {0, nullptr},
};

PyType_Spec keyiter_spec = {"vesk._KeyIterator", sizeof(KeyIteratorObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, keyiter_slots};

// ---- transactions --------------------------------------------------------

void transaction_dealloc(PyObject *op) {
    auto *tx = reinterpret_cast<TransactionObject *>(op);
    Py_DECREF(tx->db);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_Free(op);
    Py_DECREF(type);
}

PyObject *transaction_enter(PyObject *op, PyObject *) {
    auto *tx = reinterpret_cast<TransactionObject *>(op);
    int rc;
    Outcome out;
    if (!run(tx->db, out, [&](vesk_file_info *&dbf) { rc = vesk_begin(dbf); })) return raise_closed();
    if (rc != 0) return raise_outcome(tx->db, out);
    tx->active = 1;
    Py_INCREF(tx->db);
    return reinterpret_cast<PyObject *>(tx->db);
}

PyObject *transaction_exit(PyObject *op, PyObject *args) {
    auto *tx = reinterpret_cast<TransactionObject *>(op);
    PyObject *type = Py_None, *value = Py_None, *traceback = Py_None;
    if (!PyArg_UnpackTuple(args, "__exit__", 0, 3, &type, &value, &traceback)) return nullptr;
    if (!tx->active) Py_RETURN_FALSE;
    tx->active = 0;
    bool failing = type != Py_None;
    int rc;
    Outcome out;
    if (!run(tx->db, out, [&](vesk_file_info *&dbf) { rc = failing ? vesk_rollback(dbf) : vesk_commit(dbf); })) {
        // close() inside the block rolled the transaction back already: an
        // exception goes on as it is; a block that ended well hears that
        // its updates were not committed.
        if (failing) Py_RETURN_FALSE;
        return raise_closed();
    }
    if (rc != 0) return raise_outcome(tx->db, out);
    Py_RETURN_FALSE;
}

PyMethodDef transaction_methods[] = {
    {"__enter__", transaction_enter, METH_NOARGS, "Begin the transaction; gives the database."},
    {"__exit__", transaction_exit, METH_VARARGS, "Commit, or roll back when leaving by an exception."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot transaction_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(transaction_dealloc)},
    {Py_tp_methods, transaction_methods},
    {Py_tp_doc, const_cast<char *>("A transaction of a database, as db.transaction() gives it: entering\n"
                                   "begins it, leaving commits it or, by an exception, rolls it back.")},
    {0, nullptr},
};

PyType_Spec transaction_spec = {"vesk.Transaction", sizeof(TransactionObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, transaction_slots};

// ---- the module ------------------------------------------------------------

PyDoc_STRVAR(database_doc,
"A vesk database: a mutable mapping of bytes keys to bytes contents, made\n"
"by vesk.open().  Keys and contents may be bytes-like objects or str\n"
"(stored as UTF-8); keys and contents handed out are bytes.  len() and\n"
"iteration walk the whole file.  A store or delete during a walk may make\n"
"it miss or repeat keys; deleting the key the walk stands on ends it.\n"
"One database object may be shared by threads: its calls take turns.");

PyDoc_STRVAR(error_doc,
"The error of a vesk call, a subclass of OSError.  code is the library's\n"
"error code (one of the ERR_* constants; None for a closed database);\n"
"errno, strerror and filename are set as for OSError when the system\n"
"refused a read, write, flush or open (ERR_IO, ERR_FILE_OPEN).");

PyDoc_STRVAR(module_doc,
"vesk - the vesk key/value database: one database per file, bytes keys to\n"
"bytes contents, with whole-file locks, a rollback journal and\n"
"transactions.  vesk.open() gives a Database, a MutableMapping.");

PyMethodDef module_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vesk_open_py)), METH_VARARGS | METH_KEYWORDS, open_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "vesk", module_doc, -1, module_methods,
                          nullptr, nullptr, nullptr, nullptr};

struct Constant {
    const char *name;
    int value;
};

const Constant constants[] = {
    {"ERR_MALLOC", VESK_ERR_MALLOC},
    {"ERR_BLOCK_SIZE", VESK_ERR_BLOCK_SIZE},
    {"ERR_FILE_OPEN", VESK_ERR_FILE_OPEN},
    {"ERR_FILE_WRITE", VESK_ERR_FILE_WRITE},
    {"ERR_FILE_SEEK", VESK_ERR_FILE_SEEK},
    {"ERR_FILE_READ", VESK_ERR_FILE_READ},
    {"ERR_BAD_MAGIC", VESK_ERR_BAD_MAGIC},
    {"ERR_EMPTY_DATABASE", VESK_ERR_EMPTY_DATABASE},
    {"ERR_CANT_BE_READER", VESK_ERR_CANT_BE_READER},
    {"ERR_CANT_BE_WRITER", VESK_ERR_CANT_BE_WRITER},
    {"ERR_READER_CANT_DELETE", VESK_ERR_READER_CANT_DELETE},
    {"ERR_READER_CANT_STORE", VESK_ERR_READER_CANT_STORE},
    {"ERR_READER_CANT_REORGANIZE", VESK_ERR_READER_CANT_REORGANIZE},
    {"ERR_ITEM_NOT_FOUND", VESK_ERR_ITEM_NOT_FOUND},
    {"ERR_REORGANIZE_FAILED", VESK_ERR_REORGANIZE_FAILED},
    {"ERR_CANNOT_REPLACE", VESK_ERR_CANNOT_REPLACE},
    {"ERR_ILLEGAL_DATA", VESK_ERR_ILLEGAL_DATA},
    {"ERR_OPT_ALREADY_SET", VESK_ERR_OPT_ALREADY_SET},
    {"ERR_OPT_REJECTED", VESK_ERR_OPT_REJECTED},
    {"ERR_UNSPLITTABLE", VESK_ERR_UNSPLITTABLE},
    {"ERR_FILE_TOO_LARGE", VESK_ERR_FILE_TOO_LARGE},
    {"ERR_IO", VESK_ERR_IO},
    {"ERR_DAMAGED", VESK_ERR_DAMAGED},
    {"ERR_NEEDS_ROLLBACK", VESK_ERR_NEEDS_ROLLBACK},
    {"ERR_NOT_WRITER", VESK_ERR_NOT_WRITER},
    {"ERR_TX_OPEN", VESK_ERR_TX_OPEN},
    {"ERR_NO_TX", VESK_ERR_NO_TX},
    {"ERR_NO_JOURNAL", VESK_ERR_NO_JOURNAL},
    {"ERR_BAD_JOURNAL", VESK_ERR_BAD_JOURNAL},
};

// vesk.Database: the C base with collections.abc.MutableMapping after it,
// made by the ABC's metaclass as a class statement would, so the mixin
// methods (keys, items, values, setdefault, pop, update, ...) come with it
// and isinstance(db, MutableMapping) holds.
PyTypeObject *make_database_type(PyObject *base) {
    PyObject *abc = PyImport_ImportModule("collections.abc");
    if (abc == nullptr) return nullptr;
    PyObject *mapping = PyObject_GetAttrString(abc, "MutableMapping");
    Py_DECREF(abc);
    if (mapping == nullptr) return nullptr;
    PyObject *result = nullptr;
    PyObject *slots = PyTuple_New(0);
    PyObject *ns = Py_BuildValue("{s:s,s:s,s:s,s:O}", "__module__", "vesk", "__qualname__", "Database",
                                 "__doc__", database_doc, "__slots__", slots);
    if (ns != nullptr) {
        result = PyObject_CallFunction(reinterpret_cast<PyObject *>(Py_TYPE(mapping)), "s(OO)O", "Database",
                                       base, mapping, ns);
    }
    Py_XDECREF(ns);
    Py_XDECREF(slots);
    Py_DECREF(mapping);
    if (result != nullptr && !PyType_Check(result)) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_TypeError, "vesk.Database is not a type");
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(result);
}

} // namespace

PyMODINIT_FUNC PyInit_vesk(void) {
    PyObject *module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;

    PyObject *dict = Py_BuildValue("{s:O}", "code", Py_None);
    VeskError = dict != nullptr ? PyErr_NewExceptionWithDoc("vesk.error", error_doc, PyExc_OSError, dict) : nullptr;
    Py_XDECREF(dict);
    BaseType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&base_spec));
    KeyIteratorType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&keyiter_spec));
    TransactionType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&transaction_spec));
    if (VeskError == nullptr || BaseType == nullptr || KeyIteratorType == nullptr || TransactionType == nullptr)
        goto fail;
    DatabaseType = make_database_type(reinterpret_cast<PyObject *>(BaseType));
    if (DatabaseType == nullptr) goto fail;

    if (PyModule_AddObjectRef(module, "error", VeskError) < 0 ||
        PyModule_AddObjectRef(module, "Database", reinterpret_cast<PyObject *>(DatabaseType)) < 0 ||
        PyModule_AddObjectRef(module, "Transaction", reinterpret_cast<PyObject *>(TransactionType)) < 0 ||
        PyModule_AddStringConstant(module, "version", vesk_version) < 0 ||
        PyModule_AddStringConstant(module, "__version__", VESK_PY_VERSION) < 0)
        goto fail;
    for (const Constant &c : constants) {
        if (PyModule_AddIntConstant(module, c.name, c.value) < 0) goto fail;
    }
    return module;

fail:
    Py_DECREF(module);
    return nullptr;
}
