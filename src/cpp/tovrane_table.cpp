// Fill tables written by the Python package (FillTable.save), read here
// trusting nothing in the file, with the Python loader's checks in its order
// and its messages (python/tovrane/_tablefile.py, FillTable.load), then
// looked up through the core's own lookup (tovrane/core/fill.hpp), the code
// Python's lookup runs: the same bits.
//
// The file: a zip archive of stored .npy members (libzip), a SHA-256 digest
// over the arrays and the certificate (OpenSSL's libcrypto), the certificate
// as JSON text (nlohmann::json, order kept so messages print as Python's).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "detail.hpp"
#include "tovrane/core/fill.hpp"
#include "tovrane/core/scheduler.hpp"
#include "tovrane/core/metric.hpp"
#include "tovrane/core/table_rules.hpp"
#include "tovrane/tovrane.hpp"

namespace tovrane {

namespace {

using detail::c_format;
using detail::g_format;
using detail::py_float;
using json = nlohmann::ordered_json;

using namespace vx_table;
// These are the three leaf_flags bits the core's lookup reads; check_arrays refuses any other bit.
constexpr std::uint8_t SUBTRACT = vx_fill::LEAF_SUBTRACT, SCALED = vx_fill::LEAF_SCALED,
                       CERTIFIED = vx_fill::LEAF_CERTIFIED;

// The array members, in the order digest hashes them. LAYOUT gives each entry's dtype and shape at
// the same index, so the two lists must stay aligned.
const char* const ARRAY_KEYS[] = {"media",     "box",       "scale",     "top",      "cutoff",
                                  "tol",       "degree",    "node_mask", "node_next", "leaf_box",
                                  "leaf_flags", "leaf_mi",  "leaf_mj",   "leaf_kofs", "leaf_cofs",
                                  "kcount",    "coef",      "ver_u",     "ver_ref"};
// Number of entries in ARRAY_KEYS and LAYOUT; array_index and the LAYOUT table rely on it.
constexpr int N_ARRAYS = 19;
// The non-array members. Every member of a table is one of these 22 keys followed by ".npy".
const char* const SCALAR_KEYS[] = {"format_version", "certificate", "checksum"};

// "1, 2, 3": the versions read, as Python's message prints its tuple.
std::string versions_read() {
    std::string out;
    // Joined with ", " and no brackets, ready to go inside the message's own parentheses.
    for (int v = FORMAT_MIN; v <= FORMAT_MAX; ++v) out += (v > FORMAT_MIN ? ", " : "") + std::to_string(v);
    return out;
}
// dtype and shape per array (-1: any length).
struct Want {
    // numpy dtype string such as "<f8", compared with Array::dtype as text.
    const char* dtype;
    int ndim;
    // Lengths of the first ndim dimensions. -1 accepts any length, and entries past ndim are not
    // read.
    long long fixed[2];
};
// For example, "leaf_box" must be float64 with any number of rows and exactly 6 columns. "media"
// must be exactly 3 float64 values, and "node_mask" unsigned bytes of any length.
const Want LAYOUT[N_ARRAYS] = {
    {"<f8", 1, {3}},      {"<f8", 1, {3}},     {"<f8", 1, {3}},     {"<i8", 1, {3}},
    {"<f8", 1, {1}},      {"<f8", 1, {1}},     {"<i8", 1, {1}},     {"|u1", 1, {-1}},
    {"<i4", 1, {-1}},     {"<f8", 2, {-1, 6}}, {"|u1", 1, {-1}},    {"|u1", 1, {-1}},
    {"|u1", 1, {-1}},     {"<i8", 1, {-1}},    {"<i8", 1, {-1}},    {"|u1", 1, {-1}},
    {"<c16", 2, {-1, 6}}, {"<f8", 2, {-1, 3}}, {"<c16", 2, {-1, 6}}};
// The certificate's fields and their Python types.
enum class Ty { Float, Int, Str, List, Dict };
// The certificate must hold exactly these keys, each of the paired JSON type;
// check_certificate_fields tests both.
const std::pair<const char*, Ty> CERT_FIELDS[] = {
    {"tol", Ty::Float},          {"n_verified", Ty::Int},
    {"drawn", Ty::Str},          {"max_error", Ty::Float},
    {"max_error_per_component", Ty::List}, {"metric", Ty::Str},
    {"reference", Ty::Dict},     {"node_fill", Ty::Dict},
    {"degree", Ty::Int},         {"build_seconds", Ty::Float},
    {"nbytes", Ty::Int},         {"n_leaves", Ty::Int},
    {"n_uncertified", Ty::Int},  {"uncertified_fraction", Ty::Float},
    {"generations", Ty::Int},    {"patches_fitted", Ty::Int},
    {"held_out_note", Ty::Str}};

// A failed check, before the file's name is put in front.
struct Bad {
    // Thrown by fail and caught in FillTable::load, which prefixes the path and "corrupt fill
    // table: ".
    std::string what;
};
[[noreturn]] void fail(const char* key, const std::string& what) {
    // With a key the text becomes, say, "array 'tol': not finite"; with a null key it stays as
    // given.
    throw Bad{key ? "array '" + std::string(key) + "': " + what : what};
}

// ---------------------------------------------------------------- Python text
std::string py_str(const std::string& s) {
    // Quotes like Python's repr: single quotes, unless the text has a single quote and no double
    // quote. So "it's" prints in double quotes with nothing escaped.
    const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (const char c : s) {
        // Only the chosen quote and backslashes are escaped.
        if (c == '\\' || c == q) out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += b;
        }
        else out += c;
    }
    return out + q;
}

// Gives Python's repr of a parsed JSON value, so messages show values as the Python loader prints
// them.
std::string py_repr(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "None";
        case json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case json::value_t::number_float: return py_float(v.get<double>());
        case json::value_t::string: return py_str(v.get<std::string>());
        case json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + py_repr(v[i]);
            return out + "]";
        }
        case json::value_t::object: {
            std::string out = "{";
            bool first = true;
            // ordered_json keeps the file's key order, so a dict prints its keys in the order
            // written.
            for (const auto& [k, x] : v.items()) {
                out += (first ? "" : ", ") + py_str(k) + ": " + py_repr(x);
                first = false;
            }
            return out + "}";
        }
        // Reached only by value types that JSON text cannot produce, such as binary or discarded
        // values.
        default: return "?";
    }
}

std::string shape_text(const std::vector<long long>& s) {
    // A one-element shape gets Python's trailing comma, as in "(3,)"; an empty shape prints "()".
    if (s.size() == 1) return "(" + std::to_string(s[0]) + ",)";
    std::string out = "(";
    for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + ")";
}

template <class T>
std::string list_text(const T* v, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        // Floats print in Python's repr form. Integers are widened to long long first, so byte
        // values print as numbers.
        if constexpr (std::is_floating_point_v<T>) out += py_float(v[i]);
        else out += std::to_string(static_cast<long long>(v[i]));
    }
    return out + "]";
}

// ------------------------------------------------------------------- members
// One member's array: its npy dtype string (as numpy's dtype.str), shape
// and bytes.
struct Array {
    // numpy-style dtype string produced by parse_descr, e.g. "<f8" or "<U5".
    std::string dtype;
    std::vector<long long> shape;
    // The data bytes after the header, exactly as many as the header declares.
    std::vector<unsigned char> raw;
    std::string text;  // a string member's value (UTF-8)
    // Number of elements: the product of shape, or 1 for a 0-d scalar. It is called only after
    // shapes are checked nonnegative.
    std::size_t size() const {
        std::size_t n = 1;
        for (const long long s : shape) n *= static_cast<std::size_t>(s);
        return n;
    }
    template <class T>
    const T* as() const { return reinterpret_cast<const T*>(raw.data()); }
};

