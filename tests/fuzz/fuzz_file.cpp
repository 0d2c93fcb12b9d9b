// fuzz_file.cpp - libFuzzer target for damaged database files.
//
// An input is either a whole file (raw mode) or a list of patches applied to
// one of two sound databases built at start-up, followed by a list of
// operations.  The file is opened as a reader or a writer and the operations
// run against it: fetch, exists, a capped walk, store, delete, reorganise and
// the structural check.  The library's fatal exit (a damaged bucket or avail
// block) is a clean end: the fatal function jumps back here, the handle's
// memory and descriptors are released and the input is over.
//
// When the structural check finds the opened file sound, it is also an
// oracle: the file's records are read into a model first, every operation's
// answer must agree with the model, no fatal exit may happen, and the file
// must still be sound and hold exactly the model's records at the end.
//
// Every file is salvaged first (_vesk_salvage), which must end and never
// hand over a key twice; the salvage of a sound file must give every record
// of the model with its content.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "extern.h"
#include "fuzz_common.h"
#include "veskcheck.h"
#include "vesksalvage.h"

namespace {

std::string g_dir;
std::string g_db;
std::string g_tmp; // reorganisation's temporary name
std::vector<unsigned char> g_template[2];
std::jmp_buf g_jump;
bool g_fatal_allowed = true;

void on_fatal(const char *message) {
    if (!g_fatal_allowed) {
        std::fprintf(stderr, "fatal exit on a sound file: %s\n", message);
        std::abort();
    }
    std::longjmp(g_jump, 1);
}

void die(const char *what) {
    std::fprintf(stderr, "fuzz_file: %s\n", what);
    std::abort();
}

std::vector<unsigned char> read_whole(const std::string &path) {
    std::vector<unsigned char> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) die("cannot read a template");
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return bytes;
}

std::string key_name(int i) { return "k" + std::to_string(i); }

std::string content_for(int i, int len) {
    std::string s(static_cast<size_t>(len), '\0');
    for (int j = 0; j < len; j++) s[static_cast<size_t>(j)] = static_cast<char>('a' + (i + j) % 26);
    return s;
}

// Prints each problem the structural check reports.
void print_problem(void *, long long offset, const char *what) {
    std::fprintf(stderr, "  check: offset %lld: %s\n", offset, what);
}

