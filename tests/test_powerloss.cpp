// test_powerloss.cpp - the states a power loss can leave behind a seeded
// workload with VESK_OPEN_SYNC, each one reopened.
//
// FaultIo records every write (with its bytes), flush, truncation, open,
// unlink, rename and directory flush of the workload: a creation, stores,
// replacements and deletes that split buckets and double the directory, two
// transactions, two reorganisations (compact, then record by record to
// another block size), and a few closes and opens.  A model of
// durability kept here, not in the library, replays the record: a file's
// bytes are durable up to its last flush, and a name (creation, removal,
// rename) once its directory is flushed after it.  Before every flush and
// at the end of every call it builds what the disk may hold: for each file
// every prefix of its writes since its flush, each single one of them
// dropped while the later ones stay, a write whose last sector is torn,
// and, as a mapping writes a file back page by page in no order, each page
// its writes changed reached alone, all but each page, and none of them;
// for the directory all its unflushed operations kept, each lost alone, and
// all lost.  Each state is written to a scratch directory and opened as a
// reader, then as a writer (and the other way round): it must hold the
// records of the state before the call in progress or after it (after it
// alone once the call returned), both openers must agree, and the file must
// pass the structural check.  No refusal is accepted once the creation has
// returned; before it a missing or empty file is.
//
// VESK_POWERLOSS_STEPS=n runs a workload of about n calls (the default 300).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "faultio.h"
#include "testutil.h"
#include "veskcheck.h"
#include "vesksys.h"

using vt::D;
using vt::FaultIo;