// "<f8"-like descr -> numpy's dtype.str and item size; false when not a
// plain type.
bool parse_descr(const std::string& d, std::string& str, std::size_t& itemsize) {
    // Examples: "<f8" gives "<f8" and 8, and "=i4" gives "<i4" and 4. "u1" gives "|u1" since
    // one-byte items carry no order. "<U5" gives "<U5" and 20 bytes (four per character), and "?"
    // gives "|b1" and 1.
    std::size_t i = 0;
    char order = '=';
    if (!d.empty() && std::strchr("<>|=", d[0])) order = d[i++];
    if (i >= d.size() || !std::isalpha(static_cast<unsigned char>(d[i]))) return false;
    const char kind = d[i++];
    std::size_t n = 0;
    const std::string digits = d.substr(i);
    // Only 'O' and '?' may come without a size.
    if (digits.empty()) {
        if (kind == 'O') n = 8;
        else if (kind == '?') n = 1;
        else return false;
    } else {
        // At most six digits, so stoul cannot overflow and sizes stay small.
        if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
        n = std::stoul(digits);
    }
    // Any other kind letter is refused, even with a valid size.
    if (!std::strchr("fciubUSO?", kind)) return false;
    const std::size_t item = kind == 'U' ? 4 * n : n;
    std::string k(1, kind == '?' ? 'b' : kind);
    if (kind == '?') n = 1;
    // Normalises the byte order as numpy prints it: '|' where order has no meaning, '<' for native
    // or unspecified order.
    if (item == 1 || kind == 'S' || kind == 'O' || kind == 'b' || kind == '?') order = '|';
    else if (order == '=' || order == '|') order = '<';
    str = std::string(1, order) + k + std::to_string(n);
    itemsize = item;
    return true;
}

// The header dict of a .npy member: {'descr': ..., 'fortran_order': ...,
// 'shape': (...)}.  Anything else is a reading error, as numpy's parser's.
void parse_header(const std::string& h, std::string& descr, bool& fortran, std::vector<long long>& shape) {
    // Accepts only a dict literal with the keys descr, fortran_order and shape, each once, in any
    // order, with an optional trailing comma. Anything else throws runtime_error, which
    // read_member reports as unreadable.
    std::size_t i = 0;
    auto ws = [&] { while (i < h.size() && std::isspace(static_cast<unsigned char>(h[i]))) ++i; };
    auto bad = [] { throw std::runtime_error("ValueError: the npy header is not a dict of descr, fortran_order and shape"); };
    auto expect = [&](char c) { ws(); if (i >= h.size() || h[i] != c) bad(); ++i; };
    // Reads quoted text without escape handling: the string ends at the next matching quote.
    auto str = [&] {
        ws();
        if (i >= h.size() || (h[i] != '\'' && h[i] != '"')) bad();
        const char q = h[i++];
        const std::size_t e = h.find(q, i);
        if (e == std::string::npos) bad();
        std::string s = h.substr(i, e - i);
        i = e + 1;
        return s;
    };
    std::set<std::string> seen;
    expect('{');
    for (;;) {
        ws();
        if (i < h.size() && h[i] == '}') { ++i; break; }
        const std::string key = str();
        expect(':');
        ws();
        // A repeated key is refused, so each of the three keys appears at most once.
        if (!seen.insert(key).second) bad();
        if (key == "descr") {
            descr = str();
        } else if (key == "fortran_order") {
            // Only the literals True and False are accepted.
            if (h.compare(i, 4, "True") == 0) fortran = true, i += 4;
            else if (h.compare(i, 5, "False") == 0) fortran = false, i += 5;
            else bad();
        } else if (key == "shape") {
            // A tuple of integers with optional minus signs; "(3,)", "(3)" and "()" all parse.
            expect('(');
            shape.clear();
            for (;;) {
                ws();
                if (i < h.size() && h[i] == ')') { ++i; break; }
                bool neg = false;
                if (i < h.size() && h[i] == '-') neg = true, ++i;
                std::size_t s = i;
                while (i < h.size() && std::isdigit(static_cast<unsigned char>(h[i]))) ++i;
                // At most 18 digits keeps stoll within the range of long long.
                if (i == s || i - s > 18) bad();
                const long long v = std::stoll(h.substr(s, i - s));
                // Negative lengths are kept here; read_member refuses them with its own message.
                shape.push_back(neg ? -v : v);
                ws();
                if (i < h.size() && h[i] == ',') { ++i; continue; }
                expect(')');
                break;
            }
        } else {
            bad();
        }
        ws();
        if (i < h.size() && h[i] == ',') { ++i; continue; }
        expect('}');
        break;
    }
    ws();
    // The closing brace must end the text, trailing whitespace aside, and all three keys must have
    // been seen.
    if (i != h.size() || seen.size() != 3) bad();
}

struct Zip {
    // Owns the archive; zip_discard closes it without writing anything back.
    zip_t* z = nullptr;
    ~Zip() { if (z) zip_discard(z); }
};
struct ZipFile {
    // Owns an open member stream, which is closed on any exit.
    zip_file_t* f = nullptr;
    ~ZipFile() { if (f) zip_fclose(f); }
};

