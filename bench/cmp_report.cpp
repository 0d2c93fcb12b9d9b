// cmp_report.cpp - turns the lines that bench/run.sh gathered from the
// comparison programs into Markdown tables.  Every line is
// "STORE RUN WHAT A [B]": a phase with its operations and seconds, or
// size_PHASE BYTES, rss_base / rss_peak KB (rss_anonbase / rss_anonpeak: the
// private memory alone), traced_PHASE OPS (the operations
// an strace saw), sys_PHASE CALLS (what it counted; sys_none: the attaching
// alone), ir_PHASE IR (callgrind's instructions in the store's calls).
//
//   cmp_report RESULTS_FILE          the median operations per second of each
//                                    store and phase, the ratios vesk / peer,
//                                    the journal's cost, files and memory
//   cmp_report --counts COUNTS_FILE  system calls and instructions per operation
//   cmp_report --curve CURVE_FILE    the scale curve: STORE is "store@records"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Parses every result line into one Data object, then prints Markdown tables from it to standard
// output. main picks the mode; the three report functions only read Data, mostly through its
// median lookups, so parsing is finished before anything is printed. STORES decides which ids can
// become columns or sections and in what order, and PHASES does the same for the rows. A missing
// measurement travels as -1 through the lookups and ends as "-" in its cell, so a partial file
// still gives complete tables.
struct Store {
    // The id must equal the first field of a result line exactly; the title goes straight into a
    // Markdown header, so it must not contain a "|".
    const char *id, *title;
};
// Table order is the order here, not that of the file. A store needs an entry to get a column, and
// an id starting with "vesk" is left out of the peers in the ratio tables.
const Store STORES[] = {
    {"vesk", "vesk"},
    {"vesk-nojournal", "vesk (no journal)"},
    {"vesk-batch", "vesk (one transaction per 10,000 updates)"},
    {"kyoto", "Kyoto Cabinet HashDB"},
    {"kyoto-tran", "Kyoto Cabinet HashDB (a transaction per update)"},
    {"kyoto-phase", "Kyoto Cabinet HashDB (one transaction per phase)"},
    {"tkrzw", "tkrzw HashDBM"},
    {"tkrzw-append", "tkrzw HashDBM (appending, crash-safe)"},
    {"lmdb", "LMDB (one commit per operation)"},
    {"lmdb-batch", "LMDB (one commit per 10,000 operations)"},
    {"sqlite", "SQLite (key/value table)"},
};
// Each id with data gets its own ratio table. A new one also needs a branch in mine_title, whose
// last return covers every id it does not test for.
const char *const MINE[] = {"vesk", "vesk-nojournal", "vesk-batch"};
// These strings are lookup keys as well as row order: they must match the phase word of timing
// lines and the part after "size_", "sys_", "traced_" and "ir_".
const char *const PHASES[] = {"insert", "fetch", "fetch_absent", "replace", "replace_other",
                              "delete", "walk", "reorganize"};
// An unrecognised phase falls through to the last title, so a phase added to PHASES needs its own
// test here.
const char *phase_title(const std::string &p) {
    if (p == "insert") return "insert";
    if (p == "fetch") return "fetch (present)";
    if (p == "fetch_absent") return "fetch (absent)";
    if (p == "replace") return "replace (same size)";
    if (p == "replace_other") return "replace (other size)";
    if (p == "delete") return "delete";
    if (p == "walk") return "walk with contents";
    return "reorganise";
}
const char *mine_title(const std::string &id) {
    if (id == "vesk") return "vesk";
    if (id == "vesk-batch") return "vesk with one transaction per 10,000 updates";
    return "vesk without the journal";
}
// rfind with position 0 can match only at the start, which makes it a prefix test: "vesk-batch"
// passes, "lmdb" does not.
bool is_mine(const std::string &id) { return id.rfind("vesk", 0) == 0; }

// Takes its argument by value because it sorts it, leaving the stored runs in file order. An even
// count averages the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. Empty
// input gives -1, the mark for missing.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Scales by size: 1234567 prints as "1.23 M", 45600 as "46 k" and 12.34 as "12.3".
std::string rate(double r) {
    char b[32];
    if (r < 0) return "-";
    if (r >= 1e6) std::snprintf(b, sizeof b, "%.2f M", r / 1e6);
    else if (r >= 1e3) std::snprintf(b, sizeof b, "%.0f k", r / 1e3);
    else std::snprintf(b, sizeof b, "%.1f", r);
    return b;
}
// Rejects zero as well as the -1 of a missing median, so it neither divides by zero nor prints a
// ratio built from the marker.
std::string ratio(double a, double b) {
    if (a <= 0 || b <= 0) return "-";
    char s[32];
    std::snprintf(s, sizeof s, "%.2f", a / b);
    return s;
}
// fmt must consume exactly one double. Any negative value prints as "-", which includes a memory
// difference that came out below zero.
std::string fixed(double x, const char *fmt) {
    if (x < 0) return "-";
    char s[32];
    std::snprintf(s, sizeof s, fmt, x);
    return s;
}

