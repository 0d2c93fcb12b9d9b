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
//
// Each database object counts the changes made through it to its set of
// keys (stores of new keys, deletes, clear(), reorganize(), a rollback);
// an iterator remembers the count it began with and raises RuntimeError at
// its next step once the count has moved, as a dict's iterator does, since
// a walk over a changed file may miss or repeat keys.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "vesk.h"
#include "veskformat.h"

#ifndef VESK_PY_VERSION
// Used only when the build gives no value of its own. It becomes vesk.__version__ and is separate
// from vesk.version, which carries the library's vesk_version.
#define VESK_PY_VERSION "0"
#endif

namespace {

PyObject *VeskError;              // vesk.error
PyObject *ShelfOpener;            // shelve.Shelf, imported at first use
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
    unsigned long long changes;   // changes to the set of keys made through this object
};

struct KeyIteratorObject {
    PyObject_HEAD
    DatabaseObject *db;
    PyObject *last;               // bytes: the key handed out last, the walk's cursor
    int state;                    // 0 not started, 1 walking, 2 ended
    unsigned long long changes;   // the database's count of changes when the walk began
};

// The transaction itself belongs to the library's handle. active only records that this object
// began one, so that __exit__ knows whether it has anything to end.
struct TransactionObject {
    PyObject_HEAD
    DatabaseObject *db;
    int active;                   // begun and not yet committed or rolled back
};