// Reads exactly n bytes of a member; false when it ends early.  A CRC
// mismatch (noticed at the member's end) is a reading error.
bool read_exact(zip_file_t* f, unsigned char* p, std::size_t n, const std::string& name) {
    // zip_fread may return fewer bytes than asked, so this loops until n bytes arrive or the
    // member ends (got == 0).
    std::size_t done = 0;
    while (done < n) {
        const zip_int64_t got = zip_fread(f, p + done, n - done);
        if (got < 0) {
            zip_error_t* e = zip_file_get_error(f);
            if (zip_error_code_zip(e) == ZIP_ER_CRC)
                throw std::runtime_error("BadZipFile: Bad CRC-32 for file '" + name + "'");
            throw std::runtime_error(std::string("BadZipFile: ") + zip_error_strerror(e));
        }
        if (got == 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// UTF-32LE code points -> UTF-8 text (surrogates as three bytes, as Python's
// "surrogatepass"), trailing NULs dropped as numpy's str scalars drop them.
std::string utf32_text(const Array& a) {
    // Trailing zero code points are dropped first, so a stored "ab\0\0" becomes "ab".
    std::vector<std::uint32_t> cp(a.raw.size() / 4);
    std::memcpy(cp.data(), a.raw.data(), cp.size() * 4);
    while (!cp.empty() && cp.back() == 0) cp.pop_back();
    std::string out;
    for (const std::uint32_t c : cp) {
        // Standard UTF-8 by code point range: one byte below 0x80, two below 0x800, three below
        // 0x10000, four up to 0x10FFFF.
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
        else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Values past 0x10FFFF are refused.
            throw std::runtime_error("ValueError: code point " + std::to_string(c) + " is not a character");
        }
    }
    return out;
}

// Index into ARRAY_KEYS and LAYOUT, or -1 for the three scalar members.
int array_index(const std::string& key) {
    for (int k = 0; k < N_ARRAYS; ++k)
        if (key == ARRAY_KEYS[k]) return k;
    return -1;
}

// Reads and checks one .npy member in order: storage method and size, then magic, header, dtype
// and shape, then exactly the declared data bytes. Any failure is thrown as Bad naming key.
Array read_member(zip_t* z, zip_uint64_t index, const zip_stat_t& st, const std::string& key,
                  std::uint64_t archive_size) {
    const char* k = key.c_str();
    // Only stored, unencrypted members are accepted, so compressed and stored sizes are equal and
    // the bytes read are the bytes on disk.
    if (st.comp_method != ZIP_CM_STORE || st.encryption_method != ZIP_EM_NONE)
        fail(k, "compressed or encrypted member (tables are written uncompressed)");
    // The declared size may not exceed the file, which bounds every allocation below by the file's
    // size.
    if (st.comp_size != st.size || st.size > archive_size)
        fail(k, "member declares " + std::to_string(st.size) + " bytes in a file of " +
                    std::to_string(archive_size));
    Array a;
    try {
        ZipFile f;
        f.f = zip_fopen_index(z, index, 0);
        if (!f.f) throw std::runtime_error(std::string("BadZipFile: ") + zip_error_strerror(zip_get_error(z)));
        // numpy's reads and messages (numpy.lib.format): a length read from
        // the file is never allocated beyond what the member holds.
        std::uint64_t pos = 0;
        // Reads n bytes but never allocates past what remains in the member. A 5-byte member asked
        // for the 8-byte magic string gives "expected 8 bytes got 5"; a stream that ends early
        // reports got 0.
        auto read_bytes = [&](std::uint64_t n, const char* what) {
            const std::uint64_t have = std::min<std::uint64_t>(n, st.size - std::min<std::uint64_t>(pos, st.size));
            std::string b(static_cast<std::size_t>(have), '\0');
            const bool whole = read_exact(f.f, reinterpret_cast<unsigned char*>(b.data()), b.size(), st.name);
            pos += have;
            if (!whole || have != n)
                throw std::runtime_error("ValueError: EOF: reading " + std::string(what) + ", expected " +
                                         std::to_string(n) + " bytes got " + std::to_string(whole ? have : 0));
            return b;
        };
        // Uses Python's bytes literal form, so a bad magic string prints as Python would show it.
        auto bytes_repr = [](const std::string& b) {
            std::string out = "b'";
            for (const char c : b) {
                const auto u = static_cast<unsigned char>(c);
                char x[8];
                if (c == '\\' || c == '\'') out += '\\', out += c;
                else if (u >= 0x20 && u < 0x7f) out += c;
                else std::snprintf(x, sizeof x, "\\x%02x", u), out += x;
            }
            return out + "'";
        };
        const std::string magic = read_bytes(8, "magic string");
        if (magic.compare(0, 6, "\x93NUMPY") != 0)
            throw std::runtime_error("ValueError: the magic string is not correct; expected b'\\x93NUMPY', got " +
                                     bytes_repr(magic.substr(0, 6)));
        // Bytes 6 and 7 of the magic string are the npy format's major and minor version.
        const int major = static_cast<unsigned char>(magic[6]), minor = static_cast<unsigned char>(magic[7]);
        std::uint64_t hlen = 0;
        // Version 1.0 stores the header length in 2 little-endian bytes and version 2.0 in 4.
        // Bytes 0x76 0x00, for example, give 118.
        if (major == 1 && minor == 0) {
            const std::string b = read_bytes(2, "array header length");
            hlen = static_cast<unsigned char>(b[0]) | (static_cast<unsigned char>(b[1]) << 8);
        } else if (major == 2 && minor == 0) {
            const std::string b = read_bytes(4, "array header length");
            for (int q = 3; q >= 0; --q) hlen = (hlen << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(q)]);
        } else {
            fail(k, "npy format version (" + std::to_string(major) + ", " + std::to_string(minor) +
                        ") is not one numpy.savez writes");
        }
        // Read before the 10000-byte limit is tested. read_bytes caps the read at the member's
        // size, so an oversized length in a short member fails as EOF first.
        const std::string h = read_bytes(hlen, "array header");
        if (hlen > 10000)
            throw std::runtime_error(
                "ValueError: Header info length (" + std::to_string(hlen) +
                ") is large and may not be safe to load securely.\nTo allow loading, adjust `max_header_size` "
                "or fully trust the `.npy` file using `allow_pickle=True`.\nFor safety against large resource "
                "use or crashes, sandboxing may be necessary.");
        // Bytes consumed so far: magic, length field and header. The array data starts here.
        const std::uint64_t header = pos;
        std::string descr;
        bool fortran = false;
        parse_header(h, descr, fortran, a.shape);
        std::size_t itemsize = 0;
        if (!parse_descr(descr, a.dtype, itemsize))
            throw std::runtime_error("ValueError: unsupported dtype " + descr);
        if (fortran) fail(k, "Fortran-ordered array");
        for (const long long n : a.shape)
            if (n < 0) fail(k, "negative shape " + shape_text(a.shape));
        // Named arrays must match LAYOUT, and format_version must be one int64. certificate and
        // checksum must be 0-d unicode strings not stored big-endian.
        const int ai = array_index(key);
        if (ai >= 0) {
            const Want& w = LAYOUT[ai];
            if (a.dtype != w.dtype) fail(k, "dtype " + a.dtype + ", expected " + w.dtype);
            bool ok = static_cast<int>(a.shape.size()) == w.ndim;
            for (int d = 0; ok && d < w.ndim; ++d) ok = w.fixed[d] < 0 || a.shape[d] == w.fixed[d];
            if (!ok) {
                std::string want = "(";
                for (int d = 0; d < w.ndim; ++d)
                    want += (d ? ", " : "") + (w.fixed[d] < 0 ? std::string("'n'") : std::to_string(w.fixed[d]));
                fail(k, "shape " + shape_text(a.shape) + ", expected " + want + (w.ndim == 1 ? ",)" : ")"));
            }
        } else if (key == "format_version") {
            if (a.dtype != "<i8" || a.shape != std::vector<long long>{1})
                fail(k, a.dtype + " of shape " + shape_text(a.shape) + ", expected one int64");
        } else if (a.dtype[1] != 'U' || a.dtype[0] == '>' || !a.shape.empty()) {
            fail(k, a.dtype + " of shape " + shape_text(a.shape) + ", expected one string");
        }
        // The data size is computed in 128 bits and capped at 2^100 after each factor, so no
        // product of dimensions can wrap; a capped value can never equal a 64-bit member size.
        // Example: "<f8" of shape (10, 6) is 480 bytes, so a member with a 128-byte prefix must be
        // 608 bytes long.
        unsigned __int128 nbytes = itemsize;
        for (const long long n : a.shape) {
            nbytes *= static_cast<unsigned __int128>(n);
            if (nbytes > (static_cast<unsigned __int128>(1) << 100)) nbytes = static_cast<unsigned __int128>(1) << 100;
        }
        if (static_cast<unsigned __int128>(header) + nbytes != st.size) {
            std::string nb;
            unsigned __int128 v = nbytes;
            // std::to_string has no 128-bit overload, so the digits are built by hand.
            do nb.insert(nb.begin(), static_cast<char>('0' + static_cast<int>(v % 10))); while ((v /= 10) != 0);
            fail(k, "header declares shape " + shape_text(a.shape) + " (" + nb + " bytes), the member holds " +
                        std::to_string(static_cast<long long>(st.size) - static_cast<long long>(header)));
        }
        a.raw.resize(static_cast<std::size_t>(nbytes));  // no larger than the member: checked above
        // One byte more than the header declares: a longer member, or the
        // end, where a CRC mismatch is reported (a reading error, as Python's).
        unsigned char extra;
        // The second read must fail: a byte there means the member is longer than declared.
        // Reading to the end is also what brings a CRC mismatch to light.
        if (!read_exact(f.f, a.raw.data(), a.raw.size(), st.name) || read_exact(f.f, &extra, 1, st.name))
            fail(k, "member shorter or longer than its header declares");
        // String members also keep their text as UTF-8.
        if (a.dtype[1] == 'U') a.text = utf32_text(a);
    } catch (const std::runtime_error& e) {
        fail(k, std::string("unreadable member (") + e.what() + ")");
    }
    return a;
}

// All members of the file (structure checked, contents not).
std::map<std::string, Array> read_members(const std::string& path) {
    // O_NONBLOCK: a FIFO must not block the open; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // The message follows Python's OSError text, e.g. "[Errno 2] No such file or directory:
        // 'x.npz'".
        throw FileError("[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": '" + path + "'");
    }
    struct stat st;
    // Directories, FIFOs and devices are refused before libzip reads anything.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(nullptr, "not a regular file");
    }
    int err = 0;
    Zip z;
    // On success the archive owns fd and closes it along with itself; on failure fd is closed
    // here.
    z.z = zip_fdopen(fd, ZIP_RDONLY, &err);
    if (!z.z) {
        ::close(fd);
        std::string what = "File is not a zip file";
        // A file that is not a zip gets Python's wording; other libzip errors use libzip's own
        // text.
        if (err != ZIP_ER_NOZIP) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            what = zip_error_strerror(&ze);
            zip_error_fini(&ze);
        }
        fail(nullptr, "not a fill table file (not a zip archive of arrays: " + what + ")");
    }
    const zip_int64_t n = zip_get_num_entries(z.z, 0);
    // A negative count, which signals a libzip error, leaves the list empty.
    std::vector<zip_stat_t> infos(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
    std::set<std::string> names;
    bool twice = false;
    std::uint64_t declared = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t& s = infos[static_cast<std::size_t>(i)];
        // ZIP_FL_ENC_RAW returns names as stored bytes, without any charset conversion.
        if (zip_stat_index(z.z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &s) != 0 || !s.name)
            fail(nullptr, "not a fill table file (not a zip archive of arrays: unreadable directory)");
        // Duplicates are noted during the scan and reported once, after every entry has been
        // statted.
        twice |= !names.insert(s.name).second;
        declared += s.comp_size;
    }
    if (twice) fail(nullptr, "an archive member appears twice");
    // Together the members' stored sizes may not exceed the file, so the total read below is
    // bounded by the file.
    if (declared > static_cast<std::uint64_t>(st.st_size)) fail(nullptr, "members declare more bytes than the file has");
    std::vector<std::string> all(std::begin(ARRAY_KEYS), std::end(ARRAY_KEYS));
    all.insert(all.end(), std::begin(SCALAR_KEYS), std::end(SCALAR_KEYS));
    std::set<std::string> expected;
    for (const auto& k : all) expected.insert(k + ".npy");
    std::vector<std::string> extra;
    // Collects names outside the 22 expected ones, in sorted order since names is a set.
    for (const auto& nm : names)
        if (!expected.count(nm)) extra.push_back(py_str(nm));
    if (!extra.empty()) {
        std::string t = "[";
        for (std::size_t i = 0; i < extra.size(); ++i) t += (i ? ", " : "") + extra[i];
        fail(nullptr, "not a fill table file (unexpected members " + t + "])");
    }
    // Checked before the other missing names, so a file with no format_version is reported as not
    // a table at all rather than as one missing members.
    if (!names.count("format_version.npy")) fail(nullptr, "not a fill table file (no format version)");
    std::vector<std::string> missing;
    for (const auto& k : all)
        if (!names.count(k + ".npy")) missing.push_back(k);
    if (!missing.empty()) {
        std::string t = "[";
        for (std::size_t i = 0; i < missing.size(); ++i) t += (i ? ", " : "") + py_str(missing[i]);
        // The message is keyed to the first missing name, in ARRAY_KEYS then SCALAR_KEYS order,
        // and lists all missing names.
        fail(missing[0].c_str(), "missing (the file lacks " + t + "])");
    }
    std::map<std::string, Array> data;
    for (zip_int64_t i = 0; i < n; ++i) {
        const zip_stat_t& s = infos[static_cast<std::size_t>(i)];
        // Every name here is one of the expected "<key>.npy" names, so dropping the last four
        // characters gives the key.
        const std::string key = std::string(s.name).substr(0, std::strlen(s.name) - 4);
        // Members are read in directory order, and the first failure stops the load.
        data[key] = read_member(z.z, static_cast<zip_uint64_t>(i), s, key, static_cast<std::uint64_t>(st.st_size));
    }
    return data;
}

