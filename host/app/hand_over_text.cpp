// The hand-over's text (hand_over_text.h): written by the restarting run, read strictly by the next.
#include "hand_over_text.h"

#include <climits>
#include <cstring>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <sys/types.h>

namespace host::app::handover {

namespace {

// The first line of every hand-over; Parse gives up on any text whose first line is not exactly
// this.
const char* const kHeader = "vex2_app hand-over";

// Two lowercase digits a byte, high half first, so the byte 0xa5 becomes "a5"; an empty string
// appends nothing, which is why Format writes '-' itself for a missing target.
void AppendHex(std::string& out, const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
}

// Only lowercase digits count, so "A5" is refused by FromHex, matching what AppendHex writes.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lowercase hexadecimal, two digits a byte, at least one byte, none of them zero.
bool FromHex(const std::string& hex, size_t maxBytes, std::string& out) {
    // An even count of digits and at most maxBytes pairs: with kMaxName, 255 bytes, up to 510
    // digits.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > maxBytes) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        // A pair of zero digits, a zero byte, is refused, so no decoded name or target holds a
        // zero byte.
        if (hi < 0 || lo < 0 || (hi | lo) == 0) return false;
        out += (char)(hi << 4 | lo);
    }
    return true;
}

// Decimal digits, no sign, no leading zero, at most `max`.
bool FromDecimal(const std::string& s, uint64_t max, uint64_t& v) {
    // Twenty digits is the most a uint64_t can need, so longer strings are refused before the
    // loop.
    if (s.empty() || s.size() > 20 || (s[0] == '0' && s.size() > 1)) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const unsigned d = (unsigned)(c - '0');
        // v * 10 + d stays at most max exactly when v <= (max - d) / 10; with max 255, v 25 and d
        // 5 passes (250 / 10 = 25) giving 255, while d 6 fails (249 / 10 = 24).
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    return true;
}

// Bounded by T's maximum, so the cast cannot wrap, and since the digits carry no sign a negative
// value cannot be read.
template <typename T>
bool FromDecimalAs(const std::string& s, T& v) {
    uint64_t u;
    if (!FromDecimal(s, (uint64_t)std::numeric_limits<T>::max(), u)) return false;
    v = (T)u;
    return true;
}

// The fields of a line, split at single spaces; false when two spaces meet or one starts or ends
// the line.
bool Fields(const std::string& line, std::vector<std::string>& out) {
    // "d 5" gives "d" and "5"; "d  5", " d" or an empty line yield an empty field and so false,
    // keeping the format to single spaces.
    out.clear();
    size_t at = 0;
    for (;;) {
        const size_t space = line.find(' ', at);
        const std::string field = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
        if (field.empty()) return false;
        out.push_back(field);
        if (space == std::string::npos) return true;
        at = space + 1;
    }
}

// The name must name an entry directly inside its directory, never a path reaching elsewhere.
bool IsOnePart(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The number must equal one type value exactly, so a mode with permission bits mixed in is
// refused.
bool IsFileType(unsigned type) {
    switch (type) {
        case S_IFREG:
        case S_IFDIR:
        case S_IFLNK:
        case S_IFSOCK:
        case S_IFIFO:
        case S_IFCHR:
        case S_IFBLK:
            return true;
        default:
            return false;
    }
}

// One to kMaxKey characters of lowercase letters, digits and '_': no space can split the key
// across fields of the b line.
bool IsKey(const std::string& key) {
    if (key.empty() || key.size() > kMaxKey) return false;
    for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// What the records of one hand-over have taken so far.
struct Taken {
    // The descriptor the hand-over itself was read from, which Parse passes in so no record can
    // claim it.
    int reserved;
    std::set<int> fds;   // every descriptor taken
    std::set<int> dirs;  // the directories' descriptors
    std::set<std::string> keys;
    bool runDir = false;

    // A descriptor a record may take: above the standard ones, not the hand-over's own, not taken.
    const char* Check(int fd) const {
        if (fd <= 2) return "a standard descriptor";
        if (fd == reserved) return "the hand-over's own descriptor";
        if (fds.count(fd) != 0) return "a descriptor taken already";
        return nullptr;
    }
};

// Each returns null when the record holds (and takes its descriptors), else why not.
const char* ReadDir(const std::vector<std::string>& f, Taken& taken, Text& out) {
    // Every check comes before any insert, so a refused record takes nothing; dirs keeps the
    // descriptors that later f lines may name.
    Dir d;
    if (f.size() != 5) return "not five fields";
    if (!FromDecimalAs(f[1], d.fd) || !FromDecimal(f[2], std::numeric_limits<dev_t>::max(), d.dev) ||
        !FromDecimal(f[3], std::numeric_limits<ino_t>::max(), d.ino)) {
        return "not a number";
    }
    if (f[4] != "r" && f[4] != "-") return "not r or -";
    d.runDir = f[4] == "r";
    if (const char* bad = taken.Check(d.fd)) return bad;
    // At most one d line may carry r.
    if (d.runDir && taken.runDir) return "a second run directory";
    taken.fds.insert(d.fd);
    taken.dirs.insert(d.fd);
    taken.runDir = taken.runDir || d.runDir;
    out.dirs.push_back(d);
    return nullptr;
}

const char* ReadFile(const std::vector<std::string>& f, Taken& taken, Text& out) {
    File r;
    if (f.size() != 9) return "not nine fields";
    if (!FromDecimalAs(f[1], r.dir)) return "not a number";
    if (f[2] != "o" && f[2] != "-") return "not o or -";
    r.output = f[2] == "o";
    // "-" leaves kept at -1, no kept descriptor.
    if (f[3] != "-" && !FromDecimalAs(f[3], r.kept)) return "not a number";
    if (!FromDecimal(f[4], std::numeric_limits<dev_t>::max(), r.dev) ||
        !FromDecimal(f[5], std::numeric_limits<ino_t>::max(), r.ino) || !FromDecimalAs(f[6], r.type)) {
        return "not a number";
    }
    if (!IsFileType(r.type)) return "not a file type";
    if (!FromHex(f[7], kMaxName, r.name)) return "a name not in hexadecimal";
    if (!IsOnePart(r.name)) return "a name that is not one part of a path";
    if (f[8] != "-" && !FromHex(f[8], kMaxTarget, r.target)) return "a target not in hexadecimal";
    // A link needs a target and anything else must have none.
    if ((r.type == S_IFLNK) != !r.target.empty()) return "a target for what is not a link, or none for a link";
    // Lines are read in order, so the directory must come from a d line earlier in the text; the
    // directory's descriptor is not taken again here, only the kept one.
    if (taken.dirs.count(r.dir) == 0) return "in no directory handed on";
    if (r.kept >= 0) {
        if (const char* bad = taken.Check(r.kept)) return bad;
        taken.fds.insert(r.kept);
    }
    out.files.push_back(r);
    return nullptr;
}

const char* ReadFd(const std::vector<std::string>& f, Taken& taken, Text& out) {
    Fd r;
    if (f.size() != 3) return "not three fields";
    if (!IsKey(f[1])) return "not a key";
    if (!FromDecimalAs(f[2], r.fd)) return "not a number";
    // A key may appear on only one b line.
    if (taken.keys.count(f[1]) != 0) return "a key given already";
    if (const char* bad = taken.Check(r.fd)) return bad;
    r.key = f[1];
    taken.fds.insert(r.fd);
    taken.keys.insert(r.key);
    out.fds.push_back(r);
    return nullptr;
}

}  // namespace

// Directories are written before files, so each f line follows the d line it names, as ReadFile
// requires.
std::string Format(const Text& text) {
    std::string out = std::string(kHeader) + "\npid " + std::to_string(text.pid) + "\n";
    for (const Dir& d : text.dirs) {
        out += "d " + std::to_string(d.fd) + " " + std::to_string(d.dev) + " " + std::to_string(d.ino) +
               (d.runDir ? " r\n" : " -\n");
    }
    for (const File& f : text.files) {
        out += "f " + std::to_string(f.dir) + (f.output ? " o " : " - ") +
               (f.kept >= 0 ? std::to_string(f.kept) : std::string("-")) + " " + std::to_string(f.dev) + " " +
               std::to_string(f.ino) + " " + std::to_string(f.type) + " ";
        AppendHex(out, f.name);
        out += ' ';
        // An empty target is written as '-'; AppendHex then adds nothing to it.
        if (f.target.empty()) out += '-';
        AppendHex(out, f.target);
        out += '\n';
    }
    for (const Fd& f : text.fds) out += "b " + f.key + " " + std::to_string(f.fd) + "\n";
    return out + "end\n";
}

// The text is split into lines first; one not ended by a newline rejects the whole text.
bool Parse(const std::string& text, int reserved, Text& out, std::string& why, std::vector<std::string>& refused) {
    out = Text();
    refused.clear();
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            why = "its last line is not ended";
            return false;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // A header, a pid line and an end line are the least a hand-over holds.
    if (lines.size() < 3 || lines[0] != kHeader) {
        why = "no header";
        return false;
    }
    if (lines.back() != "end") {
        why = "no end";
        return false;
    }
    std::vector<std::string> f;
    if (!Fields(lines[1], f) || f.size() != 2 || f[0] != "pid" || !FromDecimalAs(f[1], out.pid) || out.pid <= 0) {
        why = "no pid";
        return false;
    }
    Taken taken{reserved, {}, {}, {}};
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        const char* bad = "not a record";
        // A one-letter first field chooses the record kind; any other line keeps "not a record".
        if (Fields(line, f) && f[0].size() == 1) {
            switch (f[0][0]) {
                case 'd':
                    bad = ReadDir(f, taken, out);
                    break;
                case 'f':
                    bad = ReadFile(f, taken, out);
                    break;
                case 'b':
                    bad = ReadFd(f, taken, out);
                    break;
                default:
                    break;
            }
        }
        // A refused line is noted and skipped; later lines are still read and Parse still returns
        // true.
        if (bad) refused.push_back("line " + std::to_string(i + 1) + ": " + bad);
    }
    return true;
}

}  // namespace host::app::handover
