// fuzz_journal.cpp - libFuzzer target for the journal beside a database.
//
// Input: one byte of switches, then the bytes of "<db>-journal".  Switches:
// bit 0 seals every segment of the input again (its checksum made right,
// following the payload lengths it declares), so that mutations get past
// the checksum to the bounds and entry checks; bit 1 opens as a reader
// instead of a writer; bit 2 puts the torn database (an update stopped
// half-way through its in-place write) beside the journal instead of the
// sound one.  Both databases and the interrupted update's journal are made
// once at start-up.
//
// The open (VESK_OPEN_ERRORS) must end without a crash or hang; a refusal
// must leave the database's bytes alone; an open must never have grown the
// file; the sound database with the real journal must come back sound and
// unchanged; and whatever the open left is walked and checked structurally.
//
// VESK_FUZZ_WRITE_SEEDS=<dir> writes a few seed inputs there and exits
// (tests/fuzz/corpus/fuzz_journal holds them).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extern.h"
#include "faultio.h"
#include "fuzz_common.h"
#include "journalimage.h"
#include "veskcheck.h"

namespace {

using vt::Bytes;

std::string g_dir, g_db, g_journal;
Bytes g_sound, g_torn, g_hot;

void die(const char *what) {
    std::fprintf(stderr, "fuzz_journal: %s\n", what);
    std::abort();
}

// In the error-returning mode the fatal function is a notification only:
// damage that a rolled-back journal wrote comes back as VESK_ERR_DAMAGED.
void on_fatal(const char *) {}

Bytes read_whole(const std::string &path) {
    Bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return b;
    for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return b;
}

datum dat(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

using vt::get64;
using vt::put64;
constexpr size_t HEADER = vt::JOURNAL_HEADER;

// Seals each segment whose declared payload fits in the input.
void seal_all(Bytes &j) {
    for (size_t at = 0; at + HEADER <= j.size();) {
        const uint64_t payload = get64(j, at + 24);
        if (payload > j.size() - at - HEADER) break;
        vt::seal_segment(j, at);
        at += HEADER + static_cast<size_t>(payload);
    }
}

// The sound database: block size 512, 30 records, a few deleted; then an
// update of one record in place stopped half-way (in a child), which leaves
// the torn database and its valid journal.
void build() {
    vesk_file_info *db = vesk_open(g_db.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    if (db == nullptr) die("cannot create the database");
    for (int i = 0; i < 30; i++)
        vesk_store(db, dat("k" + std::to_string(i)), dat(std::string(static_cast<size_t>(i * 7 % 90), 'a' + i % 26)), 1);
    for (int i = 0; i < 30; i += 4) vesk_delete(db, dat("k" + std::to_string(i)));
    if (_vesk_check(db, 1, nullptr, nullptr) != 0) die("the database is unsound");
    vesk_close(db);
    g_sound = read_whole(g_db);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        vesk_file_info *w = vesk_open(g_db.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        if (w == nullptr) _exit(1);
        vt::FaultIo io;
        io.arm(vt::FaultIo::WRITE, 2, vt::FaultIo::STOP_HALFWAY, 0, 7); // the journal, then half the record
        vesk_store(w, dat("k5"), dat(std::string(35, 'Z')), 1);
        _exit(8);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 7)
        die("the interrupted update did not stop");
    g_torn = read_whole(g_db);
    g_hot = read_whole(g_journal);
    if (g_torn == g_sound || g_hot.size() <= HEADER) die("no hot journal");
}

void write_seed(const std::string &dir, const char *name, unsigned char switches, const Bytes &journal) {
    Bytes input{switches};
    input.insert(input.end(), journal.begin(), journal.end());
    vf::write_whole(dir + "/" + name, input.data(), input.size());
}

// The seeds: the real journal beside the torn and the sound database, as
// writer and reader; torn (cut short); a second segment of another
// generation; and sealed ones whose start length or entry lies past the end.
void write_seeds(const std::string &dir) {
    write_seed(dir, "hot-torn-writer", 4, g_hot);
    write_seed(dir, "hot-torn-reader", 6, g_hot);
    write_seed(dir, "hot-sound-writer", 0, g_hot);
    write_seed(dir, "cut-short", 4, Bytes(g_hot.begin(), g_hot.begin() + static_cast<long>(g_hot.size() / 2)));
    Bytes two = g_hot;
    two.insert(two.end(), g_hot.begin(), g_hot.end());
    put64(two, g_hot.size() + 32, get64(g_hot, 32) + 1);
    two[g_hot.size() + 40] = 1;
    write_seed(dir, "second-segment-other-generation", 5, two);
    Bytes far = g_hot;
    put64(far, 16, uint64_t{1} << 40);
    write_seed(dir, "start-length-far", 5, far);
    Bytes past = g_hot;
    put64(past, HEADER, g_sound.size() - 4);
    write_seed(dir, "entry-past-the-end", 5, past);
    write_seed(dir, "empty", 0, Bytes());
}

bool walk(vesk_file_info *db, int cap) {
    datum k = vesk_firstkey(db);
    for (int steps = 0; k.dptr != nullptr; steps++) {
        if (steps == cap) {
            std::free(k.dptr);
            return false;
        }
        datum next = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = next;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = vf::scratch_dir();
    g_db = g_dir + "/db";
    g_journal = g_db + "-journal";
    build();
    if (const char *seeds = std::getenv("VESK_FUZZ_WRITE_SEEDS")) {
        write_seeds(seeds);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t switches = data[0];
    Bytes journal(data + 1, data + size);
    if (switches & 1) seal_all(journal);
    const bool reader = switches & 2;
    const Bytes &before = switches & 4 ? g_torn : g_sound;
    vf::write_whole(g_db, before.data(), before.size());
    unlink(g_journal.c_str());
    vf::write_whole(g_journal, journal.data(), journal.size());

    vesk_file_info *db = vesk_open(g_db.c_str(), 0, (reader ? VESK_OPEN_READ : VESK_OPEN_EXISTING) | VESK_OPEN_ERRORS,
                                   0644, on_fatal);
    const Bytes after = read_whole(g_db);
    if (after.size() > before.size()) die("the open grew the database");
    if (db == nullptr) {
        const int code = vesk_errno;
        if ((code == VESK_ERR_BAD_JOURNAL || code == VESK_ERR_NEEDS_ROLLBACK) && vesk_explain()[0] == '\0')
            die("a refused journal without a detail");
        // Only a journal that was applied changes the file; a refusal of the
        // journal leaves it as it was.
        if (code == VESK_ERR_BAD_JOURNAL && after != before) die("a refused journal changed the database");
        return 0;
    }
    if (&before == &g_sound && journal == g_hot && after != g_sound) die("the real journal changed the sound database");
    // Whatever the open left, reading it ends (damage returns: VESK_OPEN_ERRORS).
    const bool sound = _vesk_check(db, 1, nullptr, nullptr) == 0;
    if (!walk(db, 20000) && sound) die("the walk of a sound file does not end");
    if (after == g_sound && !sound) die("the sound database is reported unsound");
    vesk_close(db);
    return 0;
}