// ------------------------------------------------------------------ checksum
std::string digest(const std::map<std::string, Array>& d, const std::string& cert, int version) {
    // SHA-256 through OpenSSL's EVP interface. The lowercase hex of the digest is compared with
    // the stored checksum text.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    auto update = [&](const void* p, std::size_t n) { EVP_DigestUpdate(ctx.get(), p, n); };
    // Version 2: every part length-prefixed, so no two files hash the same bytes.
    auto part = [&](const void* p, std::size_t n) {
        if (version != 1) {
            unsigned char len[8];
            // The length as 8 bytes, least significant first.
            for (int b = 0; b < 8; ++b) len[b] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * b));
            update(len, 8);
        }
        update(p, n);
    };
    auto text = [&](const std::string& s) { part(s.data(), s.size()); };
    // A fixed tag starts every digest; versions other than 1 then hash their version number as
    // text.
    text("tovrane-fill-table");
    if (version != 1) text(std::to_string(version));
    // Each array contributes its key, dtype string, shape text and raw bytes, in ARRAY_KEYS order.
    // The certificate text comes last.
    for (const char* key : ARRAY_KEYS) {
        const Array& a = d.at(key);
        text(key);
        text(a.dtype);
        text(shape_text(a.shape));
        part(a.raw.data(), a.raw.size());
    }
    text(cert);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // Two lowercase hex digits per byte, high nibble first.
        hex += "0123456789abcdef"[md[i] >> 4];
        hex += "0123456789abcdef"[md[i] & 15];
    }
    return hex;
}

// --------------------------------------------------------------- the metric
// The package's error measure, numpy's bits (tovrane/core/metric.hpp).
using vx_metric::component_error;
using vx_metric::nan_max;

using vx_metric::pairwise_sum;

}  // namespace

// ---------------------------------------------------------------- the table
struct FillTable::Impl {
    // Used only to prefix messages.
    std::string path;
    // Every member, by key. The lookup views in table point into these buffers, so they must not
    // be changed or moved after bind.
    std::map<std::string, Array> arrays;
    // The certificate JSON as text; the checksum covers exactly these bytes.
    std::string certificate;
    double k_p = 0.0;
    Complex k_m;
    // rho_max, z_max and -zp_min, all positive after check_arrays.
    double box[3] = {0, 0, 0};
    double tol = 0.0;
    int kernel = 0;  // the lookup kernel the file's version names
    // The core lookup, filled by bind.
    vx_fill::Table table;
    // One entry per leaf, in leaf order; true when the leaf's flags carry CERTIFIED.
    std::vector<bool> certified;
    // n_nodes is the node count from node_mask; generations is the tree's deepest level plus one.
    std::int64_t n_nodes = 0, generations = 0;

    // arrays.at throws for a missing key, but read_members has already required every key.
    const Array& a(const char* key) const { return arrays.at(key); }

    void check_arrays();
    void check_certificate_fields(const json& cert);
    void bind();
    void check_certificate(const json& cert) const;
    void recheck(int n_threads) const;
};

namespace {

// Top-grid geometry the builder derives from the media, the box and a layout's width. Example: k_p
// = 2, |k_m| = 3, box {1, 1, 1} and width 4 give scale {2, 2, 3}, U {2, 2, 3}, top {1, 1, 1},
// cutoff 1/3 and kmax 3.
struct Geometry {
    double scale[3], U[3], top[3], cutoff, kmax, width;
    Geometry(double k_p, Complex k_m, const double* box, double w) : width(w) {
        const double ak = std::abs(k_m);
        const double kappa = k_p > ak ? k_p : ak;  // Python's max(|k_m|, k_p)
        scale[0] = k_p, scale[1] = k_p, scale[2] = kappa;
        for (int d = 0; d < 3; ++d) {
            U[d] = scale[d] * box[d];
            // ceil(U / width) cells per axis, at least one.
            top[d] = std::max(1.0, std::ceil(U[d] / width));
        }
        cutoff = 1.0 / kappa;
        kmax = kappa;
    }
};

// The builder's tree, replayed: node boxes (scaled), next, depth.
struct Tree {
    // box holds each node's scaled corners as {lo0, lo1, lo2, hi0, hi1, hi2}. next holds the first
    // child's index, -1 until split, and level is 0 for top cells.
    std::vector<std::array<double, 6>> box;
    std::vector<std::int64_t> next;
    std::vector<int> level;
    explicit Tree(const Geometry& g) {
        const auto n0 = static_cast<long long>(g.top[0]), n1 = static_cast<long long>(g.top[1]),
                   n2 = static_cast<long long>(g.top[2]);
        // Top cells are created in i, j, k order with k fastest, so node index is i*n1*n2 + j*n2 +
        // k. Each axis of length U is split into top equal cells.
        for (long long i = 0; i < n0; ++i)
            for (long long j = 0; j < n1; ++j)
                for (long long k = 0; k < n2; ++k) {
                    const long long idx[3] = {i, j, k};
                    std::array<double, 6> b;
                    for (int d = 0; d < 3; ++d) {
                        b[d] = g.U[d] * static_cast<double>(idx[d]) / g.top[d];
                        b[3 + d] = g.U[d] * static_cast<double>(idx[d] + 1) / g.top[d];
                    }
                    add(b, 0);
                }
    }
    void add(const std::array<double, 6>& b, int lv) {
        box.push_back(b);
        next.push_back(-1);
        level.push_back(lv);
    }
    // Appends the children of node at the end and points next[node] to the first of them. Bit b of
    // a child's index selects the upper half along the b-th set dimension of mask. Example: mask 5
    // splits dimensions 0 and 2 into 4 children; child 1 is upper in dimension 0 and child 2 upper
    // in dimension 2.
    void split(std::size_t node, unsigned mask) {
        const std::array<double, 6> p = box[node];
        int dims[3], nd = 0;
        for (int d = 0; d < 3; ++d)
            if (mask >> d & 1) dims[nd++] = d;
        next[node] = static_cast<std::int64_t>(box.size());
        for (int child = 0; child < (1 << nd); ++child) {
            std::array<double, 6> c = p;
            for (int bit = 0; bit < nd; ++bit) {
                const int d = dims[bit];
                const double mid = 0.5 * (p[d] + p[3 + d]);
                if (child >> bit & 1) c[d] = mid;
                else c[3 + d] = mid;
            }
            add(c, level[node] + 1);
        }
    }
};

}  // namespace

