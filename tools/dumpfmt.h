// dumpfmt.h - the portable dump text format that vesktool's dump and load
// commands write and read (the common db_dump/db_load text format): a header of name=value lines up to HEADER=END, then key and
// content lines, each starting with one space, up to DATA=END.
#ifndef VESKTOOL_DUMPFMT_H
#define VESKTOOL_DUMPFMT_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace dumpfmt {

// bytevalue: two lower-case hexadecimal digits per byte.
// print: printable bytes as themselves, "\\" for a backslash, "\xx" otherwise.
enum class Form { bytevalue, print };

// Block sizes a dump may carry as db_pagesize: the powers of two that
// db_load takes as a page size.  A limit of the text format, not of vesk's
// file format, and the limit of the block sizes vesktool gives a database.
constexpr int MIN_PAGESIZE = 512;
constexpr int MAX_PAGESIZE = 65536;
bool valid_pagesize(long long n);
// "512 to 65536", for messages.
std::string pagesize_range();

// One data item encoded for a data line, without the leading space.
std::string encode(Form form, std::string_view bytes);
// The bytes of an encoded item, appended to `out`; false with the reason in
// `why` (whose column numbers count the item's first byte as first_column).
bool decode(Form form, std::string_view text, std::string &out, std::string &why, size_t first_column = 1);

// Writes the header block (only keywords db_load knows), one record (key
// line and content line), and the closing DATA=END line.
void write_header(std::FILE *out, Form form, int pagesize);
void write_record(std::FILE *out, Form form, std::string_view key, std::string_view content);
void write_footer(std::FILE *out);

// A parsed dump: all item bytes in one buffer, records as slices of it.
struct Record {
    size_t key_off, key_len;
    size_t content_off, content_len;
    long line; // line of the key
};

struct Dump {
    Form form = Form::bytevalue;
    int pagesize = 0; // db_pagesize, or 0 when the header carries none
    std::string bytes;
    std::vector<Record> records;

    std::string_view key(const Record &r) const { return std::string_view(bytes).substr(r.key_off, r.key_len); }
    std::string_view content(const Record &r) const {
        return std::string_view(bytes).substr(r.content_off, r.content_len);
    }
};

struct ParseError {
    long line = 0; // 0 when the error concerns no particular line
    std::string message;
};

// Reads a whole dump holding one database.  Accepts every header keyword
// db_load knows (and ignores those that mean nothing to vesk), upper- and
// lower-case hexadecimal, and a last line without a newline.  Refuses a
// second database in the same input.  `progress`, when set, is called now
// and then with the number of bytes read so far.
bool parse(std::istream &in, Dump &dump, ParseError &err,
           const std::function<void(unsigned long long)> &progress = {});

} // namespace dumpfmt

#endif
