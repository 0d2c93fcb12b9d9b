// textio.cpp - vesktool's import and export commands: records as
// tab-separated text (KEY<TAB>CONTENT a line, escaped as list writes keys:
// escape() and unescape() in common.cpp) or as
// JSON lines ({"key": ..., "content": ...} a line, base64 members for bytes
// that are not UTF-8), next to the dump format of dump and load.  import
// stores what it reads as load does, in one transaction.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "vesktool.h"

namespace vesktool {

namespace {

// Writes every record of a database as one line of text each, and reads such lines back into a
// database. For export, the walk over the keys turns each key and its content into a TSV or JSON
// line and writes it before going on to the next. For import, the whole input is parsed first:
// each line goes through unescape() or json_record() and is gathered into one dumpfmt::Dump, which
// reaches store_records() only when no line was refused. The JSON side is a small parser that
// takes one flat object of strings; base64 carries the bytes that UTF-8 cannot.
enum class Format { tsv, jsonl };

Format format_option(const Args &a) {
    // Args::get() looks the name up with at(), which throws for an option that was not given, so
    // has() must come first.
    if (!a.has("format")) return Format::tsv;
    const std::string &f = a.get("format");
    if (f == "tsv") return Format::tsv;
    if (f == "jsonl" || f == "json") return Format::jsonl;
    usage_error(*a.cmd, "format must be tsv or jsonl, not '" + f + "'");
}

constexpr char HEX[] = "0123456789abcdef";

// The value 0 to 15 of a digit in either case, or -1, which callers must test before they shift
// the result into an unsigned number.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- JSON lines --------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            // The bytes 0x80 to 0xc1 fall through to the refusal below: they are stray
            // continuation bytes, or the leads 0xc0 and 0xc1, which could only start overlong
            // two-byte forms.
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1, cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2, cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // n counts the continuation bytes, so i + n is the index of the last one and must lie
        // inside s before the loop reads it.
        if (i + n >= s.size()) return false; // cut short
        for (size_t k = 1; k <= n; k++) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        // The lead byte alone does not settle these cases: e0 80 80 has a valid lead but gives cp
        // 0, below the 0x800 that needs three bytes, and f4 90 80 80 gives 0x110000. Two-byte
        // forms need no test, as leads start at 0xc2.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

// Bytes from 0x80 up are copied as they are, so the result is valid JSON only if s is valid UTF-8;
// json_member() checks that before it calls.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 15]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each group of three bytes becomes a 24-bit number cut into four 6-bit digits; missing bytes
// count as zero and their digits become '='. The single byte 0x41 gives v = 0x410000, digits 16
// and 16, so "QQ==".
std::string base64(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
        if (i + 1 < s.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
        if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
        out.push_back(B64[v >> 18 & 63]);
        out.push_back(B64[v >> 12 & 63]);
        out.push_back(i + 1 < s.size() ? B64[v >> 6 & 63] : '=');
        out.push_back(i + 2 < s.size() ? B64[v & 63] : '=');
    }
    return out;
}

// Appends to `out` and may leave part of the bytes there when it returns false. An empty text is
// valid and adds nothing. White space is refused like any other byte outside the alphabet.
bool unbase64(std::string_view s, std::string &out) {
    if (s.size() % 4 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; k++) {
            const char c = s[i + k];
            // strchr() also finds the terminating NUL of B64, so a NUL byte must be kept from it
            // or it would pass as a digit of value 64.
            const char *p = c != '\0' ? std::strchr(B64, c) : nullptr;
            // Padding counts only in the last two places of the last group; an '=' anywhere else
            // is not in B64 and is refused below.
            if (c == '=' && i + 4 == s.size() && k >= 2) {
                pad++;
                v <<= 6;
                continue;
            }
            // Once padding has begun no digit may follow, so "QQ=A" fails here.
            if (p == nullptr || pad > 0) return false;
            v = v << 6 | static_cast<uint32_t>(p - B64);
        }
        // Every '=' takes away one byte of the group: "QQ==" leaves v = 0x410000 with pad 2, and
        // only 0x41 is written.
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 255));
        if (pad < 1) out.push_back(static_cast<char>(v & 255));
    }
    return true;
}

// Does not check cp: the caller must have ruled out surrogates and values past 0x10ffff. For
// example 0xe9 becomes c3 a9, and 0x1f600 becomes f0 9f 98 80.
void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 63)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 63)));
        out.push_back(static_cast<char>(0x80 | (cp & 63)));
    } else {
        out.push_back(static_cast<char>(0xf0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 63)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 63)));
        out.push_back(static_cast<char>(0x80 | (cp & 63)));
    }
}

// A JSON object of string members on one line.
class JsonLine {
public:
    explicit JsonLine(std::string_view text) : t_(text) {}