// Checks every array against what the builder would have written: media and box, tol and degree,
// the derived geometry, the tree replayed from node_mask, the leaf arrays, coefficient offsets and
// held-out points. It sets k_p, k_m, box, tol, certified, n_nodes and generations, which the later
// steps read.
void FillTable::Impl::check_arrays() {
    const double* media = a("media").as<double>();
    for (int q = 0; q < 3; ++q)
        if (!std::isfinite(media[q])) fail("media", "not finite");
    try {
        // The media pass the same validation as a user's call, and any message is reported against
        // 'media'.
        const Media m(media[0], {media[1], media[2]});
        k_p = m.k_p;
        k_m = m.k_m;
    } catch (const InvalidArgument& e) {
        fail("media", e.what());
    }
    const double* bx = a("box").as<double>();
    bool box_ok = true;
    for (int d = 0; d < 3; ++d) box_ok &= std::isfinite(bx[d]) && bx[d] > 0;
    if (!box_ok) fail("box", list_text(bx, 3) + ": need finite rho_max, z_max, -zp_min > 0");
    std::copy(bx, bx + 3, box);
    tol = a("tol").as<double>()[0];
    if (const std::string bad = detail::tol_problem(tol); !bad.empty()) fail("tol", bad);
    // The layout is the builder's for this tol, or an older builder's.
    const std::int64_t m = a("degree").as<std::int64_t>()[0];
    // Candidate (degree, width) pairs for tol: the current layout first, then each earlier table's
    // if not yet listed. Only pairs with the stored degree survive, and degree_for keeps the
    // current degree for the message.
    std::vector<std::pair<int, double>> layouts{{layout_in(LAYOUTS, tol).m, layout_in(LAYOUTS, tol).width}};
    for (const auto& table : EARLIER_LAYOUTS) {
        const std::pair<int, double> earlier{layout_in(table, tol).m, layout_in(table, tol).width};
        if (std::find(layouts.begin(), layouts.end(), earlier) == layouts.end()) layouts.push_back(earlier);
    }
    const int degree_for = layouts[0].first;
    layouts.erase(std::remove_if(layouts.begin(), layouts.end(), [&](const auto& w) { return w.first != m; }),
                  layouts.end());
    if (layouts.empty())
        fail("degree", std::to_string(m) + ", the builder uses " + std::to_string(degree_for) + " for tol " + g_format(tol));
    const std::int64_t* top = a("top").as<std::int64_t>();
    std::vector<Geometry> geos;
    for (const auto& w : layouts) geos.emplace_back(k_p, k_m, box, w.second);
    // The first candidate whose derived top grid matches the stored one is used. With no match the
    // first candidate stays, so the messages below quote its values.
    const Geometry* geo = &geos[0];
    for (const Geometry& g : geos)
        if (std::isfinite(g.U[0] + g.U[1] + g.U[2]) && top[0] == g.top[0] && top[1] == g.top[1] && top[2] == g.top[2]) {
            geo = &g;
            break;
        }
    // Keeping U at most width * 2^20 limits each axis to 1048576 top cells.
    for (int d = 0; d < 3; ++d)
        if (!(std::isfinite(geo->U[d]) && geo->U[d] <= geo->width * 1048576.0))
            fail("box", list_text(bx, 3) + ": too large for a table's top grid");
    const double* scale = a("scale").as<double>();
    // Exact equality: the stored values must be the builder's arithmetic, bit for bit.
    if (!(scale[0] == geo->scale[0] && scale[1] == geo->scale[1] && scale[2] == geo->scale[2]))
        fail("scale", list_text(scale, 3) + ", the builder derives " + list_text(geo->scale, 3) + " from 'media' and 'box'");
    if (!(top[0] == geo->top[0] && top[1] == geo->top[1] && top[2] == geo->top[2])) {
        const long long want[3] = {static_cast<long long>(geo->top[0]), static_cast<long long>(geo->top[1]),
                                   static_cast<long long>(geo->top[2])};
        fail("top", list_text(top, 3) + ", the builder derives " + list_text(want, 3) + " from 'media' and 'box'");
    }
    const double* cutoff = a("cutoff").as<double>();
    if (!(cutoff[0] == geo->cutoff))
        fail("cutoff", list_text(cutoff, 1) + ", the builder derives " + list_text(&geo->cutoff, 1) + " from 'media' and 'box'");

    const Array& mask_a = a("node_mask");
    const std::uint8_t* mask = mask_a.as<std::uint8_t>();
    const std::int32_t* nxt = a("node_next").as<std::int32_t>();
    const std::int64_t nn = static_cast<std::int64_t>(mask_a.size());
    n_nodes = nn;
    if (static_cast<std::int64_t>(a("node_next").size()) != nn)
        fail("node_next", std::to_string(a("node_next").size()) + " entries, 'node_mask' has " + std::to_string(nn));
    // A split mask names at most the three dimensions, so 7 is its largest value.
    const std::uint8_t mmax = nn ? *std::max_element(mask, mask + nn) : 0;
    if (mmax > 7) fail("node_mask", "split mask " + std::to_string(mmax) + " > 7");
    const double n_top = geo->top[0] * geo->top[1] * geo->top[2];
    if (n_top > static_cast<double>(nn))
        fail("node_mask", std::to_string(nn) + " nodes, fewer than the " + std::to_string(static_cast<long long>(n_top)) + " top cells");
    Tree tree(*geo);
    // Replays the builder: nodes are visited in index order and children are appended at the end,
    // so every node must already exist when reached. A split is refused before it would grow the
    // tree past the stored count, which bounds the memory used.
    for (std::int64_t v = 0; v < nn; ++v) {
        if (v >= static_cast<std::int64_t>(tree.box.size())) fail("node_mask", "node " + std::to_string(v) + " has no parent");
        const unsigned b = mask[v];
        if (b) {
            if (static_cast<std::int64_t>(tree.box.size()) + (1 << __builtin_popcount(b)) > nn)
                fail("node_mask", "node " + std::to_string(v) + " has children beyond the " + std::to_string(nn) + " nodes");
            tree.split(static_cast<std::size_t>(v), b);
        }
    }
    // After the replay the tree must have exactly as many nodes as were stored.
    if (static_cast<std::int64_t>(tree.box.size()) != nn)
        fail("node_mask", std::to_string(tree.box.size()) + " nodes in the tree, " + std::to_string(nn) + " stored");
    std::vector<std::int64_t> leaf_nodes;
    for (std::int64_t v = 0; v < nn; ++v)
        if (mask[v] == 0) leaf_nodes.push_back(v);
    const std::int64_t n_leaves = static_cast<std::int64_t>(leaf_nodes.size());
    {
        std::int64_t leaf = 0;
        for (std::int64_t v = 0; v < nn; ++v) {
            // For a leaf, node_next holds its leaf number, counted in node order; for an inner
            // node it holds its first child's index.
            const std::int64_t want = mask[v] == 0 ? leaf++ : tree.next[static_cast<std::size_t>(v)];
            if (nxt[v] != want)
                fail("node_next", "node " + std::to_string(v) + " points to " + std::to_string(nxt[v]) +
                                      ", the tree gives " + std::to_string(want));
        }
    }
    // Each leaf array has one row per leaf.
    for (const char* key : {"leaf_box", "leaf_flags", "leaf_mi", "leaf_mj", "leaf_kofs", "leaf_cofs"}) {
        const Array& x = a(key);
        const long long len = x.shape[0];
        if (len != n_leaves)
            fail(key, std::to_string(len) + " entries, the tree in 'node_mask' has " + std::to_string(n_leaves) + " leaves");
    }
    const double* lb = a("leaf_box").as<double>();
    // Each leaf's stored box must equal its tree box exactly.
    for (std::int64_t l = 0; l < n_leaves; ++l)
        for (int q = 0; q < 6; ++q)
            if (!(lb[6 * l + q] == tree.box[static_cast<std::size_t>(leaf_nodes[static_cast<std::size_t>(l)])][static_cast<std::size_t>(q)]))
                fail("leaf_box", "leaf " + std::to_string(l) + " is not the box the tree gives it");

    const std::uint8_t* flags = a("leaf_flags").as<std::uint8_t>();
    const std::uint8_t* mi = a("leaf_mi").as<std::uint8_t>();
    const std::uint8_t* mj = a("leaf_mj").as<std::uint8_t>();
    for (const char* key : {"leaf_mi", "leaf_mj", "kcount"}) {
        const Array& x = a(key);
        const std::uint8_t* p = x.as<std::uint8_t>();
        // Per-leaf degrees and kcount entries may not exceed the table's degree.
        if (x.size() && *std::max_element(p, p + x.size()) > m)
            fail(key, "degree " + std::to_string(*std::max_element(p, p + x.size())) + " beyond the table's " +
                          std::to_string(m) + " ('degree')");
    }
    certified.assign(static_cast<std::size_t>(n_leaves), false);
    for (std::int64_t l = 0; l < n_leaves; ++l) {
        const unsigned f = flags[l];
        const double* lo = lb + 6 * l;
        const double* hi = lo + 3;
        const std::string ls = std::to_string(l);
        if (!(f & CERTIFIED)) {
            // An uncertified leaf carries no flags and no coefficients. Only a leaf whose widest
            // scaled side is narrower than H_MIN may stay uncertified; nan_max ignores a NaN side.
            if (f || mi[l] || mj[l])
                fail("leaf_flags", "leaf " + ls + " is not certified but has flags " + std::to_string(f) +
                                       " or coefficients ('leaf_mi', 'leaf_mj')");
            const double w = nan_max(nan_max(hi[0] - lo[0], hi[1] - lo[1]), hi[2] - lo[2]);
            if (!(w < H_MIN))
                fail("leaf_flags", "leaf " + ls + " is left uncertified although the builder refines such a patch");
            continue;
        }
        certified[static_cast<std::size_t>(l)] = true;
        if (f & ~static_cast<unsigned>(CERTIFIED | SCALED | SUBTRACT))
            fail("leaf_flags", "leaf " + ls + " has unknown flags " + std::to_string(f));
        // A leaf whose lower corner is 0 in all three coordinates contains R = 0.
        if (!(lo[0] > 0.0 || lo[1] > 0.0 || lo[2] > 0.0))
            fail("leaf_flags", "leaf " + ls + " holds R = 0, which the builder never certifies");
        if (f & SUBTRACT) {
            double s2 = 0.0;
            // For the SUBTRACT flag, the physical distance of the leaf's lower corner from the
            // origin, times kmax, must be below R_SUBTRACT.
            for (int d = 0; d < 3; ++d) s2 += (lo[d] / geo->scale[d]) * (lo[d] / geo->scale[d]);
            if (!(std::sqrt(s2) * geo->kmax < R_SUBTRACT))
                fail("leaf_flags", "leaf " + ls + " subtracts the corner terms far from the corner");
        }
    }
    // Offsets: each leaf's range starts where the previous one ends (sums
    // of bytes and products of bytes: no overflow in 64 bits).
    const Array& kc_a = a("kcount");
    const std::uint8_t* kc = kc_a.as<std::uint8_t>();
    const std::int64_t* kofs = a("leaf_kofs").as<std::int64_t>();
    const std::int64_t* cofs = a("leaf_cofs").as<std::int64_t>();
    std::vector<std::int64_t> kstart(static_cast<std::size_t>(n_leaves) + 1, 0);
    // kstart is the prefix sum of mi*mj, so a leaf with mi 2 and mj 3 uses 6 kcount entries.
    for (std::int64_t l = 0; l < n_leaves; ++l)
        kstart[static_cast<std::size_t>(l) + 1] = kstart[static_cast<std::size_t>(l)] + std::int64_t{mi[l]} * mj[l];
    const std::int64_t n_k = static_cast<std::int64_t>(kc_a.size());
    if (kstart.back() != n_k)
        fail("kcount", std::to_string(n_k) + " entries, the leaves ('leaf_mi', 'leaf_mj') use " + std::to_string(kstart.back()));
    auto same_offsets = [&](const char* key, const std::int64_t* got, const std::vector<std::int64_t>& want) {
        for (std::int64_t l = 0; l < n_leaves; ++l)
            if (got[l] != want[static_cast<std::size_t>(l)])
                fail(key, "leaf " + std::to_string(l) + " starts at " + std::to_string(got[l]) +
                              ", the leaves before it end at " + std::to_string(want[static_cast<std::size_t>(l)]));
    };
    same_offsets("leaf_kofs", kofs, kstart);
    std::vector<std::int64_t> cstart(static_cast<std::size_t>(n_leaves) + 1, 0);
    // cstart sums each leaf's kcount entries, which are the coef rows it owns.
    for (std::int64_t l = 0; l < n_leaves; ++l) {
        std::int64_t e = 0;
        for (std::int64_t q = kstart[static_cast<std::size_t>(l)]; q < kstart[static_cast<std::size_t>(l) + 1]; ++q) e += kc[q];
        cstart[static_cast<std::size_t>(l) + 1] = cstart[static_cast<std::size_t>(l)] + e;
    }
    const std::int64_t n_coef = a("coef").shape[0];
    if (cstart.back() != n_coef)
        fail("coef", std::to_string(n_coef) + " rows, the leaves ('kcount') use " + std::to_string(cstart.back()));
    same_offsets("leaf_cofs", cofs, cstart);
    for (const char* key : {"coef", "ver_u", "ver_ref"}) {
        const Array& x = a(key);
        const double* p = x.as<double>();
        // raw.size()/8 counts doubles, so complex arrays are checked on both real and imaginary
        // parts.
        for (std::size_t i = 0; i < x.raw.size() / 8; ++i)
            if (!std::isfinite(p[i])) fail(key, "not finite");
    }
    const std::int64_t n_cert = std::count(certified.begin(), certified.end(), true);
    for (const char* key : {"ver_u", "ver_ref"}) {
        const long long len = a(key).shape[0];
        // The builder draws N_VERIFY held-out points in each certified leaf, stored leaf after
        // leaf.
        if (len != N_VERIFY * n_cert)
            fail(key, std::to_string(len) + " held-out points, the builder draws " + std::to_string(N_VERIFY) +
                          " in each of the " + std::to_string(n_cert) + " certified leaves ('leaf_flags')");
    }
    const double* vu = a("ver_u").as<double>();
    std::int64_t i = 0;
    // Held-out points follow the certified leaves in leaf order, and each must lie in its leaf's
    // closed box.
    for (std::int64_t l = 0; l < n_leaves; ++l) {
        if (!certified[static_cast<std::size_t>(l)]) continue;
        for (int q = 0; q < N_VERIFY; ++q, ++i)
            for (int d = 0; d < 3; ++d)
                if (!(vu[3 * i + d] >= lb[6 * l + d] && vu[3 * i + d] <= lb[6 * l + 3 + d]))
                    fail("ver_u", "held-out point " + std::to_string(i) + " lies outside its leaf " + std::to_string(l));
    }
    int depth = 0;
    for (const int lv : tree.level) depth = std::max(depth, lv);
    // Levels start at 0, so one level of splits gives 2 generations.
    generations = depth + 1;
}