// What a library call left: its code and the errno that came with it.
struct Outcome {
    // Both stay 0 when run() finds the database closed, as the body never runs then. Callers must
    // look at run()'s result before they read them.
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

// The subclasses of vesk.error that are also the OSError subclass Python
// raises for the same errno, so that `except FileNotFoundError` catches a
// missing database as it catches a missing file of open().
struct ErrnoClass {
    const char *name;             // the name in the module, the builtin's
    PyObject **builtin;
    std::vector<int> errnos;
    PyObject *type = nullptr;
};

std::vector<ErrnoClass> &errno_classes() {
    static std::vector<ErrnoClass> classes = {
        {"FileNotFoundError", &PyExc_FileNotFoundError, {ENOENT}},
        {"FileExistsError", &PyExc_FileExistsError, {EEXIST}},
        {"PermissionError", &PyExc_PermissionError, {EACCES, EPERM}},
        {"IsADirectoryError", &PyExc_IsADirectoryError, {EISDIR}},
        {"NotADirectoryError", &PyExc_NotADirectoryError, {ENOTDIR}},
        {"InterruptedError", &PyExc_InterruptedError, {EINTR}},
        {"BlockingIOError", &PyExc_BlockingIOError, {EAGAIN, EWOULDBLOCK}}, // one value on Linux
    };
    return classes;
}

PyObject *error_type(int sys_errno) {
    for (const ErrnoClass &c : errno_classes())
        for (int e : c.errnos)
            if (e == sys_errno) return c.type;
    return VeskError;
}

// Raises vesk.error (or its subclass for the errno) for a library code
// with the message text.  With the system's errno it is made as
// OSError(errno, text, filename) is; without one errno stays None, and
// strerror and filename are set all the same.  The exception carries the
// code in `code`.  Returns null.
PyObject *raise_error(int code, int sys_errno, PyObject *filename, const std::string &text) {
    PyObject *type = error_type(sys_errno);
    PyObject *exc;
    if (sys_errno != 0) {
        exc = PyObject_CallFunction(type, "isO", sys_errno, text.c_str(), filename != nullptr ? filename : Py_None);
    } else {
        exc = PyObject_CallFunction(type, "s", text.c_str());
        PyObject *message = exc != nullptr ? PyUnicode_FromString(text.c_str()) : nullptr;
        if (message == nullptr || PyObject_SetAttrString(exc, "strerror", message) < 0 ||
            (filename != nullptr && PyObject_SetAttrString(exc, "filename", filename) < 0))
            Py_CLEAR(exc);
        Py_XDECREF(message);
    }
    if (exc == nullptr) return nullptr;
    PyObject *value = PyLong_FromLong(code);
    if (value == nullptr || PyObject_SetAttrString(exc, "code", value) < 0) {
        Py_XDECREF(value);
        Py_DECREF(exc);
        return nullptr;
    }
    Py_DECREF(value);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    return nullptr;
}

// Raises the error of a code with the code's message.  A failed read,
// write or flush (VESK_ERR_IO) and a failed open of the file
// (VESK_ERR_FILE_OPEN) carry the system's errno and add its reason; other
// codes have none.  A failed open's detail (vesk_explain(): a refused or
// unreadable journal, named with the reason) follows in parentheses.
PyObject *raise_code(int code, int sys_errno, PyObject *filename, const std::string &detail = std::string()) {
    if (code != VESK_ERR_IO && code != VESK_ERR_FILE_OPEN) sys_errno = 0;
    std::string text = vesk_strerror(code);
    if (!detail.empty()) text += " (" + detail + ")";
    if (sys_errno != 0) text += std::string(": ") + std::strerror(sys_errno);
    return raise_error(code, sys_errno, filename, text);
}

// Why a file that an open refused is no database, as vesktool says it:
// a directory (raised as IsADirectoryError, as open() raises it), an empty
// file, a file without vesk's magic number at its start; or the reading of
// the code when the file is a database with a damaged header.  Empty when
// the code says enough (a missing file, a lock, a journal, ...).
struct OpenRefusal {
    int sys_errno;
    std::string text;
};

OpenRefusal explain_refusal(const char *name, int code, int sys_errno) {
    std::error_code ec;
    const std::filesystem::path path(name);
    if (std::filesystem::is_directory(path, ec)) return {EISDIR, std::strerror(EISDIR)};
    if (code != VESK_ERR_FILE_READ && code != VESK_ERR_BAD_MAGIC && code != VESK_ERR_EMPTY_DATABASE)
        return {sys_errno, ""};
    if (!std::filesystem::is_regular_file(path, ec)) return {0, ""};
    if (std::filesystem::file_size(path, ec) == 0 && !ec)
        return {0, "empty file: not a vesk database (a writer's open makes one)"};
    unsigned char b[4] = {0, 0, 0, 0};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(b), sizeof b);
    const uint32_t magic = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    if (in.gcount() != 4 || magic != static_cast<uint32_t>(VESK_HEADER_MAGIC))
        return {0, "not a vesk database (no vesk magic number at its start)"};
    if (code == VESK_ERR_BAD_MAGIC) return {0, std::string(vesk_strerror(code)) + " (its header is damaged)"};
    if (code == VESK_ERR_FILE_READ)
        return {0, std::string(vesk_strerror(code)) +
                       " (the file is shorter than its header says: cut short or not a vesk database)"};
    return {0, ""};
}

PyObject *raise_open_failure(const char *name, int code, int sys_errno, PyObject *filename, const std::string &detail) {
    const OpenRefusal why = detail.empty() ? explain_refusal(name, code, sys_errno) : OpenRefusal{sys_errno, ""};
    if (why.text.empty()) return raise_code(code, sys_errno, filename, detail);
    return raise_error(code, why.sys_errno, filename, why.text);
}

// str() of a vesk.error: OSError's "[Errno N] text: 'file'", and without an
// errno "text: 'file'" (OSError would write "[Errno None]").
PyObject *error_str(PyObject *, PyObject *self) {
    PyObject *err = PyObject_GetAttrString(self, "errno");
    if (err == nullptr) return nullptr;
    const bool no_errno = err == Py_None;
    Py_DECREF(err);
    PyObject *filename = PyObject_GetAttrString(self, "filename");
    PyObject *strerror = filename != nullptr ? PyObject_GetAttrString(self, "strerror") : nullptr;
    PyObject *result = nullptr;
    if (strerror != nullptr) {
        if (no_errno && filename != Py_None && strerror != Py_None)
            result = PyUnicode_FromFormat("%S: %R", strerror, filename);
        else
            result = reinterpret_cast<PyTypeObject *>(PyExc_OSError)->tp_str(self);
    }
    Py_XDECREF(filename);
    Py_XDECREF(strerror);
    return result;
}

