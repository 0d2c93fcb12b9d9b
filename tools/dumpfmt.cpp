// dumpfmt.cpp - writing and reading the portable dump text format (see
// dumpfmt.h).  The writer emits only what db_load accepts: lower-case hex,
// one leading space per data line, and the keywords VERSION, format, type,
// db_pagesize, HEADER and DATA.
#include "dumpfmt.h"

#include <array>
#include <cctype>
#include <string>

namespace dumpfmt {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Accepts both cases, although the writer emits only lower case. The -1 lets callers test a digit
// with a simple comparison to 0.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Printable in the C locale: the bytes 0x20 to 0x7e.
bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// The other header keywords db_load knows besides format, type and
// db_pagesize: accepted and ignored, as they mean nothing to vesk.
constexpr std::array<std::string_view, 15> IGNORED = {
    "database", "subdatabase", "db_lorder", "h_ffactor", "h_nelem", "bt_minkey", "chksum", "duplicates",
    "dupsort",  "extentsize",  "keys",      "re_len",    "re_pad",  "recnum",    "renumber"};

std::string quoted(std::string_view s) {
    std::string q = "\"";
    q += encode(Form::print, s.substr(0, 40));
    if (s.size() > 40) q += "...";
    q += '"';
    return q;
}

// Appends to out and does not clear it, and on failure the bytes decoded so far stay there.
// first_column is the column of text[0] in the input line: with 2, a bad second digit of the first
// pair is reported at column 3.
bool decode_hex(std::string_view text, std::string &out, std::string &why, size_t first_column) {
    if (text.size() % 2 != 0) {
        why = "odd number of hexadecimal digits";
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(static_cast<unsigned char>(text[i]));
        int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
        if (hi < 0 || lo < 0) {
            why = "not a hexadecimal digit at column " + std::to_string(i + first_column + (hi < 0 ? 0 : 1)) + ": " +
                  quoted(text.substr(hi < 0 ? i : i + 1, 1));
            return false;
        }
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

bool decode_print(std::string_view text, std::string &out, std::string &why, size_t first_column) {
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back('\\');
            i++;
            continue;
        }
        // The bounds are tested before each access, so an escape cut off by the end of the text
        // gives -1 and is reported as bad.
        int hi = i + 1 < text.size() ? hex_value(static_cast<unsigned char>(text[i + 1])) : -1;
        int lo = i + 2 < text.size() ? hex_value(static_cast<unsigned char>(text[i + 2])) : -1;
        if (hi < 0 || lo < 0) {
            why = "bad escape at column " + std::to_string(i + first_column) + ": a backslash must be followed by "
                  "a backslash or two hexadecimal digits";
            return false;
        }
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return true;
}

} // namespace

bool decode(Form form, std::string_view text, std::string &out, std::string &why, size_t first_column) {
    return form == Form::bytevalue ? decode_hex(text, out, why, first_column)
                                   : decode_print(text, out, why, first_column);
}

namespace {

bool all_digits(std::string_view s) {
    // The limit of 12 digits keeps the std::stoll in parse from overflowing, which would throw.
    // Signs and spaces are refused too, as they are not digits.
    if (s.empty() || s.size() > 12) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

// A power of two has a single bit set, so n & (n - 1) clears it and leaves 0: 4096 & 4095 is 0,
// but 6144 & 6143 is 4096.
bool valid_pagesize(long long n) { return n >= MIN_PAGESIZE && n <= MAX_PAGESIZE && (n & (n - 1)) == 0; }

std::string pagesize_range() { return std::to_string(MIN_PAGESIZE) + " to " + std::to_string(MAX_PAGESIZE); }

// Neither form lets a raw newline through, and this is what allows write_record to put one item on
// each line. The byte 0x0a becomes 0a in the bytevalue form and \0a in the print form.
std::string encode(Form form, std::string_view bytes) {
    std::string s;
    if (form == Form::bytevalue) {
        s.resize(bytes.size() * 2);
        for (size_t i = 0; i < bytes.size(); i++) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            s[2 * i] = HEX[c >> 4];
            s[2 * i + 1] = HEX[c & 15];
        }
        return s;
    }
    s.reserve(bytes.size());
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        // A backslash is printable, so it must be caught before the printable test; copied singly,
        // it would be read back as the start of an escape.
        if (c == '\\') {
            s += "\\\\";
        } else if (printable(c)) {
            s.push_back(ch);
        } else {
            s.push_back('\\');
            s.push_back(HEX[c >> 4]);
            s.push_back(HEX[c & 15]);
        }
    }
    return s;
}

void write_header(std::FILE *out, Form form, int pagesize) {
    std::fprintf(out, "VERSION=3\nformat=%s\ntype=hash\ndb_pagesize=%d\nHEADER=END\n",
                 form == Form::bytevalue ? "bytevalue" : "print", pagesize);
}

// Key and content take one line each, in that order, and parse pairs them by position alone. The
// leading space is written even for empty bytes, so an empty key is the line " " and no data can
// look like DATA=END.
void write_record(std::FILE *out, Form form, std::string_view key, std::string_view content) {
    std::string line = " ";
    line += encode(form, key);
    line += "\n ";
    line += encode(form, content);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
}

void write_footer(std::FILE *out) { std::fputs("DATA=END\n", out); }

// Reads the input line by line through the states START, HEADER, DATA and AFTER, which are only
// ever passed in that order. It stops at the first error, with err filled in and dump holding
// whatever was read up to then, so dump is to be used only after a true result.
bool parse(std::istream &in, Dump &dump, ParseError &err,
           const std::function<void(unsigned long long)> &progress) {
    enum { START, HEADER, DATA, AFTER } state = START;
    std::string line;
    long line_no = 0;
    unsigned long long bytes_read = 0;
    bool have_key = false;
    Record rec{};
    dump = Dump{};

    auto fail = [&](long at, std::string message) {
        err.line = at;
        err.message = std::move(message);
        return false;
    };

    while (std::getline(in, line)) {
        line_no++;
        // getline drops the newline, so 1 is added for it. If the last line has no newline, the
        // total is one too high, which matters only for the progress display.
        bytes_read += line.size() + 1;
        // The mask is true for every 16384th line, which keeps the callback cheap on large dumps.
        if (progress && (line_no & 0x3fff) == 0) progress(bytes_read);
        std::string_view l = line;

        switch (state) {
        case START:
            if (l == "VERSION=3") {
                state = HEADER;
                break;
            }
            if (l.substr(0, 8) == "VERSION=")
                return fail(line_no, "unsupported dump version " + quoted(l.substr(8)) + " (only VERSION=3 is read)");
            return fail(line_no, "not a dump: the first line must be VERSION=3");

        case HEADER: {
            if (l == "HEADER=END") {
                state = DATA;
                break;
            }
            // The split is at the first '=', so a value may contain further ones. An '=' at
            // position 0 would leave an empty name and is refused.
            size_t eq = l.find('=');
            if (eq == std::string_view::npos || eq == 0)
                return fail(line_no, "header line is not name=value: " + quoted(l));
            std::string_view name = l.substr(0, eq), value = l.substr(eq + 1);
            if (name == "format") {
                if (value == "bytevalue")
                    dump.form = Form::bytevalue;
                else if (value == "print")
                    dump.form = Form::print;
                else
                    return fail(line_no, "unknown format " + quoted(value) + " (bytevalue or print)");
            } else if (name == "type") {
                if (value != "hash" && value != "btree")
                    return fail(line_no, "type=" + std::string(value) +
                                             ": only hash and btree dumps hold key/content pairs");
            } else if (name == "db_pagesize") {
                // The order matters: all_digits makes the std::stoll safe, and the range test
                // comes before the narrower std::stoi below.
                if (!all_digits(value) || !valid_pagesize(std::stoll(std::string(value))))
                    return fail(line_no, std::string("db_pagesize must be a power of two from ") +
                                             pagesize_range() + ", not " + quoted(value));
                dump.pagesize = std::stoi(std::string(value));
            } else {
                bool known = false;
                for (std::string_view k : IGNORED) known = known || k == name;
                if (!known) return fail(line_no, "unknown header keyword " + quoted(name));
            }
            break;
        }

        case DATA: {
            if (l == "DATA=END") {
                // Reported at rec.line, the line of the unpaired key, since that is where the
                // incomplete record begins.
                if (have_key) return fail(rec.line, "key without a content line before DATA=END");
                state = AFTER;
                break;
            }
            if (l.empty() || l[0] != ' ')
                return fail(line_no, "data line does not start with a space: " + quoted(l));
            // Decoded bytes of all records are appended to the one string dump.bytes, and records
            // keep offsets and lengths. Pointers into it would break when the string grows and
            // moves. If dump.bytes holds 10 bytes and a key adds 3, its record has offset 10 and
            // length 3.
            const size_t off = dump.bytes.size();
            std::string why;
            // The space is cut off before decoding, so the text starts at column 2 of the line.
            bool ok = decode(dump.form, l.substr(1), dump.bytes, why, 2);
            if (!ok) return fail(line_no, why);
            const size_t len = dump.bytes.size() - off;
            if (!have_key) {
                // The key's half of the record waits in rec until the next data line supplies the
                // content; only then is it added to dump.records.
                rec = Record{off, len, 0, 0, line_no};
                have_key = true;
            } else {
                rec.content_off = off;
                rec.content_len = len;
                dump.records.push_back(rec);
                have_key = false;
            }
            break;
        }

        case AFTER:
            // Blank lines are tolerated only here, after the end of the data.
            if (l.empty()) break;
            if (l.substr(0, 8) == "VERSION=")
                return fail(line_no, "a second database starts here; vesk keeps one database per file, "
                                     "so load refuses dumps of several databases");
            return fail(line_no, "text after DATA=END: " + quoted(l));
        }
    }
    // getline also ends the loop on a read failure, so this is tested before the state; otherwise
    // a failing device would be reported as a dump that ends too early.
    if (in.bad()) return fail(0, "read error");
    if (progress) progress(bytes_read);
    // Only AFTER means that DATA=END was seen. Ending in another state is an error, so a dump cut
    // short between two records is not accepted as complete.
    switch (state) {
    case START: return fail(0, "empty input: no VERSION=3 line");
    case HEADER: return fail(line_no, "input ends inside the header (no HEADER=END)");
    case DATA: return fail(line_no, "input ends before DATA=END");
    case AFTER: break;
    }
    return true;
}

} // namespace dumpfmt