// Checks the certificate's keys and types, then compares exactly each value the arrays determine.
// The error figures themselves are compared later, by check_certificate.
void FillTable::Impl::check_certificate_fields(const json& cert) {
    if (!cert.is_object()) fail("certificate", "not a JSON object");
    std::vector<std::string> got, want;
    for (const auto& [k, v] : cert.items()) got.push_back(k);
    for (const auto& f : CERT_FIELDS) want.push_back(f.first);
    // Key sets are compared as sorted, deduplicated lists, so key order does not matter.
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    std::sort(want.begin(), want.end());
    if (got != want) {
        auto text = [](const std::vector<std::string>& v) {
            std::string t = "[";
            for (std::size_t i = 0; i < v.size(); ++i) t += (i ? ", " : "") + py_str(v[i]);
            return t + "]";
        };
        fail("certificate", "fields " + text(got) + ", expected " + text(want));
    }
    auto is_number = [](const json& v) { return v.is_number() && !v.is_boolean(); };
    for (const auto& [key, ty] : CERT_FIELDS) {
        const json& v = cert.at(key);
        bool ok = false;
        const char* name = "";
        switch (ty) {
            // A Float field accepts integers too but must be finite; an Int field needs a JSON
            // integer.
            case Ty::Float: ok = is_number(v) && std::isfinite(v.get<double>()); name = "float"; break;
            case Ty::Int: ok = v.is_number_integer(); name = "int"; break;
            case Ty::Str: ok = v.is_string(); name = "str"; break;
            case Ty::List: ok = v.is_array(); name = "list"; break;
            case Ty::Dict: ok = v.is_object(); name = "dict"; break;
        }
        if (!ok) fail("certificate", "field '" + std::string(key) + "' is " + py_repr(v) + ", not a " + name);
    }
    const json& per = cert.at("max_error_per_component");
    // Requires exactly NC finite numbers.
    bool per_ok = per.size() == NC;
    for (const auto& e : per) per_ok &= is_number(e) && std::isfinite(e.get<double>());
    if (!per_ok) fail("certificate", "field 'max_error_per_component' is not six numbers");
    const double* lb = a("leaf_box").as<double>();
    std::vector<double> vol(certified.size()), vol_unc;
    for (std::size_t l = 0; l < certified.size(); ++l) {
        const double* b = lb + 6 * l;
        // Leaf volumes are in scaled coordinates. uncertified_fraction is the uncertified leaves'
        // volume over all leaves' volume, summed pairwise to match numpy's sums.
        vol[l] = ((b[3] - b[0]) * (b[4] - b[1])) * (b[5] - b[2]);
        if (!certified[l]) vol_unc.push_back(vol[l]);
    }
    const std::int64_t n_cert = std::count(certified.begin(), certified.end(), true);
    // The reference and node-fill tolerances as fractions of tol, never below TOL_MIN.
    const double ref_tol = std::max(TOL_MIN, REF_FRACTION * tol), node_tol = std::max(TOL_MIN, NODE_FRACTION * tol);
    for (const auto& [outer, inner] : {std::pair<const char*, const char*>{"reference", "ref_tol"}, {"node_fill", "node_tol"}}) {
        const json& o = cert.at(outer);
        // Each of the two dicts holds exactly a text 'path' and its tolerance.
        if (o.size() != 2 || !o.contains("path") || !o.contains(inner) || !o.at("path").is_string())
            fail("certificate", "field '" + std::string(outer) + "' is not {'path': text, '" + inner + "': number}");
    }
    struct Expect {
        std::string name;
        const json* got;
        bool is_int;
        double value;
    };
    const Expect expect[] = {
        {"tol", &cert.at("tol"), false, tol},
        {"degree", &cert.at("degree"), true, static_cast<double>(a("degree").as<std::int64_t>()[0])},
        {"n_verified", &cert.at("n_verified"), true, static_cast<double>(a("ver_u").shape[0])},
        {"n_leaves", &cert.at("n_leaves"), true, static_cast<double>(n_cert)},
        {"n_uncertified", &cert.at("n_uncertified"), true, static_cast<double>(static_cast<std::int64_t>(certified.size()) - n_cert)},
        {"uncertified_fraction", &cert.at("uncertified_fraction"), false,
         pairwise_sum(vol_unc.data(), vol_unc.size()) / pairwise_sum(vol.data(), vol.size())},
        {"patches_fitted", &cert.at("patches_fitted"), true, static_cast<double>(n_nodes)},
        {"generations", &cert.at("generations"), true, static_cast<double>(generations)},
        {"reference.ref_tol", &cert.at("reference").at("ref_tol"), false, ref_tol},
        {"node_fill.node_tol", &cert.at("node_fill").at("node_tol"), false, node_tol},
    };
    for (const Expect& e : expect) {
        const json& g = *e.got;
        // Integer fields are also compared as int64, since two large integers can round to the
        // same double, e.g. 2^53 + 1 and 2^53.
        if (!is_number(g) || g.get<double>() != e.value ||
            (e.is_int && g.is_number_integer() && g.get<std::int64_t>() != static_cast<std::int64_t>(e.value)))
            fail("certificate", "field '" + e.name + "' is " + py_repr(g) + ", the arrays give " +
                                    (e.is_int ? std::to_string(static_cast<std::int64_t>(e.value)) : py_float(e.value)));
    }
    const double max_error = cert.at("max_error").get<double>();
    // Requires max_error at most tol and a nonnegative build time; NaN fails either test.
    if (!(max_error <= tol && cert.at("build_seconds").get<double>() >= 0))
        fail("certificate", "max_error " + py_repr(cert.at("max_error")) + " above tol " + g_format(tol) +
                                ", or a negative build time");
}