PyMethodDef error_str_def = {"__str__", error_str, METH_O, nullptr};

// Call it only after run() returned true and the result showed a failure. With a code of 0 it
// would still raise, with the library's text for no error.
PyObject *raise_outcome(DatabaseObject *self, const Outcome &out) {
    return raise_code(out.code, out.sys_errno, self->filename);
}

// The error for a database used after close(): vesk.error with code None.
PyObject *raise_closed() {
    // The exception is made from the text alone, so its code comes from the class attribute and is
    // None. Callers can tell a closed database from a library error by that.
    PyErr_SetString(VeskError, "the database is closed");
    return nullptr;
}

PyObject *raise_key(PyObject *key) {
    // The caller's own object goes into the KeyError, not its encoded bytes: db['a'] on a missing
    // key gives KeyError('a'), not KeyError(b'a').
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
    // A copy would release the same buffer view a second time in its destructor.
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() {
        // Runs on every way out of the calling function, also after a failed set() that had
        // already taken the view. The calling function must hold the GIL at that point, which it
        // does because run() has taken it back before returning.
        if (has_view_) PyBuffer_Release(&view_);
    }

    // Call it once per object: a second buffer would overwrite view_ and the first one would never
    // be released. On false a Python exception is set and get() must not be used.
    bool set(PyObject *obj, const char *what) {
        const char *ptr;
        Py_ssize_t size;
        if (PyUnicode_Check(obj)) {
            // The UTF-8 form is cached inside the str object, so the pointer lives as long as the
            // str and nothing has to be released. A str with a lone surrogate cannot be encoded
            // and fails here with UnicodeEncodeError.
            ptr = PyUnicode_AsUTF8AndSize(obj, &size);
            if (ptr == nullptr) return false;
        } else if (PyObject_CheckBuffer(obj)) {
            // PyBUF_SIMPLE asks for one contiguous run of bytes, so a stepped slice such as
            // memoryview(b'abcd')[::2] is refused with BufferError. While the view is held a
            // bytearray cannot be resized, which keeps the pointer valid while run() works without
            // the GIL.
            if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) return false;
            has_view_ = true;
            ptr = static_cast<const char *>(view_.buf);
            size = view_.len;
        } else {
            PyErr_Format(PyExc_TypeError, "vesk %s must be bytes or str, not %.100s", what,
                         Py_TYPE(obj)->tp_name);
            return false;
        }
        // dsize is an int, while Python sizes are wider on 64-bit systems. A key of 2147483648
        // bytes is one more than INT_MAX, and the cast below would give a wrong length without
        // this check.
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
    // Callers pass only a datum whose dptr is not null: for a null pointer
    // PyBytes_FromStringAndSize would return a bytes object with uninitialised content, not an
    // error.
    PyObject *result = PyBytes_FromStringAndSize(d.dptr, d.dsize);
    std::free(d.dptr);
    return result;
}

// ---- opening ------------------------------------------------------------