datum dat(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

// Template 0: block size 512, 300 records, a third deleted with central free
// space so that the header's table spills into avail blocks.  Template 1:
// block size 1024, 60 records, some longer than a block, a few deleted.
void build_templates() {
    {
        vesk_file_info *db = vesk_open(g_db.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        if (db == nullptr) die("cannot create template 0");
        for (int i = 0; i < 300; i++) vesk_store(db, dat(key_name(i)), dat(content_for(i, (i * 37) % 200)), 1);
        int one = 1;
        vesk_setopt(db, VESK_OPT_CENTRAL_FREE, &one, sizeof one);
        for (int i = 0; i < 300; i += 3) vesk_delete(db, dat(key_name(i)));
        if (_vesk_check(db, 1, nullptr, nullptr) != 0) die("template 0 unsound");
        vesk_close(db);
        g_template[0] = read_whole(g_db);
    }
    {
        vesk_file_info *db = vesk_open(g_db.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
        if (db == nullptr) die("cannot create template 1");
        for (int i = 0; i < 60; i++) vesk_store(db, dat(key_name(i)), dat(content_for(i, (i % 7) * 300)), 1);
        for (int i = 0; i < 60; i += 5) vesk_delete(db, dat(key_name(i)));
        if (_vesk_check(db, 1, nullptr, nullptr) != 0) die("template 1 unsound");
        vesk_close(db);
        g_template[1] = read_whole(g_db);
    }
}

// Reads the input from the front.
struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    uint32_t le(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
};

void put32(std::vector<unsigned char> &f, size_t off, uint32_t v) {
    for (int i = 0; i < 4 && off + static_cast<size_t>(i) < f.size(); i++)
        f[off + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const std::vector<unsigned char> &f, size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && off + static_cast<size_t>(i) < f.size(); i++)
        v |= uint32_t{f[off + static_cast<size_t>(i)]} << (8 * i);
    return v;
}

std::vector<unsigned char> patched_file(Input &in, int which) {
    std::vector<unsigned char> f = g_template[which];
    const uint32_t bs = get32(f, 4), next = get32(f, 28);
    const uint32_t interesting[] = {0,          1,          2,        4,        5,         7,
                                    8,          0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x13579ACE, bs,
                                    bs * 2,     bs * 3,     next,     next - 4, next - bs, next + bs,
                                    static_cast<uint32_t>(f.size()), 22, 48,       58,        122, 31};
    const int patches = in.byte() % 12;
    for (int k = 0; k < patches && !f.empty(); k++) {
        size_t off = in.le(3) % f.size();
        const uint8_t kind = in.byte();
        if (kind & 8) off &= ~size_t{3};
        switch (kind % 8) {
        case 0: f[off] = in.byte(); break;
        case 1: put32(f, off, in.le(4)); break;
        case 2: put32(f, off, get32(f, off) + static_cast<uint32_t>(static_cast<int8_t>(in.byte()))); break;
        case 3: put32(f, off, interesting[in.byte() % (sizeof interesting / sizeof interesting[0])]); break;
        case 4: f.resize(off); break;
        case 5: f[off] ^= in.byte(); break;
        case 6: put32(f, off, get32(f, in.le(3) % f.size() & ~size_t{3})); break;
        default: { // copy a run of bytes from elsewhere (a slot, a directory entry)
            const size_t from = in.le(3) % f.size();
            const size_t len = in.byte() % 64;
            for (size_t i = 0; i < len && off + i < f.size() && from + i < f.size(); i++) f[off + i] = f[from + i];
        }
        }
    }
    return f;
}

using Model = std::map<std::string, std::string>;

// Walks every key (at most `cap` steps); false when the walk did not end.
bool walk(vesk_file_info *db, int cap, std::vector<std::string> *keys) {
    datum k = vesk_firstkey(db);
    for (int steps = 0; k.dptr != nullptr; steps++) {
        if (steps == cap) {
            std::free(k.dptr);
            return false;
        }
        if (keys) keys->emplace_back(k.dptr, static_cast<size_t>(k.dsize));
        datum next = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = next;
    }
    return true;
}

bool read_model(vesk_file_info *db, Model &model) {
    std::vector<std::string> keys;
    if (!walk(db, 20000, &keys)) return false;
    for (const std::string &k : keys) {
        datum c = vesk_fetch(db, dat(k));
        if (c.dptr == nullptr) {
            std::fprintf(stderr, "key %s, code %d\n", k.c_str(), vesk_errno);
            die("a walked key cannot be fetched on a sound file");
        }
        if (!model.emplace(k, std::string(c.dptr, static_cast<size_t>(c.dsize))).second)
            die("the walk of a sound file gave a key twice");
        std::free(c.dptr);
    }
    return true;
}

void check_final(vesk_file_info *db, const Model &model) {
    if (_vesk_check(db, 1, print_problem, nullptr) != 0) die("a sound file is unsound after the operations");
    std::vector<std::string> keys;
    if (!walk(db, 20000, &keys)) die("the walk does not end");
    if (keys.size() != model.size()) die("the walk disagrees with the model");
    for (const std::string &k : keys) {
        auto it = model.find(k);
        if (it == model.end()) die("the walk gave a key the model lacks");
        datum c = vesk_fetch(db, dat(k));
        if (c.dptr == nullptr || std::string(c.dptr, static_cast<size_t>(c.dsize)) != it->second)
            die("a record differs from the model");
        std::free(c.dptr);
    }
}

int take_salvaged(void *ctx, const char *key, int key_size, const char *content, int content_size, long long, int) {
    auto *m = static_cast<Model *>(ctx);
    if (!m->emplace(std::string(key, static_cast<size_t>(key_size)), std::string(content, static_cast<size_t>(content_size)))
             .second)
        die("the salvage gave a key twice");
    return 0;
}

// The records that a salvage of the file as written gives.
Model salvage_file() {
    Model m;
    const int fd = open(g_db.c_str(), O_RDONLY);
    if (fd < 0) die("cannot open the file for the salvage");
    const vesk_salvage_calls calls{&m, nullptr, take_salvaged, nullptr};
    if (_vesk_salvage(fd, &calls, nullptr) != 0) die("the salvage did not read the file to its end");
    close(fd);
    return m;
}

std::string op_key(uint8_t op, uint8_t arg) {
    if ((op & 0x30) == 0x30) return std::string(arg % 3, static_cast<char>(arg)); // short and empty keys
    return key_name(arg | ((op >> 3) & 1) << 8);
}

void run_ops(vesk_file_info *db, bool writer, Input &in, Model *model) {
    bool reorganised = false;
    for (int n = 0; n < 48 && !in.empty(); n++) {
        const uint8_t op = in.byte();
        const uint8_t arg = in.byte();
        const std::string key = op_key(op, arg);
        switch (op % 8) {
        case 0: {
            datum c = vesk_fetch(db, dat(key));
            if (model) {
                auto it = model->find(key);
                const bool same = it == model->end() ? c.dptr == nullptr
                                                     : c.dptr != nullptr && std::string(c.dptr, static_cast<size_t>(c.dsize)) == it->second;
                if (!same) die("fetch disagrees with the model");
            }
            std::free(c.dptr);
            break;
        }
        case 1: {
            const int r = vesk_exists(db, dat(key));
            if (model && r != (model->count(key) ? 1 : 0)) die("exists disagrees with the model");
            break;
        }
        case 2:
        case 7: {
            const int len = op % 8 == 7 ? 700 + arg * 9 : (arg * 7) % 300;
            const std::string content = content_for(arg + n, len);
            const int flag = (op & 0x40) ? VESK_STORE_INSERT : VESK_STORE_REPLACE;
            const int r = vesk_store(db, dat(key), dat(content), flag);
            if (model) {
                if (!writer) {
                    if (r != -1) die("a reader stored");
                } else if (r == 0) {
                    if (flag == VESK_STORE_INSERT && model->count(key)) die("insert replaced");
                    (*model)[key] = content;
                } else if (r == 1) {
                    if (flag != VESK_STORE_INSERT || !model->count(key)) die("store answered 1 wrongly");
                } else if (vesk_errno != VESK_ERR_UNSPLITTABLE && vesk_errno != VESK_ERR_FILE_TOO_LARGE) {
                    die("store refused on a sound file");
                }
            }
            break;
        }
        case 3: {
            const int r = vesk_delete(db, dat(key));
            if (model) {
                const bool had = writer && model->erase(key) > 0;
                if (r != (had ? 0 : -1)) die("delete disagrees with the model");
            }
            break;
        }
        case 4:
            if (!walk(db, 20000, nullptr) && model) die("the walk of a sound file does not end");
            break;
        case 5:
            if (writer && !reorganised) {
                reorganised = true;
                const int r = vesk_reorganize(db);
                if (model && r != 0) die("reorganisation failed on a sound file");
            }
            break;
        default:
            _vesk_check(db, arg & 1, nullptr, nullptr);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = vf::scratch_dir();
    g_db = g_dir + "/db";
    g_tmp = g_dir + "/#db#";
    build_templates();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    const uint8_t mode = in.byte();
    const bool writer = mode & 2;
    if (mode & 1) {
        // Raw mode: the rest of the input is the file, no operations beyond the defaults.
        vf::write_whole(g_db, in.p, in.n);
        in.n = 0;
    } else {
        std::vector<unsigned char> f = patched_file(in, (mode >> 2) & 1);
        vf::write_whole(g_db, f.data(), f.size());
    }
    unlink(g_tmp.c_str());

    const Model salvaged = salvage_file();

    const std::set<int> fds = vf::open_fds();
    static vesk_file_info *volatile db; // survives the jump
    static Model *volatile model;
    db = nullptr;
    model = nullptr;
    g_fatal_allowed = true;
    if (setjmp(g_jump) != 0) {
        // A fatal exit: the handle is never used again, only its memory freed.
        if (db != nullptr) {
            vesk_file_info *h = db;
            _vesk_free_images(h);
            std::free(h->name);
            std::free(h);
        }
        delete model;
        vf::close_new_fds(fds);
        return 0;
    }

    db = vesk_open(g_db.c_str(), 0, writer ? VESK_OPEN_EXISTING : VESK_OPEN_READ, 0644, on_fatal);
    if (db == nullptr) return 0;
    if (mode & 0x10) {
        int ten = 10;
        vesk_setopt(db, VESK_OPT_CACHE_SIZE, &ten, sizeof ten);
    }
    int on = 1;
    if (mode & 0x20) vesk_setopt(db, VESK_OPT_CENTRAL_FREE, &on, sizeof on);
    if (mode & 0x40) vesk_setopt(db, VESK_OPT_COALESCE_BLOCKS, &on, sizeof on);

    const bool sound = _vesk_check(db, 1, nullptr, nullptr) == 0;
    if (sound) {
        g_fatal_allowed = false;
        model = new Model;
        if (!read_model(db, *model)) die("the walk of a sound file does not end");
        for (const auto &[k, v] : *model) {
            auto it = salvaged.find(k);
            if (it == salvaged.end() || it->second != v) die("the salvage of a sound file lost a record");
        }
    }
    if (in.empty()) {
        // Default operations for raw files: a walk, a fetch, a store and a delete.
        static const uint8_t defaults[] = {4, 0, 0, 1, 2, 7, 3, 1, 6, 1};
        Input d{defaults, sizeof defaults};
        run_ops(db, writer, d, model);
    } else {
        run_ops(db, writer, in, model);
    }
    if (model) check_final(db, *model);
    else _vesk_check(db, 1, nullptr, nullptr);
    vesk_close(db);
    db = nullptr;
    delete model;
    model = nullptr;
    return 0;
}