// The core's lookup over this table's arrays (views, no copies).
void FillTable::Impl::bind() {
    // Points the core's lookup at the member buffers without copying, so arrays must outlive
    // table; both live in this Impl.
    vx_fill::Table& t = table;
    t.kernel = kernel;
    t.k_p = k_p;
    t.k_m = k_m;
    const double* scale = a("scale").as<double>();
    const std::int64_t* top = a("top").as<std::int64_t>();
    for (int q = 0; q < 3; ++q) {
        t.box[q] = box[q];
        t.scale[q] = scale[q];
        t.top[q] = static_cast<int>(top[q]);
    }
    // Builds the singular part from the stored cutoff, which check_arrays has matched to 1/kappa.
    t.sing = vx_fill::Singular(k_p, k_m, a("cutoff").as<double>()[0]);
    auto view = [&](const char* key, auto& v) {
        using T = std::remove_reference_t<decltype(v[0])>;
        const Array& x = a(key);
        v.p = reinterpret_cast<const std::remove_const_t<T>*>(x.raw.data());
        // n counts elements of the view's type, e.g. raw size / 16 for complex coef.
        v.n = x.raw.size() / sizeof(T);
    };
    view("node_mask", t.node_mask);
    view("node_next", t.node_next);
    view("leaf_box", t.leaf_box);
    view("leaf_flags", t.leaf_flags);
    view("leaf_mi", t.leaf_mi);
    view("leaf_mj", t.leaf_mj);
    view("leaf_kofs", t.leaf_kofs);
    view("leaf_cofs", t.leaf_cofs);
    view("kcount", t.kcount);
    view("coef", t.coef);
    try {
        // The core's own consistency check; its invalid_argument is reported with the file's path.
        t.check();
    } catch (const std::invalid_argument& e) {
        throw InvalidArgument(path + ": " + e.what());
    }
}

namespace {

// Physical triples of scaled points u (n, 3).
void physical(const vx_fill::Table& t, std::size_t n, const double* u, std::vector<double>& rho,
              std::vector<double>& z, std::vector<double>& zp) {
    // Undoes the scaling: rho = u0/scale0, z = u1/scale1, and zp = -u2/scale2, since the third
    // coordinate is stored with its sign flipped.
    rho.resize(n), z.resize(n), zp.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        rho[i] = u[3 * i] / t.scale[0];
        z[i] = u[3 * i + 1] / t.scale[1];
        zp[i] = -(u[3 * i + 2] / t.scale[2]);
    }
}

}  // namespace

// Runs after bind. The lookup's byte count must equal 'nbytes', and every held-out point must be
// answered by a certified leaf. The per-component maxima of the errors against 'ver_ref' must
// equal the certificate's figures exactly.
void FillTable::Impl::check_certificate(const json& cert) const {
    const auto nbytes = table.nbytes();
    if (cert.at("nbytes").get<std::int64_t>() != nbytes)
        fail("certificate", "field 'nbytes' is " + cert.at("nbytes").dump() + ", the table has " + std::to_string(nbytes));
    const Array& vu = a("ver_u");
    const std::size_t n = static_cast<std::size_t>(vu.shape[0]);
    std::vector<double> rho, z, zp;
    physical(table, n, vu.as<double>(), rho, z, zp);
    std::vector<Complex> vals(NC * n);
    std::vector<std::int64_t> exact;
    // Uses one thread; any point the table sends to the exact path is listed in exact.
    table.eval(static_cast<std::int64_t>(n), rho.data(), z.data(), zp.data(), vals.data(), exact, 1);
    if (!exact.empty()) fail("ver_u", "held-out point " + std::to_string(exact[0]) + " is not answered by a certified leaf");
    const Complex* ref = a("ver_ref").as<Complex>();
    double per[NC] = {0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        double err[NC];
        component_error(&vals[NC * i], ref + NC * i, k_p, err);
        // The first point starts each maximum; nan_max then skips NaN errors.
        for (int c = 0; c < NC; ++c) per[c] = i ? nan_max(per[c], err[c]) : err[c];
    }
    double worst = per[0];
    for (int c = 1; c < NC; ++c) worst = nan_max(worst, per[c]);
    bool same = cert.at("max_error").get<double>() == worst;
    for (int c = 0; c < NC; ++c)
        same &= cert.at("max_error_per_component")[static_cast<std::size_t>(c)].get<double>() == per[c];
    if (!same)
        fail("certificate", "max_error " + py_repr(cert.at("max_error")) + ", the stored held-out points ('ver_ref') give " +
                                py_float(worst));
}