int flag_mode(const char *flag) {
    // Only a flag of exactly one letter is looked at, so 'rw' and the empty string both end in -1.
    // The caller turns that into ValueError before anything is opened.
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
"mode: permission bits of a file created (less the umask; 0o666).\n"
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
"A writer also keeps the journal <filename>-journal beside the file until\n"
"it is closed.  Raises vesk.error, with the file name in filename and in\n"
"the message, when the database cannot be opened: for a missing file also\n"
"a FileNotFoundError, for a directory an IsADirectoryError, for a file\n"
"the system refuses a PermissionError; a file that is no vesk database\n"
"says so; a database another handle holds has the code ERR_CANT_BE_WRITER\n"
"or ERR_CANT_BE_READER.  ValueError for an unknown flag.");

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
    self->changes = 0;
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
    if (dbf == nullptr) {
        raise_open_failure(name, out.code, out.sys_errno, self->filename, detail);
        Py_DECREF(path);
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(path);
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
    // Calling vesk.Database() ends here. vesk_open_py() does not pass through this function,
    // because it calls tp_alloc directly.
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
    // Only an absent key becomes KeyError. A read error or damaged file raises vesk.error, so
    // get() and the mapping's mixin methods cannot mistake it for a missing key.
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
    bool replaced = false;
    Outcome out;
    // A new key is stored by an insert; a present key's content is replaced
    // in its own slot, which leaves a walk's order alone, so only the insert
    // and the delete count as changes.
    bool open = value != nullptr ? run(self, out, [&](vesk_file_info *&dbf) {
        rc = vesk_store(dbf, k.get(), v.get(), VESK_STORE_INSERT);
        if (rc == 1) {
            replaced = true;
            rc = vesk_store(dbf, k.get(), v.get(), VESK_STORE_REPLACE);
        }
    })
                                 : run(self, out, [&](vesk_file_info *&dbf) { rc = vesk_delete(dbf, k.get()); });
    if (!open) {
        raise_closed();
        return -1;
    }
    if (rc == 0) {
        if (!replaced) self->changes++;
        return 0;
    }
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

// len(db): the buckets' own counts (vesk_count), no record read.
Py_ssize_t database_length(PyObject *op) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    int count = -1;
    Outcome out;
    if (!run(self, out, [&](vesk_file_info *&dbf) { count = vesk_count(dbf); })) {
        raise_closed();
        return -1;
    }
    if (count < 0) {
        raise_outcome(self, out);
        return -1;
    }
    return count;
}

// bool(db): whether a first key exists, so at most one key is read.
int database_bool(PyObject *op) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    datum key;
    Outcome out;
    if (!run(self, out, [&](vesk_file_info *&dbf) { key = vesk_firstkey(dbf); })) {
        raise_closed();
        return -1;
    }
    if (key.dptr != nullptr) {
        std::free(key.dptr);
        return 1;
    }
    if (out.code != VESK_NO_ERROR) {
        raise_outcome(self, out);
        return -1;
    }
    return 0;
}

PyObject *database_iter(PyObject *op) {
    auto *it = PyObject_New(KeyIteratorObject, KeyIteratorType);
    if (it == nullptr) return nullptr;
    Py_INCREF(op);
    it->db = reinterpret_cast<DatabaseObject *>(op);
    it->last = nullptr;
    it->state = 0;
    it->changes = it->db->changes;
    return reinterpret_cast<PyObject *>(it);
}

PyDoc_STRVAR(get_doc, "get($self, key, default=None, /)\n--\n\nThe content stored under key, or default when the key is absent.");

PyObject *database_get(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    // Takes the place of the mixin's get(), because the C base stands before MutableMapping in the
    // bases of vesk.Database.
    PyObject *result = database_getitem(op, args[0]);
    // Only the KeyError for an absent key is replaced by the default. A closed database, a read
    // error or a key of the wrong type still raises.
    if (result == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        result = nargs == 2 ? args[1] : Py_None;
        // args holds borrowed references, while the caller of the method expects one of its own.
        Py_INCREF(result);
    }
    return result;
}

