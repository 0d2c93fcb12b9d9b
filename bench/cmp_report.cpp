// cmp_report.cpp - turns the lines that bench/run.sh gathered from the
// comparison programs ("STORE RUN PHASE OPS SECONDS", "STORE RUN size_PHASE
// BYTES") into Markdown tables: the median operations per second of each
// store and phase, the ratios vesk / peer, the journal's cost, the file sizes.
//
//   cmp_report RESULTS_FILE
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole results file first, collecting one sample per line into maps keyed by store and
// then phase, and prints only afterwards, since a median needs the samples of the runs together.
// The tables take their rows and columns from the fixed lists below, not from the file, so a store
// or phase without samples still gets its cell, shown as "-" in the rate and ratio tables. A
// negative median is the mark for "no samples" that the formatting helpers recognise.
struct Store {
    const char *id, *title;
};
// The id must equal the STORE word of the results lines; the order here is the column order of the
// first table and the row order of the file sizes.
const Store STORES[] = {
    {"vesk", "vesk"},
    {"vesk-nojournal", "vesk (no journal)"},
    {"vesk-batch", "vesk (one transaction per 10,000 updates)"},
    {"kyoto", "Kyoto Cabinet HashDB"},
    {"tkrzw", "tkrzw HashDBM"},
    {"lmdb", "LMDB (one commit per operation)"},
    {"lmdb-batch", "LMDB (one commit per 10,000 operations)"},
    {"sqlite", "SQLite (key/value table)"},
};
// Each entry must also be an id in STORES: the ratio tables look the title up there, while their
// separator and data cells are counted from this list.
const char *const PEERS[] = {"kyoto", "tkrzw", "lmdb", "lmdb-batch", "sqlite"};
const char *const PHASES[] = {"insert", "fetch", "fetch_absent", "replace", "delete", "walk", "reorganize"};
// The last return takes whatever is left, so a phase added to PHASES needs a branch of its own
// here or it is titled as the reorganisation.
const char *phase_title(const std::string &p) {
    if (p == "insert") return "insert";
    if (p == "fetch") return "fetch (present)";
    if (p == "fetch_absent") return "fetch (absent)";
    if (p == "replace") return "replace (same size)";
    if (p == "delete") return "delete";
    if (p == "walk") return "walk with contents";
    return "reorganise";
}

// Sorts its own copy, so the caller's samples keep their order. An even count averages the middle
// two: 1, 2, 3, 4 gives m = 2 and (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The unit is chosen before rounding: 1234567 gives "1.23 M", 45678 gives "46 k", and 999700 is
// still below a million and gives "1000 k".
std::string rate(double r) {
    char b[32];
    if (r < 0) return "-";
    if (r >= 1e6) std::snprintf(b, sizeof b, "%.2f M", r / 1e6);
    else if (r >= 1e3) std::snprintf(b, sizeof b, "%.0f k", r / 1e3);
    else std::snprintf(b, sizeof b, "%.1f", r);
    return b;
}
// Without the guard, two missing medians (-1 / -1) would print as a believable 1.00.
std::string ratio(double a, double b) {
    if (a <= 0 || b <= 0) return "-";
    char s[32];
    std::snprintf(s, sizeof s, "%.2f", a / b);
    return s;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cmp_report RESULTS_FILE\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::map<std::string, std::map<std::string, std::vector<double>>> rates, sizes;
    std::map<std::string, long long> ops;
    int runs = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string store, phase;
        int run = 0;
        double a = 0, b = 0;
        // Size and timing lines share these four fields; a line that lacks one of them, or has
        // text where a number belongs, is skipped.
        if (!(ls >> store >> run >> phase >> a)) continue;
        runs = std::max(runs, run);
        // The prefix is cut off, so "size_insert" is filed under "insert", the name the file table
        // asks for.
        if (phase.rfind("size_", 0) == 0) sizes[store][phase.substr(5)].push_back(a);
        else if (ls >> b && b > 0) {
            rates[store][phase].push_back(a / b);
            // The last line read for a phase sets its count for the whole row, which relies on the
            // stores having run the same number of records.
            ops[phase] = static_cast<long long>(a);
        }
    }
    // Indexing adds an empty vector for an unknown pair, and median() turns that into -1.
    const auto med = [&](const std::string &s, const std::string &p) { return median(rates[s][p]); };

    std::printf("### Operations per second (median of %d runs)\n\n| phase | ops |", runs);
    for (const auto &s : STORES) std::printf(" %s |", s.title);
    std::printf("\n|---|---:|");
    for (size_t i = 0; i < std::size(STORES); i++) std::printf("---:|");
    std::printf("\n");
    for (const char *p : PHASES) {
        std::printf("| %s | %lld |", phase_title(p), ops[p]);
        for (const auto &s : STORES) std::printf(" %s |", rate(med(s.id, p)).c_str());
        std::printf("\n");
    }

    for (const char *mine : {"vesk", "vesk-nojournal", "vesk-batch"}) {
        std::printf("\n### Ratio %s / peer (above 1 = vesk faster)\n\n| phase |",
                    std::string(mine) == "vesk"             ? "vesk"
                    : std::string(mine) == "vesk-batch" ? "vesk with one transaction per 10,000 updates"
                                                        : "vesk without the journal");
        for (const char *peer : PEERS)
            for (const auto &s : STORES)
                if (std::string(s.id) == peer) std::printf(" vs %s |", s.title);
        std::printf("\n|---|");
        for (size_t i = 0; i < std::size(PEERS); i++) std::printf("---:|");
        std::printf("\n");
        for (const char *p : PHASES) {
            std::printf("| %s |", phase_title(p));
            for (const char *peer : PEERS) std::printf(" %s |", ratio(med(mine, p), med(peer, p)).c_str());
            std::printf("\n");
        }
    }

    std::printf("\n### The journal's cost (vesk, median ops/s)\n\n"
                "| phase | journal on | journal off | on / off |\n|---|---:|---:|---:|\n");
    // Journal on is divided by journal off, so 40 k against 80 k prints 0.50: the journal halves
    // the speed.
    for (const char *p : PHASES)
        std::printf("| %s | %s | %s | %s |\n", phase_title(p), rate(med("vesk", p)).c_str(),
                    rate(med("vesk-nojournal", p)).c_str(), ratio(med("vesk", p), med("vesk-nojournal", p)).c_str());

    std::printf("\n### Files (MB, median)\n\n| store | after insert | after reorganise |\n|---|---:|---:|\n");
    for (const auto &s : STORES)
        std::printf("| %s | %.1f | %.1f |\n", s.title, median(sizes[s.id]["insert"]) / 1e6,
                    median(sizes[s.id]["reorganize"]) / 1e6);

    // How far apart the runs were: the widest max/min of any store and phase.
    double worst = 1;
    std::string where;
    for (auto &[s, byphase] : rates)
        for (auto &[p, v] : byphase) {
            // Also passes over the empty entries that med() added, for which minmax_element would
            // give nothing to dereference.
            if (v.size() < 2) continue;
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            if (*hi / *lo > worst) worst = *hi / *lo, where = s + " " + p;
        }
    std::printf("\nWidest spread between runs (fastest / slowest): %.2f (%s)\n", worst, where.c_str());
    return 0;
}