void FillTable::Impl::recheck(int n_threads) const {
    // One point per certified leaf, chosen here (never read from the file):
    // the additive recurrence with the plastic number's powers, off the faces.
    const double r3[3] = {1.0 / PLASTIC, 1.0 / std::pow(PLASTIC, 2.0), 1.0 / std::pow(PLASTIC, 3.0)};
    const double* lb = a("leaf_box").as<double>();
    std::vector<std::int64_t> leaves;
    std::vector<double> u;
    for (std::size_t l = 0; l < certified.size(); ++l) {
        if (!certified[l]) continue;
        leaves.push_back(static_cast<std::int64_t>(l));
        for (int d = 0; d < 3; ++d) {
            double ip;
            // Takes the fractional part of 0.5 + (l + 1) * r3[d], then maps it into [MARGIN, 1 -
            // MARGIN) of the leaf's side.
            double t = std::modf(0.5 + static_cast<double>(l + 1) * r3[d], &ip);
            t = MARGIN + (1.0 - 2.0 * MARGIN) * t;
            const double lo = lb[6 * l + d], hi = lb[6 * l + 3 + d];
            u.push_back(lo + (hi - lo) * t);
        }
    }
    // With no certified leaves there is nothing to re-check.
    if (leaves.empty()) return;
    const std::size_t n = leaves.size();
    std::vector<double> rho, z, zp;
    physical(table, n, u.data(), rho, z, zp);
    for (std::size_t i = 0; i < n; ++i) {
        double uu[3];
        // The lookup must map the point back to the leaf it was drawn in.
        if (table.leaf_of(rho[i], z[i], zp[i], uu) != leaves[i])
            throw InvalidArgument(path + ": corrupt fill table: array 'leaf_box': the lookup does not find leaf " +
                                  std::to_string(leaves[i]) + " at a point inside its box");
    }
    std::vector<Complex> exact(NC * n), vals(NC * n);
    const Media media(k_p, k_m);
    // Reference values come from the exact path at the reference tolerance.
    detail::exact(media, static_cast<std::int64_t>(n), rho.data(), z.data(), zp.data(),
                  std::max(TOL_MIN, REF_FRACTION * tol), n_threads, exact.data());
    std::vector<std::int64_t> missed;
    // The team is sized for one chunk of work.
    table.eval(static_cast<std::int64_t>(n), rho.data(), z.data(), zp.data(), vals.data(), missed,
               vx_shared::team_for(n_threads, 1));
    for (std::size_t i = 0; i < n; ++i) {
        double err[NC];
        component_error(&vals[NC * i], &exact[NC * i], k_p, err);
        double e = err[0];
        for (int c = 1; c < NC; ++c) e = nan_max(e, err[c]);
        // The worst component must be within tol; a NaN fails the test.
        if (!(e <= tol))
            throw InvalidArgument(path + ": corrupt fill table: array 'coef': leaf " + std::to_string(leaves[i]) +
                                  " misses the exact path by " + c_format("%.3g", e) + " > tol " + g_format(tol) +
                                  " (re-check)");
    }
}

// Loads in this order: every member's structure, the format version, the checksum over arrays and
// certificate, the arrays, then the certificate's JSON and fields. Then come bind, the certificate
// against the lookup, and a fresh re-check of one point per certified leaf. Any failure throws
// InvalidArgument naming path, except FileError for an unopenable file, which passes through.
FillTable FillTable::load(const std::string& path, int n_threads) {
    auto impl = std::make_shared<Impl>();
    impl->path = path;
    json cert;
    try {
        impl->arrays = read_members(path);
        const int version = static_cast<int>(impl->a("format_version").as<std::int64_t>()[0]);
        const std::int64_t v64 = impl->a("format_version").as<std::int64_t>()[0];
        // The range is checked on the full 64-bit value, before kernel_of_format is asked.
        if (v64 < FORMAT_MIN || v64 > FORMAT_MAX)
            fail("format_version", "format version " + std::to_string(v64) + " is not one this tovrane reads (" +
                                       versions_read() + ")");
        impl->kernel = kernel_of_format(version);
        impl->certificate = impl->a("certificate").text;
        const std::string& checksum = impl->a("checksum").text;
        // The checksum is tested before any content check, so a damaged file is reported as
        // altered rather than by its first odd array.
        if (checksum != digest(impl->arrays, impl->certificate, version))
            fail("checksum", "checksum mismatch: the file was altered or damaged");
        impl->check_arrays();
        try {
            // Python's json module gives up past about a thousand nesting levels.
            cert = json::parse(impl->certificate, [](int depth, json::parse_event_t, json&) {
                // Parsing stops past 990 levels of nesting, reported as Python's RecursionError.
                if (depth > 990) throw std::range_error("nesting");
                return true;
            });
        } catch (const json::exception&) {
            fail("certificate", "not JSON (JSONDecodeError)");
        } catch (const std::range_error&) {
            fail("certificate", "not JSON (RecursionError)");
        }
        impl->check_certificate_fields(cert);
    } catch (const Bad& b) {
        throw InvalidArgument(path + ": corrupt fill table: " + b.what);
    } catch (const std::runtime_error& e) {
        // FileError passes through unchanged; other reading errors become a corrupt-table message.
        if (dynamic_cast<const FileError*>(&e)) throw;
        throw InvalidArgument(path + ": corrupt fill table: " + e.what());
    }
    impl->bind();
    try {
        impl->check_certificate(cert);
    } catch (const Bad& b) {
        throw InvalidArgument(path + ": corrupt fill table: " + b.what);
    }
    impl->recheck(n_threads);
    FillTable t;
    // Copies of FillTable share this Impl through the shared pointer.
    t.impl_ = std::move(impl);
    return t;
}

double FillTable::k_p() const { return impl_->k_p; }
Complex FillTable::k_m() const { return impl_->k_m; }
double FillTable::rho_max() const { return impl_->box[0]; }
double FillTable::z_max() const { return impl_->box[1]; }
// box[2] holds -zp_min, so the sign is turned back.
double FillTable::zp_min() const { return -impl_->box[2]; }
double FillTable::tol() const { return impl_->tol; }
std::int64_t FillTable::nbytes() const { return impl_->table.nbytes(); }
const std::string& FillTable::certificate() const { return impl_->certificate; }

// Validates the inputs and evaluates all n points through the table. Each point the table could
// not answer is then recomputed by the exact path at the table's tol, writing over its out
// entries. Returns how many points took the exact path.
std::int64_t FillTable::eval(std::int64_t n, const double* rho, const double* z, const double* zp, Complex* out,
                             int n_threads) const {
    if (n < 0) throw InvalidArgument("n must be >= 0, got " + std::to_string(n));
    if (n > 0 && !(rho && z && zp && out)) throw InvalidArgument("rho, z, zp and out must not be null");
    const Media media(impl_->k_p, impl_->k_m);
    detail::check_triples(media, n, rho, z, zp, false);
    std::vector<std::int64_t> exact;
    // The team grows with the work: n = 40000 gives (40000 + 16383) / 16384 = 3 chunks.
    impl_->table.eval(n, rho, z, zp, out, exact, vx_shared::team_for(n_threads, (n + 16383) / 16384));
    if (exact.empty()) return 0;
    const std::size_t m = exact.size();
    std::vector<double> r(m), zz(m), pp(m);
    // Gathers only the exact-path points, so detail::exact sees m of them, not n.
    for (std::size_t i = 0; i < m; ++i) r[i] = rho[exact[i]], zz[i] = z[exact[i]], pp[i] = zp[exact[i]];
    std::vector<Complex> v(NC * m);
    detail::exact(media, static_cast<std::int64_t>(m), r.data(), zz.data(), pp.data(), impl_->tol, n_threads, v.data());
    // Scatters NC values per point back to the point's original position.
    for (std::size_t i = 0; i < m; ++i) std::copy(&v[NC * i], &v[NC * i] + NC, out + NC * exact[i]);
    return static_cast<std::int64_t>(m);
}

}  // namespace tovrane