// The first key, or the key after the given one: bytes, or None at the end.
PyObject *walk_step(DatabaseObject *self, PyObject *after) {
    // Gives a new reference in every case but an error: bytes for a key, None for the end. Null
    // always comes with an exception set, and keyiter_next() depends on that difference.
    Bytes k;
    if (after != nullptr && !k.set(after, "key")) return nullptr;
    datum key;
    Outcome out;
    // The cursor is the key itself, not a position kept in this module. Several walks over one
    // database can therefore go on side by side, each with its own last key.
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

PyDoc_STRVAR(clear_doc,
"clear($self, /)\n--\n\n"
"Delete every record (writers only), in time linear in the records.  With\n"
"the journal it is one update: a crash leaves every record or none, and\n"
"inside a transaction it is part of that transaction.  The file keeps its\n"
"size (the space is reused by later stores); reorganize() shrinks it.");

// Deletes every record: walks a batch of keys, deletes them, and goes on
// from the key after the batch, which stays.  A delete may move a later
// key of its bucket into an earlier slot, which this walk then passes by,
// so the walks repeat from the first key until one finds none.  The
// batches bound the memory, and each walk goes through the file once.
// Returns the code and errno of the first failure ({0, 0} when done).
Outcome clear_all(vesk_file_info *dbf) {
    constexpr size_t BATCH = 4096;
    Outcome failure;
    auto failed = [&] {
        failure.code = vesk_geterror(dbf, &failure.sys_errno);
        return failure.code != VESK_NO_ERROR;
    };
    std::vector<std::string> batch;
    for (datum key = vesk_firstkey(dbf); key.dptr != nullptr; key = vesk_firstkey(dbf)) {
        while (key.dptr != nullptr) {
            batch.clear();
            while (key.dptr != nullptr && batch.size() < BATCH) {
                batch.emplace_back(key.dptr, static_cast<size_t>(key.dsize));
                datum next = vesk_nextkey(dbf, key);
                std::free(key.dptr);
                key = next;
            }
            if (key.dptr == nullptr && failed()) return failure;
            for (const std::string &k : batch) {
                if (vesk_delete(dbf, datum{const_cast<char *>(k.data()), static_cast<int>(k.size())}) != 0) {
                    std::free(key.dptr);
                    failed();
                    return failure;
                }
            }
        }
    }
    failed();
    return failure;
}

PyObject *database_clear(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    Outcome failure;
    Outcome out;
    const bool writer = self->writer != 0;
    if (!run(self, out, [&](vesk_file_info *&dbf) {
            if (!writer) {
                // The library's own refusal of a reader's delete, even for
                // an empty database.
                vesk_delete(dbf, datum{const_cast<char *>(""), 0});
                failure.code = vesk_geterror(dbf, &failure.sys_errno);
                return;
            }
            // Refused without the journal or inside the caller's
            // transaction: then the deletes go as they are.
            const bool own = vesk_begin(dbf) == 0;
            failure = clear_all(dbf);
            if (own) {
                if (failure.code == VESK_NO_ERROR) {
                    if (vesk_commit(dbf) != 0) failure.code = vesk_geterror(dbf, &failure.sys_errno);
                } else {
                    vesk_rollback(dbf);
                }
            }
        }))
        return raise_closed();
    self->changes++;
    if (failure.code != VESK_NO_ERROR) return raise_outcome(self, failure);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(reorganize_doc,
"reorganize($self, /, *, block_size=0, record_by_record=False)\n--\n\n"
"Rebuild the file compactly, winning back the space of deleted records\n"
"(writers only, outside a transaction).  The records go to a new file\n"
"beside it, which then replaces the file under its name; the database\n"
"goes on with it.  block_size gives the rebuilt file another block size\n"
"(0 keeps it); record_by_record stores the records one by one into the new\n"
"file instead of packing them.  A walk begun before raises RuntimeError at\n"
"its next step.");

PyObject *database_reorganize(PyObject *op, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"block_size", "record_by_record", nullptr};
    int block_size = 0, record_by_record = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$ip:reorganize", const_cast<char **>(keywords), &block_size,
                                     &record_by_record))
        return nullptr;
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    int rc;
    Outcome out;
    const int flags = record_by_record ? VESK_REORG_RECORD_BY_RECORD : 0;
    if (!run(self, out, [&](vesk_file_info *&dbf) { rc = vesk_reorganize_with(dbf, block_size, flags); }))
        return raise_closed();
    if (rc != 0) return raise_outcome(self, out);
    self->changes++; // the rebuilt file walks in another order
    Py_RETURN_NONE;
}