namespace {

using Records = std::map<std::string, std::string>;

// One call of the workload and the events it made, [begin, end) of the record.
struct Step {
    std::string what;
    size_t begin, end;
    Records before, after;
    bool created; // the database's creation has returned before this call
};

// What the record of a workload holds, and the directory it ran in.
struct Record {
    std::vector<FaultIo::Call> calls;
    std::vector<Step> steps;
};

std::string base_name(const std::string &path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int steps_wanted() {
    const char *e = std::getenv("VESK_POWERLOSS_STEPS");
    const int n = e != nullptr ? std::atoi(e) : 0;
    return n > 10 ? n : 300;
}

// Runs the seeded workload on `path` with everything recorded.
Record record_workload(const std::string &path, int steps) {
    Record run;
    FaultIo io;
    io.record_bytes(true);
    Records committed, pending;
    bool created = false, in_tx = false;
    vesk_file_info *db = nullptr;
    auto step = [&](const std::string &what, const std::function<void()> &call) {
        Step s{what, io.calls().size(), 0, committed, {}, created};
        call();
        s.end = io.calls().size();
        s.after = committed;
        run.steps.push_back(std::move(s));
    };
    auto open = [&](int flags) {
        step("open", [&] {
            db = vesk_open(path.c_str(), 512, flags | VESK_OPEN_SYNC, 0644, nullptr);
            ASSERT_NE(db, nullptr) << vesk_errno;
            created = true;
        });
    };
    auto close = [&] { step("close", [&] { vesk_close(db); }); };
    vt::SplitMix r{2024};
    open(VESK_OPEN_NEW);
    const int tx_at[2] = {steps / 3, 2 * steps / 3};
    for (int i = 0; i < steps && !testing::Test::HasFatalFailure(); i++) {
        if (i == steps / 4 || i == 5 * steps / 6) {
            close();
            open(VESK_OPEN_WRITE);
        }
        if (i == steps / 2) step("reorganize", [&] { ASSERT_EQ(vesk_reorganize(db), 0); });
        if (i == 3 * steps / 4)
            step("reorganize record by record", [&] {
                ASSERT_EQ(vesk_reorganize_with(db, 1024, VESK_REORG_RECORD_BY_RECORD), 0);
            });
        for (int t : tx_at) {
            if (i == t) {
                step("begin", [&] { ASSERT_EQ(vesk_begin(db), 0); });
                in_tx = true;
                pending = committed;
            }
            if (i == t + 12) {
                in_tx = false;
                step("commit", [&] {
                    ASSERT_EQ(vesk_commit(db), 0);
                    committed = pending;
                });
            }
        }
        Records &m = in_tx ? pending : committed;
        const std::string key = vt::numbered("k", r.below(70));
        if (r.below(100) < 20 && m.count(key)) {
            step("delete " + key, [&] {
                ASSERT_EQ(vesk_delete(db, D(key)), 0);
                m.erase(key);
            });
            continue;
        }
        const std::string content(static_cast<size_t>(r.below(140)), static_cast<char>('a' + r.below(26)));
        step("store " + key, [&] {
            ASSERT_EQ(vesk_store(db, D(key), D(content), VESK_STORE_REPLACE), 0);
            m[key] = content;
        });
    }
    close();
    run.calls = io.calls();
    return run;
}

// The model: files as byte strings, a directory of names for them.
struct FileOp {
    bool truncate;
    int64_t offset; // the new length of a truncation
    std::string data;
};

void put(std::string &bytes, const FileOp &op, size_t keep = std::string::npos) {
    if (op.truncate) {
        bytes.resize(static_cast<size_t>(op.offset));
        return;
    }
    const size_t off = static_cast<size_t>(op.offset), n = std::min(keep, op.data.size());
    if (bytes.size() < off + n) bytes.resize(off + n, '\0');
    bytes.replace(off, n, op.data, 0, n);
}

struct File {
    std::string durable, live;
    std::vector<FileOp> since; // the writes since the last flush
};

struct DirOp {
    FaultIo::Kind kind; // OPEN (a creation), UNLINK, RENAME
    std::string name, to;
    int file;
};

using Dir = std::map<std::string, int>; // name -> file

void put(Dir &dir, const DirOp &op) {
    if (op.kind == FaultIo::OPEN) {
        dir[op.name] = op.file;
    } else if (op.kind == FaultIo::UNLINK) {
        dir.erase(op.name);
    } else {
        auto it = dir.find(op.name);
        if (it == dir.end()) return;
        const int f = it->second;
        dir.erase(it);
        dir[op.to] = f;
    }
}

struct Model {
    std::vector<File> files;
    std::map<int, int> fds; // descriptor -> file
    Dir live, durable;
    std::vector<DirOp> since; // directory operations since its last flush

    void step(const FaultIo::Call &c) {
        switch (c.kind) {
        case FaultIo::OPEN: {
            if (c.result != 0) return;
            const std::string name = base_name(c.name);
            auto it = live.find(name);
            int f;
            if (it != live.end()) {
                f = it->second;
            } else {
                f = static_cast<int>(files.size());
                files.emplace_back();
                live[name] = f;
                since.push_back({FaultIo::OPEN, name, "", f});
            }
            fds[c.fd] = f;
            return;
        }
        case FaultIo::WRITE:
        case FaultIo::TRUNCATE: {
            if (c.kind == FaultIo::WRITE && c.bytes <= 0) return;
            File &file = files.at(static_cast<size_t>(fds.at(c.fd)));
            const FileOp op{c.kind == FaultIo::TRUNCATE, c.offset, c.data};
            put(file.live, op);
            file.since.push_back(op);
            return;
        }
        case FaultIo::SYNC: {
            File &file = files.at(static_cast<size_t>(fds.at(c.fd)));
            file.durable = file.live;
            file.since.clear();
            return;
        }
        case FaultIo::UNLINK:
            if (c.result != 0) return;
            since.push_back({FaultIo::UNLINK, base_name(c.name), "", -1});
            put(live, since.back());
            return;
        case FaultIo::RENAME:
            if (c.result != 0) return;
            since.push_back({FaultIo::RENAME, base_name(c.name), base_name(c.to), -1});
            put(live, since.back());
            return;
        case FaultIo::SYNC_DIR:
            if (c.result != 0) return;
            durable = live;
            since.clear();
            return;
        default:
            return;
        }
    }
};

// A mapping writes a file back page by page, in no order: each page that
// differs between the flushed bytes and the live ones may have reached the
// disk or not, independently of the others.  The states: no page, each
// changed page alone, all but each one (all pages is the live file).  The
// file has its live length (its growth and cuts are positioned calls); a
// page it gained that did not reach the disk reads as zeros.
constexpr size_t PAGE = 4096;

std::vector<std::pair<std::string, std::string>> page_variants(const File &f) {
    std::vector<std::pair<std::string, std::string>> out;
    const size_t len = f.live.size();
    std::string old = f.durable; // the flushed bytes at the live length
    old.resize(len, '\0');
    std::vector<size_t> changed;
    for (size_t at = 0; at < len; at += PAGE)
        if (old.compare(at, PAGE, f.live, at, PAGE) != 0) changed.push_back(at);
    if (changed.empty()) return out;
    out.push_back({old, "no page"});
    if (changed.size() == 1) return out; // alone is all, all but it is none
    for (size_t at : changed) {
        std::string alone = old, all_but = f.live;
        alone.replace(at, PAGE, f.live, at, PAGE);
        all_but.replace(at, PAGE, old, at, PAGE);
        out.push_back({std::move(alone), "page " + std::to_string(at / PAGE) + " alone"});
        out.push_back({std::move(all_but), "all pages but " + std::to_string(at / PAGE)});
    }
    return out;
}

// What a file may hold after a power loss: (its bytes, a description).
std::vector<std::pair<std::string, std::string>> file_variants(const File &f) {
    std::vector<std::pair<std::string, std::string>> out;
    const size_t k = f.since.size();
    std::string bytes = f.durable;
    out.push_back({bytes, "none"});
    for (size_t j = 0; j < k; j++) {
        const FileOp &op = f.since[j];
        // Write j torn: all but the sector that holds its last byte.
        if (!op.truncate) {
            const size_t end = static_cast<size_t>(op.offset) + op.data.size();
            const size_t sector = (end - 1) / 512 * 512;
            if (sector > static_cast<size_t>(op.offset)) {
                std::string torn = bytes;
                put(torn, op, sector - static_cast<size_t>(op.offset));
                out.push_back({torn, std::to_string(j + 1) + " torn"});
            }
        }
        put(bytes, op);
        out.push_back({bytes, std::to_string(j + 1)}); // the first j + 1
    }
    // Each single write dropped while the later ones are kept.
    for (size_t drop = 0; drop + 1 < k; drop++) {
        std::string b = f.durable;
        for (size_t j = 0; j < k; j++)
            if (j != drop) put(b, f.since[j]);
        out.push_back({b, "all but " + std::to_string(drop + 1)});
    }
    for (auto &v : page_variants(f)) out.push_back(std::move(v));
    return out;
}

// What the directory may hold: every operation kept, each lost alone, all lost.
std::vector<std::pair<Dir, std::string>> dir_variants(const Model &m) {
    std::vector<std::pair<Dir, std::string>> out;
    out.push_back({m.live, "names kept"});
    if (m.since.empty()) return out;
    for (size_t lost = 0; lost < m.since.size(); lost++) {
        Dir d = m.durable;
        for (size_t j = 0; j < m.since.size(); j++)
            if (j != lost) put(d, m.since[j]);
        const DirOp &op = m.since[lost];
        const char *what = op.kind == FaultIo::OPEN ? "creation" : op.kind == FaultIo::UNLINK ? "unlink" : "rename";
        out.push_back({d, std::string(what) + " of " + op.name + " lost"});
    }
    if (m.since.size() > 1) out.push_back({m.durable, "every name lost"});
    return out;
}

// One state: file name -> bytes.
using State = std::map<std::string, std::string>;

// Every state a power loss at this point of the model can leave.
std::vector<std::pair<State, std::string>> states_at(const Model &m) {
    // The files with unflushed writes vary; together while the combinations
    // are few, else one at a time with the others complete or untouched.
    std::vector<int> varying;
    for (size_t f = 0; f < m.files.size(); f++)
        if (!m.files[f].since.empty()) varying.push_back(static_cast<int>(f));
    std::vector<std::vector<std::pair<std::string, std::string>>> variants;
    size_t product = 1;
    for (int f : varying) {
        variants.push_back(file_variants(m.files[static_cast<size_t>(f)]));
        product *= variants.back().size();
    }
    // A choice of bytes per file: (file -> bytes, description).
    std::vector<std::pair<std::map<int, std::string>, std::string>> choices;
    auto base = [&](bool complete) {
        std::map<int, std::string> c;
        for (size_t f = 0; f < m.files.size(); f++)
            c[static_cast<int>(f)] = complete ? m.files[f].live : m.files[f].durable;
        return c;
    };
    if (product <= 256) {
        std::vector<size_t> pick(varying.size(), 0);
        for (size_t n = 0; n < product; n++) {
            std::map<int, std::string> c = base(true);
            std::string what;
            size_t rest = n;
            for (size_t v = 0; v < varying.size(); v++) {
                const auto &alt = variants[v][rest % variants[v].size()];
                rest /= variants[v].size();
                c[varying[v]] = alt.first;
                what += "file " + std::to_string(varying[v]) + ": " + alt.second + "; ";
            }
            choices.push_back({std::move(c), what});
        }
    } else {
        for (size_t v = 0; v < varying.size(); v++)
            for (bool others_complete : {true, false})
                for (const auto &alt : variants[v]) {
                    std::map<int, std::string> c = base(others_complete);
                    c[varying[v]] = alt.first;
                    choices.push_back({std::move(c), "file " + std::to_string(varying[v]) + ": " + alt.second +
                                                         (others_complete ? ", others complete" : ", others none")});
                }
    }
    std::vector<std::pair<State, std::string>> out;
    for (const auto &[dir, dir_what] : dir_variants(m))
        for (const auto &[bytes, what] : choices) {
            State s;
            for (const auto &[name, f] : dir) s[name] = bytes.at(f);
            out.push_back({std::move(s), what + dir_what});
        }
    return out;
}

class PowerLoss : public testing::Test {
protected:
    vt::TempDir work, scratch;
    std::string db_name = "p.db";

    void materialise(const State &s) {
        for (const auto &entry : std::filesystem::directory_iterator(scratch.path()))
            std::filesystem::remove(entry.path());
        for (const auto &[name, bytes] : s)
            vt::write_file(scratch.file(name), std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }

    // Opens the scratch database; its records, or a refusal code.
    std::optional<Records> open_and_read(bool writer, int &code, std::string &problem) {
        const std::string path = scratch.file(db_name);
        vesk_file_info *db = vesk_open(path.c_str(), 0, (writer ? VESK_OPEN_EXISTING : VESK_OPEN_READ) | VESK_OPEN_ERRORS,
                                       0, nullptr);
        if (db == nullptr) {
            code = vesk_errno;
            return std::nullopt;
        }
        Records out;
        datum k = vesk_firstkey(db);
        for (int n = 0; k.dptr != nullptr && n < 100000; n++) {
            datum v = vesk_fetch(db, k);
            if (v.dptr == nullptr) {
                problem = "a listed key cannot be fetched";
                std::free(k.dptr);
                break;
            }
            out[vt::S(k)] = vt::take(v);
            datum next = vesk_nextkey(db, k);
            std::free(k.dptr);
            k = next;
        }
        if (db->failed != 0) problem = "the walk failed with " + std::to_string(db->failed);
        vesk_close(db);
        return out;
    }

    // Checks one state; "" when it is sound, else what is wrong.
    std::string check(const State &s, const Step &st, bool in_progress, bool reader_first) {
        materialise(s);
        // The reopening's flushes are recorded, not made: they would only cost time.
        FaultIo quiet;
        std::optional<Records> seen[2];
        for (int pass = 0; pass < 2; pass++) {
            const bool writer = (pass == 0) != reader_first;
            int code = 0;
            std::string problem;
            seen[pass] = open_and_read(writer, code, problem);
            const char *who = writer ? "writer" : "reader";
            if (!problem.empty()) return std::string(who) + ": " + problem;
            if (!seen[pass]) {
                // Before the creation returned the file may be missing or empty.
                const bool honest = code == VESK_ERR_FILE_OPEN || (!writer && code == VESK_ERR_EMPTY_DATABASE);
                if (st.created || !in_progress || !honest)
                    return std::string(who) + " refused with " + std::to_string(code);
                continue;
            }
            const bool before = in_progress && *seen[pass] == st.before, after = *seen[pass] == st.after;
            if (!before && !after)
                return std::string(who) + " sees " + std::to_string(seen[pass]->size()) +
                       " records, neither before nor after";
        }
        if (seen[0] && seen[1] && *seen[0] != *seen[1]) return "reader and writer disagree";
        const std::string path = scratch.file(db_name);
        if (vt::file_exists(path) && vt::file_size(path) > 0) {
            const int fd = vesk_sys::open_file(path.c_str(), O_RDONLY, 0);
            if (fd < 0) return "cannot open for the check";
            const int problems = _vesk_check_file(fd, 1, nullptr, nullptr, nullptr);
            vesk_sys::close_file(fd);
            if (problems != 0) return "structural check: " + std::to_string(problems) + " problems";
        }
        return "";
    }
};

TEST_F(PowerLoss, EveryStateReopensToBeforeOrAfter) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not flush directories (NTFS logs names itself), so the model of lost names "
                    "does not apply; and thousands of reopened states are slow under Wine";
#endif
    const Record run = record_workload(work.file(db_name), steps_wanted());
    ASSERT_FALSE(HasFatalFailure());

    Model m;
    std::set<std::string> tried; // every state once (its file names and bytes)
    long states = 0, bad = 0, points = 0;
    std::map<std::string, long> bad_by_step;
    std::ostringstream first_bad;
    size_t step = 0;
    for (size_t i = 0; i <= run.calls.size(); i++) {
        while (step < run.steps.size() && run.steps[step].end < i) step++;
        if (step == run.steps.size()) break;
        const Step &st = run.steps[step];
        const bool at_end = i == st.end;
        const bool at_flush = i < run.calls.size() &&
                              (run.calls[i].kind == FaultIo::SYNC || run.calls[i].kind == FaultIo::SYNC_DIR);
        if (at_end || at_flush) {
            points++;
            for (const auto &[state, what] : states_at(m)) {
                std::string key;
                for (const auto &[name, bytes] : state) key += name + '\0' + bytes + '\0';
                key += at_end ? 'a' : 'p';
                key += std::to_string(step);
                if (!tried.insert(std::move(key)).second) continue;
                states++;
                for (bool reader_first : {true, false}) {
                    const std::string wrong = check(state, st, !at_end, reader_first);
                    if (wrong.empty()) continue;
                    bad++;
                    bad_by_step[st.what.substr(0, st.what.find(' '))]++;
                    if (bad <= 10)
                        first_bad << "  at event " << i << " of \"" << st.what << "\"" << (at_end ? " (returned)" : "")
                                  << ", " << (reader_first ? "reader" : "writer") << " first: " << wrong << " ["
                                  << what << "]\n";
                    break;
                }
            }
        }
        if (i < run.calls.size()) m.step(run.calls[i]);
    }
    std::ostringstream by_step;
    for (const auto &[what, n] : bad_by_step) by_step << " " << what << ": " << n;
    std::cout << "[ power loss ] " << run.steps.size() << " calls, " << run.calls.size() << " recorded events, "
              << points << " crash points, " << states << " states, " << bad << " bad" << by_step.str() << "\n";
    EXPECT_EQ(bad, 0) << "states that reopen wrong (the first ten):\n" << first_bad.str();
    EXPECT_GT(states, 1000);

    // The model replayed the record faithfully: its names and bytes are the files' own.
    Dir names = m.live;
    for (const auto &entry : std::filesystem::directory_iterator(work.path())) {
        const std::string name = entry.path().filename().string();
        ASSERT_EQ(names.count(name), 1u) << name;
        const auto bytes = vt::read_file(entry.path().string());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), m.files[static_cast<size_t>(names[name])].live) << name;
        names.erase(name);
    }
    EXPECT_TRUE(names.empty());
}