    // The members in order; false with the reason in `why`.
    bool parse(std::vector<std::pair<std::string, std::string>> &members, std::string &why) {
        skip();
        if (!eat('{')) return bad(why, "not a JSON object");
        skip();
        // An empty object is accepted here with no members; json_record() then refuses it for lack
        // of a key.
        if (eat('}')) return end(why);
        for (;;) {
            std::string name, value;
            skip();
            if (!string(name, why)) return false;
            skip();
            if (!eat(':')) return bad(why, "':' expected after a member name");
            skip();
            if (!string(value, why)) return false;
            // Repeated names are kept as they come; json_record() is what turns them down.
            members.emplace_back(std::move(name), std::move(value));
            skip();
            if (eat('}')) return end(why);
            // After a comma the loop requires another string, so a trailing comma, as in {"key":
            // "a",}, is refused.
            if (!eat(',')) return bad(why, "',' or '}' expected");
        }
    }

private:
    // Only a view: the text must outlive the parser.
    std::string_view t_;
    // Index of the next unread byte. It only moves forward, and bad() reports it counted from 1.
    size_t i_ = 0;

    void skip() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r')) i_++;
    }
    bool eat(char c) {
        if (i_ < t_.size() && t_[i_] == c) return ++i_, true;
        return false;
    }
    bool bad(std::string &why, const std::string &what) {
        why = what + " at column " + std::to_string(i_ + 1);
        return false;
    }
    // Only white space may follow the closing brace, so two objects on one line are an error.
    bool end(std::string &why) {
        skip();
        return i_ == t_.size() || bad(why, "text after the object");
    }
    // Moves past the four digits only when all are good; on failure i_ stays put and v must not be
    // used.
    bool hex4(uint32_t &v) {
        if (i_ + 4 > t_.size()) return false;
        v = 0;
        for (size_t k = 0; k < 4; k++) {
            const int d = hex_digit(t_[i_ + k]);
            if (d < 0) return false;
            v = v << 4 | static_cast<uint32_t>(d);
        }
        i_ += 4;
        return true;
    }
    // Appends the decoded string to `out`. Raw bytes from 0x80 up pass unchecked, and
    // json_record() tests the finished value for UTF-8.
    bool string(std::string &out, std::string &why) {
        if (!eat('"')) return bad(why, "a string expected (members of strings only)");
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return bad(why, "a control character inside a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash at the very end of the text yields NUL here, which lands in the default
            // case as a bad escape.
            const char e = i_ < t_.size() ? t_[i_++] : '\0';
            switch (e) {
            case '"': case '\\': case '/': out.push_back(e); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                uint32_t cp;
                if (!hex4(cp)) return bad(why, "bad \\u escape");
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    uint32_t lo;
                    if (!eat('\\') || !eat('u') || !hex4(lo) || lo < 0xdc00 || lo > 0xdfff)
                        return bad(why, "a lone surrogate in a \\u escape");
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                    return bad(why, "a lone surrogate in a \\u escape");
                }
                put_utf8(out, cp);
                break;
            }
            default: return bad(why, "bad escape in a string");
            }
        }
        return bad(why, "the string does not end");
    }
};

// One record of a JSON line: "key" or "key_b64", "content" or
// "content_b64", each once.
bool json_record(std::string_view line, std::string &key, std::string &content, std::string &why) {
    std::vector<std::pair<std::string, std::string>> members;
    if (!JsonLine(line).parse(members, why)) return false;
    bool has_key = false, has_content = false;
    for (auto &[name, value] : members) {
        const bool is_key = name == "key" || name == "key_b64";
        const bool is_content = name == "content" || name == "content_b64";
        if (!is_key && !is_content) return why = "unknown member \"" + name + "\"", false;
        // The plain and the _b64 name share one flag, so "key" together with "key_b64" also counts
        // as given twice.
        bool &seen = is_key ? has_key : has_content;
        if (seen) return why = std::string(is_key ? "key" : "content") + " given twice", false;
        seen = true;
        std::string &dest = is_key ? key : content;
        // The length test protects the subtraction: for "key", size() - 4 would wrap round and
        // compare() would throw.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "_b64") == 0) {
            // unbase64() appends, so key and content must be empty on entry; cmd_import() passes
            // fresh strings for every line.
            if (!unbase64(value, dest)) return why = "\"" + name + "\" is not base64", false;
        } else if (!valid_utf8(value)) {
            return why = "\"" + name + "\" is not UTF-8 (bytes go in \"" + name + "_b64\")", false;
        } else {
            dest = std::move(value);
        }
    }
    if (!has_key) return why = "no \"key\" (or \"key_b64\")", false;
    if (!has_content) return why = "no \"content\" (or \"content_b64\")", false;
    return true;
}