PyDoc_STRVAR(sync_doc,
"sync($self, /)\n--\n\n"
"Flush the database file to the device (inside a transaction nothing is\n"
"committed yet, so nothing is flushed).  Every update is in the file when\n"
"its call returns; sync() makes it survive a power loss (or open the\n"
"database with sync=True).");

PyObject *database_sync(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<DatabaseObject *>(op);
    Outcome out;
    // The body has no result to keep, so the code left in out is the only sign of a refusal.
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
    // The result of run() is not needed: false means the database was closed before, which is
    // allowed. The body sets the handle to null while the lock is still held, so a thread waiting
    // for that lock finds the database closed.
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
    // Gives None, which is false, so an exception raised inside the with block goes on after the
    // database is closed.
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
    // Nothing is begun yet: the library is first called by __enter__, so an object that is made
    // and never entered has no effect on the database.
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
    {"clear", database_clear, METH_NOARGS, clear_doc},
    {"reorganize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(database_reorganize)),
     METH_VARARGS | METH_KEYWORDS, reorganize_doc},
    {"sync", database_sync, METH_NOARGS, sync_doc},
    {"close", database_close, METH_NOARGS, close_doc},
    {"transaction", database_transaction, METH_NOARGS, transaction_doc},
    {"__enter__", database_enter, METH_NOARGS, "Give the database itself, for a with statement."},
    {"__exit__", database_exit, METH_VARARGS, "Close the database at the end of a with statement."},
    {nullptr, nullptr, 0, nullptr},
};

// Neither attribute has a setter, so Python code can only read them.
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
    {Py_tp_doc, const_cast<char *>("The part of vesk.Database written in C (see vesk.Database).")},
    {Py_mp_subscript, reinterpret_cast<void *>(database_getitem)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(database_setitem)},
    {Py_mp_length, reinterpret_cast<void *>(database_length)},
    {Py_nb_bool, reinterpret_cast<void *>(database_bool)},
    {Py_sq_contains, reinterpret_cast<void *>(database_contains)},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is required: make_database_type() derives vesk.Database from this type, and
// Python refuses to derive from a type without the flag.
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
    // Once raised, the error stays: the walk cannot go on correctly.
    if (it->changes != it->db->changes) {
        PyErr_SetString(PyExc_RuntimeError, "vesk database changed during iteration");
        return nullptr;
    }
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
    {Py_tp_doc, const_cast<char *>("A walk over a database's keys, as iter(db) gives it: bytes keys in the\n"
                                   "file's order; RuntimeError once the keys changed through the database.")},
    {0, nullptr},
};

// With instantiation from Python forbidden, database_iter() is the only maker of iterators, so db
// is never null in the functions above.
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
    // active is set only after this check. When the begin is refused, for example because a
    // transaction is already open on the handle, this object does not claim it.
    if (rc != 0) return raise_outcome(tx->db, out);
    tx->active = 1;
    // The with statement binds its target to the database, not to the transaction, so "with
    // db.transaction() as d" gives d the same object as db.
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
    if (failing) tx->db->changes++; // the rollback brought back the keys of the beginning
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
"A vesk database, made by vesk.open(): a MutableMapping of bytes keys to\n"
"bytes contents, with every dict method (get, setdefault, pop, popitem,\n"
"update, keys, values, items, clear, ...).\n"
"\n"
"Keys and contents may be bytes-like objects or str (stored as UTF-8);\n"
"keys and contents handed out are bytes.  An absent key raises KeyError;\n"
"a failure raises vesk.error.  len() adds up the buckets' counts without\n"
"reading a record; bool() reads one key at most.\n"
"\n"
"Iteration (iter(db), keys(), values(), items()) walks the file in its own\n"
"order.  Replacing the content of a key that is present does not disturb a\n"
"walk; storing a new key, deleting, clear(), reorganize() or a rolled-back\n"
"transaction through this object makes the walk raise RuntimeError at its\n"
"next step, as a dict's iterator does.  To delete while walking, walk a\n"
"copy: for k in list(db): del db[k].\n"
"\n"
"A database is a context manager that closes it.  One database object may\n"
"be shared by threads: its calls take turns.  Other methods: firstkey(),\n"
"nextkey(), transaction(), reorganize(), sync(), close().");