// Everything read from one file, by store.
struct Data {
    // Store id, then a name, then one value per line read. sizes and rss drop the prefix from the
    // name ("insert", "peak"), while counts keeps the whole word ("sys_insert").
    std::map<std::string, std::map<std::string, std::vector<double>>> rates, sizes, rss, counts;
    // Shared by all stores: the last timing line read for a phase sets it, so the tables assume
    // that every store ran the same number of operations.
    std::map<std::string, long long> ops;  // by phase
    std::vector<std::string> order;        // stores in the order first seen
    // The highest run number seen, not a count of lines.
    int runs = 0;

    explicit Data(const char *path) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            std::istringstream ls(line);
            std::string store, what;
            int run = 0;
            double a = 0, b = 0;
            // Blank lines and lines without four readable fields are skipped.
            if (!(ls >> store >> run >> what >> a)) continue;
            if (std::find(order.begin(), order.end(), store) == order.end()) order.push_back(store);
            runs = std::max(runs, run);
            // The kind is the text before the first underscore. "size_fetch_absent" gives "size"
            // and leaves "fetch_absent" after the prefix, while the plain phase "fetch_absent"
            // gives "fetch", matches no prefix and so falls through to the timing branch.
            const size_t u = what.find('_');
            const std::string kind = u == std::string::npos ? "" : what.substr(0, u);
            if (kind == "size") sizes[store][what.substr(5)].push_back(a);
            else if (kind == "rss") rss[store][what.substr(4)].push_back(a);
            else if (kind == "traced" || kind == "sys" || kind == "ir") counts[store][what].push_back(a);
            else if (ls >> b && b > 0) {
                // Stored as a rate: 1000000 operations in 0.5 seconds become 2000000. The test for
                // b > 0 keeps the division defined.
                rates[store][what].push_back(a / b);
                ops[what] = static_cast<long long>(a);
            }
        }
    }
    // Sizes or memory lines alone do not make a store present; it needs a timing or a count.
    bool has(const std::string &s) const { return rates.count(s) > 0 || counts.count(s) > 0; }
    // Uses find because operator[] would insert an empty entry and cannot be called on a const
    // map.
    double med(const std::string &s, const std::string &p) const {
        const auto i = rates.find(s);
        if (i == rates.end()) return -1;
        const auto j = i->second.find(p);
        return j == i->second.end() ? -1 : median(j->second);
    }
    double count(const std::string &s, const std::string &what) const {
        const auto i = counts.find(s);
        if (i == counts.end()) return -1;
        const auto j = i->second.find(what);
        return j == i->second.end() ? -1 : median(j->second);
    }
    // The peak resident memory the store added, in MB (peak minus the harness's before opening).
    double rss_mb(const std::string &s) const {
        const auto i = rss.find(s);
        if (i == rss.end() || !i->second.count("peak") || !i->second.count("base")) return -1;
        // The medians of peak and base are taken separately, not run by run. The input is in KB:
        // 30720 less 10240 is 20480, which gives 20 MB.
        return (median(i->second.at("peak")) - median(i->second.at("base"))) / 1024;
    }
    // The same for the private memory alone (without mapped files' pages).
    double anon_mb(const std::string &s) const {
        const auto i = rss.find(s);
        if (i == rss.end() || !i->second.count("anonpeak") || !i->second.count("anonbase")) return -1;
        return (median(i->second.at("anonpeak")) - median(i->second.at("anonbase"))) / 1024;
    }
    // Bytes over 10^6, so file sizes are in decimal MB, whereas the memory figures divide KB by
    // 1024.
    double size_mb(const std::string &s, const char *phase) const {
        const auto i = sizes.find(s);
        if (i == sizes.end() || !i->second.count(phase)) return -1;
        return median(i->second.at(phase)) / 1e6;
    }
};