// Built by appending piece by piece: GCC 12 at -O3 takes "literal" + a
// temporary string for an overlapping copy (a false -Wrestrict).
std::string json_member(const char *name, std::string_view bytes) {
    // Chooses the member's form by its bytes: valid UTF-8 goes out as a string under `name`,
    // anything else under `name` with _b64 added. The single byte ff as a key becomes "key_b64":
    // "/w==". Key and content are judged separately, so one record can mix both forms.
    std::string out = "\"";
    out.append(name);
    if (valid_utf8(bytes)) {
        out.append("\": ");
        out.append(json_string(bytes));
    } else {
        out.append("_b64\": \"");
        out.append(base64(bytes));
        out.append("\"");
    }
    return out;
}

} // namespace

int cmd_export(const Args &a) {
    const Format format = format_option(a);
    // The database is opened before the output, so one that cannot be opened ends the command
    // before an output file is made.
    Db db = open_reader(g_db);
    Output output = open_output(a);
    std::FILE *out = output.file;
    Progress progress("records", 0);
    long long n = 0;
    std::string line;
    walk_keys(db.get(), [&](datum k) {
        // A view of bytes the walk owns, good only until this call returns. The length comes from
        // dsize, so keys may hold NUL bytes.
        const std::string_view key(k.dptr, static_cast<size_t>(k.dsize));
        const std::string content = fetch_content(db.get(), k);
        // Appended piece by piece (see json_member).
        line.clear();
        if (format == Format::tsv) {
            line.append(escape(key));
            line.append("\t");
            line.append(escape(content));
        } else {
            line.append("{");
            line.append(json_member("key", key));
            line.append(", ");
            line.append(json_member("content", content));
            line.append("}");
        }
        line.append("\n");
        put(out, line);
        progress.tick(++n);
    });
    progress.finish();
    // Must be called on success, since this is where a failed write is reported and turns into an
    // error status.
    close_output(output);
    return EXIT_OK;
}

int cmd_import(const Args &a) {
    const Format format = format_option(a);
    const std::string input = a.operands.size() > 1 ? a.operands[1] : "-";
    const std::string input_name = input == "-" ? "standard input" : input;
    const int block_size = block_size_option(a, VESK_DEFAULT_BLOCK_SIZE);
    // The whole input is read and checked before the database is touched.
    const std::string text = read_input_file(input);
    // All keys and contents lie end to end in records.bytes, and each entry in records.records
    // refers to them by offset and length.
    dumpfmt::Dump records;
    long line = 0;
    // A newline ends a line rather than starting another, so a final newline adds no empty record,
    // and a last line without one is still read.
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string_view l(text.data() + from, end - from);
        from = end + 1;
        // Counted before anything is skipped, so blank lines count too and messages match the
        // numbers an editor shows.
        line++;
        std::string key, content, why;
        bool ok;
        if (format == Format::tsv) {
            const size_t tab = l.find('\t');
            // In tsv an empty line is an error, unlike in JSON lines, while a line of just one tab
            // is a record with empty key and empty content.
            if (tab == std::string_view::npos) {
                ok = false, why = "no tab between KEY and CONTENT";
            } else if (l.find('\t', tab + 1) != std::string_view::npos) {
                ok = false, why = "a second tab (a tab inside a field is written \\t)";
            } else {
                // The last argument makes error columns count from the start of the line: in
                // "ab<TAB>cd" the tab is at index 2 and the content starts at column 4.
                ok = unescape(l.substr(0, tab), key, why) && unescape(l.substr(tab + 1), content, why, tab + 2);
            }
        } else {
            if (l.find_first_not_of(" \t\r") == std::string_view::npos) continue; // a blank line
            ok = json_record(l, key, content, why);
        }
        // fail() does not return, and nothing has been stored yet, so the first bad line leaves
        // the database as it was.
        if (!ok) fail(EXIT_USAGE, input_name + ":" + std::to_string(line) + ": " + why + " (nothing loaded)");
        if (key.size() + content.size() > static_cast<size_t>(INT32_MAX))
            fail(EXIT_USAGE, input_name + ":" + std::to_string(line) +
                                 ": record of more than 2^31 - 1 bytes (nothing loaded)");
        // The offsets must be taken before the bytes are appended: with 10 bytes gathered, a key
        // of 3 and a content of 5 get offsets 10 and 13, and the next record starts at 18.
        dumpfmt::Record r{records.bytes.size(), key.size(), records.bytes.size() + key.size(), content.size(), line};
        records.bytes += key;
        records.bytes += content;
        records.records.push_back(r);
    }
    return store_records(a, records, input_name, block_size);
}

} // namespace vesktool