// Where the directory flushes fall, and what they cost: one per writer's
// open with VESK_OPEN_SYNC (the journal's name, and with it a file just
// created), one after vesk_open creates a file without a journal, one after
// a reorganisation's rename; none per update, and none at all without
// VESK_OPEN_SYNC.
struct FlushCase {
    const char *what;
    int flags;
    bool exists;
    long at_open;
};

void PrintTo(const FlushCase &c, std::ostream *os) { *os << c.what; }

class DirectoryFlush : public testing::TestWithParam<FlushCase> {
protected:
    vt::TempDir dir;
    std::string path = dir.file("f.db");
};

TEST_P(DirectoryFlush, FallsBeforeTheWritesThatRelyOnIt) {
    const FlushCase &c = GetParam();
    if (c.exists) {
        vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        vesk_close(db);
    }
    FaultIo io;
    vesk_file_info *db = vesk_open(path.c_str(), 512, c.flags, 0644, nullptr);
    ASSERT_NE(db, nullptr) << vesk_errno;
    EXPECT_EQ(io.count(FaultIo::SYNC_DIR), c.at_open);
    // The flush follows every creation of the open and precedes its first write.
    const auto &calls = io.calls();
    size_t flush = calls.size(), last_open = 0, first_write = calls.size();
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].kind == FaultIo::SYNC_DIR && flush == calls.size()) flush = i;
        if (calls[i].kind == FaultIo::OPEN) last_open = i;
        if (calls[i].kind == FaultIo::WRITE && first_write == calls.size()) first_write = i;
    }
    if (c.at_open > 0) {
        EXPECT_GT(flush, last_open);
        EXPECT_LT(flush, first_write);
        EXPECT_EQ(base_name(calls[flush].name).rfind("f.db", 0), 0u) << calls[flush].name;
    }
    io.clear();
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D(std::string(60, 'v')), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(io.count(FaultIo::SYNC_DIR), 0) << "no directory flush per update";
    if ((c.flags & VESK_OPEN_SYNC) != 0 && (c.flags & VESK_OPEN_NOJOURNAL) == 0)
        std::cout << "[ flushes ] " << c.what << ": " << io.count(FaultIo::SYNC) << " file flushes for 40 stores, "
                  << c.at_open << " directory flush at open\n";
    io.clear();
    ASSERT_EQ(vesk_reorganize(db), 0);
    long after_rename = -1;
    for (const FaultIo::Call &call : io.calls()) {
        if (call.kind == FaultIo::RENAME) after_rename = 0;
        else if (after_rename == 0 && call.kind == FaultIo::SYNC_DIR) after_rename = 1;
        else if (after_rename == 0 && call.kind == FaultIo::WRITE) after_rename = 2;
    }
    EXPECT_EQ(after_rename, (c.flags & VESK_OPEN_SYNC) ? 1 : 0) << "1: flushed after the rename, before any write";
    EXPECT_EQ(io.count(FaultIo::SYNC_DIR), (c.flags & VESK_OPEN_SYNC) ? 1 : 0);
    io.clear();
    vesk_close(db);
    EXPECT_EQ(io.count(FaultIo::SYNC_DIR), 0) << "the journal's removal needs none";
}