PyDoc_STRVAR(error_doc,
"The error of a vesk call, a subclass of OSError.\n"
"\n"
"code: the library's error code (one of the ERR_* constants; None for a\n"
"closed database).  filename: the database's file name.  strerror: the\n"
"message.  errno: the system's code when the system refused a read,\n"
"write, flush or open (ERR_IO, ERR_FILE_OPEN) or the file is a directory,\n"
"else None.  For the usual errnos the exception is also the builtin\n"
"OSError subclass (vesk.FileNotFoundError is both vesk.error and\n"
"FileNotFoundError; also FileExistsError, PermissionError,\n"
"IsADirectoryError, NotADirectoryError, InterruptedError and\n"
"BlockingIOError), so `except FileNotFoundError` catches a missing\n"
"database as it catches a missing file.");

PyDoc_STRVAR(module_doc,
"vesk - the vesk key/value database: one database per file, bytes keys to\n"
"bytes contents, with whole-file locks, a rollback journal and\n"
"transactions.\n"
"\n"
"    import vesk\n"
"    with vesk.open('data.db', 'c') as db:    # a Database, a MutableMapping\n"
"        db[b'apple'] = b'red'                # str is stored as UTF-8\n"
"        db[b'apple'], len(db), list(db)      # b'red', 1, [b'apple']\n"
"        with db.transaction():               # committed at the end,\n"
"            del db[b'apple']                 # rolled back by an exception\n"
"    with vesk.open_shelf('objects.db') as shelf:   # a shelve.Shelf\n"
"        shelf['config'] = {'size': 3}\n"
"\n"
"open(filename, flag) opens a database: 'r' to read, 'w' to write an\n"
"existing one, 'c' to write and create it when missing, 'n' to write a\n"
"new, empty one; one writer or many readers hold a file at once.\n"
"open_shelf() opens one as a shelve.Shelf of pickled objects.  Failures\n"
"raise vesk.error (an OSError: errno, strerror, filename, and the\n"
"library's code in code); an absent key raises KeyError.  I/O errors and\n"
"damage never end the interpreter.  See help(vesk.open),\n"
"help(vesk.Database), help(vesk.error).\n"
"\n"
"vesk.version is the library's version text, vesk.__version__ the\n"
"module's; the ERR_* constants are the codes of vesk.error.code.");

PyDoc_STRVAR(open_shelf_doc,
"open_shelf($module, /, filename, flag='c', protocol=None, writeback=False)\n"
"--\n"
"\n"
"Open the vesk database in filename as a shelve.Shelf: a mapping of str\n"
"keys (stored as UTF-8) to any objects that pickle can write.\n"
"\n"
"flag is vesk.open()'s ('c' by default: create the file when missing).\n"
"protocol: the pickle protocol (None: pickle's default).  writeback: keep\n"
"every entry read in memory and write them all back at sync() and\n"
"close(), so that changes to mutable entries (shelf['k'].append(x)) are\n"
"kept.  The shelf is a context manager; closing it closes the database.\n"
"Raises vesk.error as vesk.open() does.");

PyObject *vesk_open_shelf_py(PyObject *module, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"filename", "flag", "protocol", "writeback", nullptr};
    PyObject *filename;
    const char *flag = "c";
    PyObject *protocol = Py_None;
    int writeback = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|sOp:open_shelf", const_cast<char **>(keywords), &filename,
                                     &flag, &protocol, &writeback))
        return nullptr;
    if (ShelfOpener == nullptr) {
        PyObject *shelve = PyImport_ImportModule("shelve");
        if (shelve == nullptr) return nullptr;
        ShelfOpener = PyObject_GetAttrString(shelve, "Shelf");
        Py_DECREF(shelve);
        if (ShelfOpener == nullptr) return nullptr;
    }
    PyObject *open_args = Py_BuildValue("(Os)", filename, flag);
    if (open_args == nullptr) return nullptr;
    PyObject *db = vesk_open_py(module, open_args, nullptr);
    Py_DECREF(open_args);
    if (db == nullptr) return nullptr;
    PyObject *shelf = PyObject_CallFunction(ShelfOpener, "OOO", db, protocol, writeback ? Py_True : Py_False);
    if (shelf == nullptr) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Py_XDECREF(database_close(db, nullptr));
        PyErr_Restore(type, value, traceback);
    }
    Py_DECREF(db);
    return shelf;
}