int report(const Data &d) {
    // The pointers refer to the static STORES array. Every later row loops over this same list,
    // which keeps cells under their headers.
    std::vector<const Store *> present;
    for (const auto &s : STORES)
        if (d.has(s.id)) present.push_back(&s);
    std::printf("#### Operations per second (median of %d runs)\n\n| phase | ops |", d.runs);
    for (const Store *s : present) std::printf(" %s |", s->title);
    std::printf("\n|---|---:|");
    for (size_t i = 0; i < present.size(); i++) std::printf("---:|");
    std::printf("\n");
    for (const char *p : PHASES) {
        std::printf("| %s | %lld |", phase_title(p), d.ops.count(p) ? d.ops.at(p) : 0);
        for (const Store *s : present) std::printf(" %s |", rate(d.med(s->id, p)).c_str());
        std::printf("\n");
    }

    for (const char *mine : MINE) {
        if (!d.has(mine)) continue;
        std::printf("\n#### Ratio %s / peer (above 1 = vesk faster)\n\n| phase |", mine_title(mine));
        int peers = 0;
        for (const Store *s : present)
            if (!is_mine(s->id)) std::printf(" vs %s |", s->title), peers++;
        std::printf("\n|---|");
        for (int i = 0; i < peers; i++) std::printf("---:|");
        std::printf("\n");
        for (const char *p : PHASES) {
            std::printf("| %s |", phase_title(p));
            for (const Store *s : present)
                if (!is_mine(s->id)) std::printf(" %s |", ratio(d.med(mine, p), d.med(s->id, p)).c_str());
            std::printf("\n");
        }
    }

    // Printed even when some of the three vesk variants have no data; their cells then show "-".
    std::printf("\n#### The journal's cost (vesk, median ops/s)\n\n"
                "| phase | journal on | journal off | on / off | one transaction per 10,000 updates | "
                "that / journal on |\n|---|---:|---:|---:|---:|---:|\n");
    for (const char *p : PHASES)
        std::printf("| %s | %s | %s | %s | %s | %s |\n", phase_title(p), rate(d.med("vesk", p)).c_str(),
                    rate(d.med("vesk-nojournal", p)).c_str(), ratio(d.med("vesk", p), d.med("vesk-nojournal", p)).c_str(),
                    rate(d.med("vesk-batch", p)).c_str(), ratio(d.med("vesk-batch", p), d.med("vesk", p)).c_str());

    std::printf("\n#### Files and memory (median)\n\n"
                "| store | files after insert (MB) | after reorganise (MB) | peak memory added (MB) | of it private (MB) |\n"
                "|---|---:|---:|---:|---:|\n");
    for (const Store *s : present)
        std::printf("| %s | %s | %s | %s | %s |\n", s->title, fixed(d.size_mb(s->id, "insert"), "%.1f").c_str(),
                    fixed(d.size_mb(s->id, "reorganize"), "%.1f").c_str(), fixed(d.rss_mb(s->id), "%.1f").c_str(),
                    fixed(d.anon_mb(s->id), "%.1f").c_str());

    // How far apart the runs were: the widest max/min of any store and phase.
    double worst = 1;
    std::string where;
    for (auto &[s, byphase] : d.rates)
        for (auto &[p, v] : byphase) {
            // A single run has no spread to measure.
            if (v.size() < 2) continue;
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            // Rates of 80, 100 and 120 give 120 / 80 = 1.5. If no pair of runs differs, worst
            // stays 1 and the name in brackets is empty.
            if (*hi / *lo > worst) worst = *hi / *lo, where = s + " " + p;
        }
    std::printf("\nWidest spread between runs (fastest / slowest): %.2f (%s)\n", worst, where.c_str());
    return 0;
}