INSTANTIATE_TEST_SUITE_P(
    Opens, DirectoryFlush,
    testing::Values(FlushCase{"creation", VESK_OPEN_NEW | VESK_OPEN_SYNC, false, 1},
                    FlushCase{"existing", VESK_OPEN_WRITE | VESK_OPEN_SYNC, true, 1},
                    FlushCase{"creation, no journal", VESK_OPEN_NEW | VESK_OPEN_SYNC | VESK_OPEN_NOJOURNAL, false, 1},
                    FlushCase{"existing, no journal", VESK_OPEN_WRITE | VESK_OPEN_SYNC | VESK_OPEN_NOJOURNAL, true, 0},
                    FlushCase{"creation, no sync", VESK_OPEN_NEW, false, 0},
                    FlushCase{"existing, no sync", VESK_OPEN_WRITE, true, 0}),
    [](const testing::TestParamInfo<FlushCase> &i) {
        std::string n;
        for (const char *p = i.param.what; *p; p++)
            if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
        return n;
    });

// A directory that the file system will not flush is no failure; any other
// failure of the flush refuses the open (the journal it made is removed),
// and after a rename, which cannot be undone, ends the handle.
TEST(DirectoryFlushFails, RefusedOpenOrFailedHandle) {
    vt::TempDir dir;
    const std::string path = dir.file("f.db");
    for (int err : {EINVAL, ENOTSUP, EROFS}) {
        FaultIo io;
        io.arm(FaultIo::SYNC_DIR, 1, FaultIo::FAIL, err);
        vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_WRITE | VESK_OPEN_SYNC, 0644, nullptr);
        ASSERT_NE(db, nullptr) << "errno " << err;
        vesk_close(db);
    }
    for (int flags : {0, VESK_OPEN_NOJOURNAL}) {
        std::filesystem::remove(path);
        FaultIo io;
        io.arm(FaultIo::SYNC_DIR, 1, FaultIo::FAIL, EIO);
        EXPECT_EQ(vesk_open(path.c_str(), 512, VESK_OPEN_NEW | VESK_OPEN_SYNC | flags, 0644, nullptr), nullptr);
        EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
        EXPECT_FALSE(vt::file_exists(path + "-journal"));
    }

    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW | VESK_OPEN_SYNC | VESK_OPEN_ERRORS, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 30; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D("v"), VESK_STORE_REPLACE), 0);
    {
        FaultIo io;
        io.arm(FaultIo::SYNC_DIR, 1, FaultIo::FAIL, EIO);
        EXPECT_EQ(vesk_reorganize(db), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_IO);
        EXPECT_EQ(vesk_store(db, D("later"), D("v"), VESK_STORE_REPLACE), -1) << "the handle has failed";
        vesk_close(db);
    }
    // The rename stands: the file under the name is the rebuilt one, whole.
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    long n = 0;
    for (datum k = vesk_firstkey(db); k.dptr != nullptr; n++) {
        datum next = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = next;
    }
    EXPECT_EQ(n, 30);
    vesk_close(db);
    EXPECT_FALSE(vt::file_exists(dir.file("#f.db#")));
}

} // namespace