PyMethodDef module_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vesk_open_py)), METH_VARARGS | METH_KEYWORDS, open_doc},
    {"open_shelf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vesk_open_shelf_py)),
     METH_VARARGS | METH_KEYWORDS, open_shelf_doc},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 says that the module keeps its state in C globals, here the types, the exception
// and call_lock, and so cannot be set up separately for sub-interpreters.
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
    // The empty __slots__ keeps instances free of a __dict__, so a misspelt attribute assignment
    // on a database raises AttributeError. If the tuple could not be made, Py_BuildValue fails on
    // the null as well, and the one check of ns covers both.
    PyObject *slots = PyTuple_New(0);
    PyObject *ns = Py_BuildValue("{s:s,s:s,s:s,s:O}", "__module__", "vesk", "__qualname__", "Database",
                                 "__doc__", database_doc, "__slots__", slots);
    if (ns != nullptr) {
        // The base must come before the mapping: lookup then finds the C methods first, and the
        // abstract ones of MutableMapping count as implemented. The other way round, its
        // __getitem__ and the rest would hide them.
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

    PyObject *str_func = PyCFunction_New(&error_str_def, nullptr);
    PyObject *str_method = str_func != nullptr ? PyInstanceMethod_New(str_func) : nullptr;
    Py_XDECREF(str_func);
    PyObject *dict = str_method != nullptr ? Py_BuildValue("{s:O,s:O}", "code", Py_None, "__str__", str_method) : nullptr;
    Py_XDECREF(str_method);
    VeskError = dict != nullptr ? PyErr_NewExceptionWithDoc("vesk.error", error_doc, PyExc_OSError, dict) : nullptr;
    Py_XDECREF(dict);
    if (VeskError == nullptr) goto fail;
    for (ErrnoClass &c : errno_classes()) {
        const std::string qualified = std::string("vesk.") + c.name;
        const std::string doc = std::string("vesk.error and ") + c.name + ": what a vesk call raises for its errno.";
        PyObject *bases = PyTuple_Pack(2, VeskError, *c.builtin);
        c.type = bases != nullptr ? PyErr_NewExceptionWithDoc(qualified.c_str(), doc.c_str(), bases, nullptr) : nullptr;
        Py_XDECREF(bases);
        if (c.type == nullptr || PyModule_AddObjectRef(module, c.name, c.type) < 0) goto fail;
    }
    BaseType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&base_spec));
    KeyIteratorType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&keyiter_spec));
    TransactionType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&transaction_spec));
    if (BaseType == nullptr || KeyIteratorType == nullptr || TransactionType == nullptr)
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
    {
        // __all__ leaves out the errno classes, whose names are the
        // builtins': `from vesk import *` must not hide FileNotFoundError.
        PyObject *all = Py_BuildValue("[ssssss]", "open", "open_shelf", "error", "Database", "Transaction", "version");
        if (all == nullptr) goto fail;
        for (const Constant &c : constants) {
            PyObject *name = PyUnicode_FromString(c.name);
            if (name == nullptr || PyList_Append(all, name) < 0) {
                Py_XDECREF(name);
                Py_DECREF(all);
                goto fail;
            }
            Py_DECREF(name);
        }
        const int added = PyModule_AddObjectRef(module, "__all__", all);
        Py_DECREF(all);
        if (added < 0) goto fail;
    }
    return module;

fail:
    Py_DECREF(module);
    return nullptr;
}