// System calls per operation (strace: calls less the attaching's, over the
// operations traced) and instructions per operation (callgrind).
int report_counts(const Data &d) {
    for (const char *kind : {"sys", "ir"}) {
        const bool sys = std::strcmp(kind, "sys") == 0;
        // The insert count decides whether a store gets a column; other phases it lacks show "-".
        std::vector<const Store *> present;
        for (const auto &s : STORES)
            if (d.count(s.id, std::string(kind) + "_insert") >= 0) present.push_back(&s);
        if (present.empty()) continue;
        std::printf(sys ? "#### System calls per operation (strace -c -f)\n\n| phase |"
                        : "#### Instructions per operation (callgrind, inside the store's calls)\n\n| phase |");
        for (const Store *s : present) std::printf(" %s |", s->title);
        std::printf("\n|---|");
        for (size_t i = 0; i < present.size(); i++) std::printf("---:|");
        std::printf("\n");
        for (const char *p : PHASES) {
            std::printf("| %s%s |", phase_title(p),
                        std::strcmp(p, "reorganize") == 0 || std::strcmp(p, "walk") == 0 ? " (per record)" : "");
            const std::string ph = p;
            for (const Store *s : present) {
                const double c = d.count(s->id, std::string(kind) + "_" + ph);
                double per = -1;
                if (sys) {
                    // The max turns a missing sys_none (-1) into 0, so nothing is subtracted
                    // instead of one call being added.
                    const double none = std::max(0.0, d.count(s->id, "sys_none"));
                    const double n = d.count(s->id, "traced_" + ph);
                    // With 20500 calls counted, 500 of them from attaching, and 10000 operations
                    // traced, this gives 2.00. The clamp covers a phase that counted fewer calls
                    // than the attaching alone.
                    if (c >= 0 && n > 0) per = std::max(0.0, c - none) / n;
                } else if (c >= 0 && d.ops.count(ph) && d.ops.at(ph) > 0) {
                    // Instruction counts have no traced_ line, so the divisor comes from the
                    // timing lines of the same file; without them the cell stays "-".
                    per = c / static_cast<double>(d.ops.at(ph));
                }
                std::printf(" %s |", fixed(per, sys ? "%.2f" : "%.0f").c_str());
            }
            std::printf("\n");
        }
    }
    return 0;
}

// The scale curve: per store, ops/s of each phase at each record count,
// the files after the insert and the peak memory, and the largest count's
// rates over those at 10^5.
int report_curve(const Data &d) {
    // The id "vesk@100000" is split at the "@" into "vesk" and 100000; ids without one are left
    // out.
    std::map<std::string, std::vector<long long>> counts;  // store -> record counts
    for (const auto &id : d.order) {
        const size_t at = id.find('@');
        if (at == std::string::npos) continue;
        counts[id.substr(0, at)].push_back(std::atoll(id.c_str() + at + 1));
    }
    for (const auto &s : STORES) {
        auto it = counts.find(s.id);
        if (it == counts.end()) continue;
        std::vector<long long> ns = it->second;
        // Numeric order makes the rows ascend and lets ns.back() below be the largest count.
        std::sort(ns.begin(), ns.end());
        std::printf("\n#### %s (median ops/s of %d runs)\n\n| records |", s.title, d.runs);
        for (const char *p : PHASES) std::printf(" %s |", phase_title(p));
        std::printf(" files after insert (MB) | peak memory added (MB) | of it private (MB) |\n|---:|");
        // The eight phases plus the three size and memory columns; the records column already has
        // its separator.
        for (size_t i = 0; i < std::size(PHASES) + 3; i++) std::printf("---:|");
        std::printf("\n");
        // Rebuilds the id to look up the data, so the file must write counts as plain decimals
        // without leading zeros.
        const auto key = [&](long long n) { return std::string(s.id) + "@" + std::to_string(n); };
        for (long long n : ns) {
            std::printf("| %lld |", n);
            for (const char *p : PHASES) std::printf(" %s |", rate(d.med(key(n), p)).c_str());
            std::printf(" %s | %s | %s |\n", fixed(d.size_mb(key(n), "insert"), "%.1f").c_str(),
                        fixed(d.rss_mb(key(n)), "%.1f").c_str(), fixed(d.anon_mb(key(n)), "%.1f").c_str());
        }
        const long long top = ns.back();
        // The scaling row needs both a measured 100000 and something larger. A rate of 200000 at
        // the top against 400000 there prints as 0.50, meaning half the speed.
        if (top > 100000 && std::find(ns.begin(), ns.end(), 100000) != ns.end()) {
            std::printf("| %lld / 100000 |", top);
            for (const char *p : PHASES) std::printf(" %s |", ratio(d.med(key(top), p), d.med(key(100000), p)).c_str());
            // Three empty cells keep the row as wide as the header.
            std::printf(" | | |\n");
        }
    }
    return 0;
}

} // namespace

// The temporary Data lives until the report function returns. Arguments that fit no mode print the
// usage and exit with 2.
int main(int argc, char **argv) {
    if (argc == 2) return report(Data(argv[1]));
    if (argc == 3 && std::strcmp(argv[1], "--counts") == 0) return report_counts(Data(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--curve") == 0) return report_curve(Data(argv[2]));
    std::fprintf(stderr, "usage: cmp_report RESULTS_FILE | --counts COUNTS_FILE | --curve CURVE_FILE\n");
    return 2;
}
