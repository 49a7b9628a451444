/*
 * Parses vex2host's command line into Options, refuses a group configuration the gateway would
 * reject, and turns addresses, seconds, status messages and received messages into text.
 * ParseOptions clears the Options, sets the defaults, and passes each NAME=VALUE argument to small
 * parsers for numbers, dotted addresses, endpoints, seconds and serial settings. Unless --help or
 * --no-config is given, it then requires an address, defaults the gateway, rejects slot 1 on group
 * 1, and runs vexcfg::Problem followed by GroupProblem. FormatStatus and FormatConfiguration print
 * through one add callback, so every status field shares the same column layout.
 */
#include "vex2host_cli.h"

#include <cstdio>
#include <cstdlib>

namespace vex2host {

namespace {

// Accepts decimal digits only: an empty string, a sign, a space or any other character fails.
// Leading zeros are allowed, so "007" gives 7. With max 255, "256" fails on its third digit. out
// is written only on success.
bool ParseNumber(const std::string& s, unsigned long max, unsigned long& out) {
    if (s.empty()) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (unsigned long)(c - '0');
        if (v > max) return false;  // before it could wrap
    }
    out = v;
    return true;
}

bool ParseAddress(const std::string& s, uint32_t& out) {
    uint32_t a = 0;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = s.find('.', start);
        // The first three parts must each end at a dot and the fourth must not contain one. So
        // "1.2.3" fails on its third part and "1.2.3.4.5" fails on its fourth.
        if ((i < 3) != (dot != std::string::npos)) return false;
        std::string part = s.substr(start, i < 3 ? dot - start : std::string::npos);
        unsigned long v;
        // The length check rejects "0001" even though its value would be in range.
        if (part.size() > 3 || !ParseNumber(part, 255, v)) return false;
        a = (a << 8) | (uint32_t)v;
        start = dot + 1;
    }
    out = a;
    return true;
}

// Always returns at least one part. An empty string gives one empty part, and "a,,b" gives "a",
// "", "b". Callers' number and address parsers reject those empty parts.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// PORT or PORT@ADDRESS
bool ParseEndpoint(const std::string& s, uint16_t& port, uint32_t& addr) {
    size_t at = s.find('@');
    unsigned long p;
    if (!ParseNumber(s.substr(0, at), 65535, p)) return false;
    uint32_t a = 0;
    if (at != std::string::npos && !ParseAddress(s.substr(at + 1), a)) return false;
    port = (uint16_t)p;
    addr = a;
    return true;
}

// Milliseconds from seconds written as S or S.FFF.
bool ParseSeconds(const std::string& s, int& ms) {
    // "0.5" gives 500, "2.05" gives 2050 and "5" gives 5000. The whole part is capped at 3600, so
    // the largest result, 3600999, fits an int. ".5" fails on its empty whole part, and "5." fails
    // on its empty fraction.
    size_t dot = s.find('.');
    std::string whole = s.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
    unsigned long w, f = 0;
    if (!ParseNumber(whole, 3600, w)) return false;
    if (dot != std::string::npos) {
        if (fraction.empty() || fraction.size() > 3 || !ParseNumber(fraction, 999, f)) return false;
        // Pads the fraction to three digits: "5" becomes 500 and "05" becomes 50.
        for (size_t i = fraction.size(); i < 3; ++i) f *= 10;
    }
    ms = (int)(w * 1000 + f);
    return true;
}

// What each serial setting may be, for the line that refuses a bad one.
const char* AllowedSetting(const std::string& key) {
    // An unknown key, including an empty one, gets the list of all keys instead.
    if (key == "standard") return "standard is rs232, rs422 or rs485";
    if (key == "protocol") return "protocol is vuzo or zivov";
    if (key == "rate") return "rate is 9600, 19200, 28800, 38400, 57600 or 115200";
    if (key == "parity") return "parity is none, odd or even";
    if (key == "interchar") return "interchar is 0 to 504 ms in steps of 8 ms";
    if (key == "address") return "address is 0 to 255";
    return "the settings are standard, protocol, rate, parity, interchar and address";
}

// Items are applied in order to the slot as it stands, so fields not named keep their earlier
// values and a repeated key keeps its last value. An empty settings string yields one empty item,
// which fails. On failure the items before the bad one have already been written.
bool ParseSlot(const std::string& settings, vexcfg::SerialSlot& slot, std::string& error) {
    for (const std::string& item : Split(settings, ',')) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        unsigned long v;
        if (key == "standard" && (value == "rs232" || value == "rs422" || value == "rs485")) {
            slot.standard = value == "rs232" ? vexcfg::kRs232 : value == "rs422" ? vexcfg::kRs422 : vexcfg::kRs485;
        } else if (key == "protocol" && (value == "vuzo" || value == "zivov")) {
            slot.protocol = value == "vuzo" ? vexcfg::kVuzO : vexcfg::kZivov;
        } else if (key == "rate" && ParseNumber(value, 1000000, v) && vexcfg::BaudCode((uint32_t)v) >= 0) {
            slot.baudCode = (uint8_t)vexcfg::BaudCode((uint32_t)v);
        } else if (key == "parity" && (value == "none" || value == "odd" || value == "even")) {
            slot.parity = value == "none"  ? vexcfg::kParityNone
                          : value == "odd" ? vexcfg::kParityOdd
                                           : vexcfg::kParityEven;
        } else if (key == "interchar" && ParseNumber(value, 63 * vexcfg::kInterCharUnitMs, v) &&
                   v % vexcfg::kInterCharUnitMs == 0) {
            slot.interChar = (uint8_t)(v / vexcfg::kInterCharUnitMs);
        } else if (key == "address" && ParseNumber(value, 255, v)) {
            slot.address = (uint8_t)v;
        } else {
            error = "bad serial setting '" + item + "': " + AllowedSetting(key);
            return false;
        }
    }
    return true;
}

// An address no interface can hold: the gateway refuses it as an interface's address and sends no
// status.
bool IsNoHostAddress(uint32_t a) {
    return a == 0 || a == 0xFFFFFFFFu || (a >> 28) == 0xE;
}

// Why the gateway would refuse the message beyond what its layout says, or the option would not
// do what it says; empty when nothing is wrong.
std::string GroupProblem(const Options& o) {
    // The checks run in order and the first problem found is returned.
    if (IsNoHostAddress(o.config.address)) {
        return "--address: " + AddressText(o.config.address) +
               " is not an address an interface can hold (not 0.0.0.0, 255.255.255.255 or a multicast address)";
    }
    const std::vector<uint16_t>& ports = o.config.ports;
    for (size_t i = 0; i < ports.size(); ++i) {
        // Compares each port with all earlier ones and reports the value at its second listing:
        // "5000,6000,5000" names 5000.
        for (size_t j = 0; j < i; ++j) {
            if (ports[j] == ports[i]) {
                return "--ports: " + std::to_string(ports[i]) + " is listed twice; each port may be listed once";
            }
        }
    }
    if (o.group == 0) {
        // Serial lines 1 and 2 have RS-232 transceivers; only group 1's line 3 has the others.
        for (int k = 0; k < 2; ++k) {
            // Both slots of group 0 are checked, including slot 1 set only by DefaultSlot.
            if (o.config.slots[k].standard != vexcfg::kRs232) {
                return "--slot" + std::to_string(k) + ": serial line " + std::to_string(k + 1) +
                       " of group 0 is RS-232 only; rs422 and rs485 are for line 3 (--slot0 of group 1)";
            }
        }
    }
    return "";
}

// A socket named spi2 is group 1's link, as vex2_app names them in its run directory.
int GroupOfLink(const std::string& link) {
    // Only the last path component is compared, and it must be exactly "spi2": "run/spi2" gives 1,
    // while "spi22" or an empty link gives 0.
    size_t slash = link.rfind('/');
    return link.substr(slash == std::string::npos ? 0 : slash + 1) == "spi2" ? 1 : 0;
}

// Fields not set here keep the SerialSlot type's own initial values.
vexcfg::SerialSlot DefaultSlot() {
    vexcfg::SerialSlot s;
    s.standard = vexcfg::kRs232;
    s.protocol = vexcfg::kZivov;
    s.baudCode = 2;  // 19200 bit/s
    s.parity = vexcfg::kParityNone;
    s.interChar = 2;  // 16 ms
    return s;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
    // Resetting first means nothing from an earlier parse survives. The defaults go in before the
    // loop so that options can override them.
    o = Options{};
    o.config.netMask = 0xFFFFFF00;
    o.config.slots = {DefaultSlot(), DefaultSlot()};
    bool haveAddress = false, haveGateway = false, haveGroup = false, haveSlot1 = false;
    // Each argument is split at its first '=', so a value may itself contain '='. Flags must have
    // no '=' and valued options must have one: "--link" alone is reported as unknown. A repeated
    // option keeps its last value, except --multicast and --ports, which append.
    for (const std::string& arg : args) {
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        bool hasValue = eq != std::string::npos;
        unsigned long v;
        bool ok = true;
        if (name == "--help" && !hasValue) {
            o.help = true;
        } else if (name == "--no-config" && !hasValue) {
            o.configure = false;
        } else if (name == "--link" && hasValue) {
            ok = !value.empty();
            o.link = value;
        } else if (name == "--address" && hasValue) {
            ok = ParseAddress(value, o.config.address);
            haveAddress = true;
        } else if (name == "--mask" && hasValue) {
            ok = ParseAddress(value, o.config.netMask);
        } else if (name == "--gateway" && hasValue) {
            ok = ParseAddress(value, o.config.gateway);
            haveGateway = true;
        } else if (name == "--multicast" && hasValue) {
            // ok && skips the remaining entries once one fails, and only entries before the bad
            // one are appended.
            for (const std::string& a : Split(value, ',')) {
                uint32_t group;
                ok = ok && ParseAddress(a, group);
                if (ok) o.config.multicast.push_back(group);
            }
        } else if (name == "--ports" && hasValue) {
            for (const std::string& p : Split(value, ',')) {
                ok = ok && ParseNumber(p, 65535, v);
                if (ok) o.config.ports.push_back((uint16_t)v);
            }
        } else if ((name == "--slot0" || name == "--slot1") && hasValue) {
            // ParseSlot has written its own error; only the option name is put in front.
            if (!ParseSlot(value, o.config.slots[name == "--slot0" ? 0 : 1], error)) {
                error = name + ": " + error;
                return false;
            }
            haveSlot1 = haveSlot1 || name == "--slot1";
        } else if (name == "--to" && hasValue) {
            ok = ParseEndpoint(value, o.toPort, o.toAddr);
            o.haveTo = true;
        } else if (name == "--from" && hasValue) {
            ok = ParseEndpoint(value, o.fromPort, o.fromAddr);
        } else if (name == "--raw" && !hasValue) {
            o.raw = true;
        } else if (name == "--group" && hasValue) {
            // Only the exact strings "0" and "1" are valid.
            ok = (value == "0" || value == "1");
            o.group = value == "1" ? 1 : 0;
            haveGroup = true;
        } else if ((name == "--connect-timeout" || name == "--status-timeout" || name == "--wait") && hasValue) {
            // One seconds parser serves all three timing options by choosing which field to write.
            int& ms = name == "--connect-timeout"  ? o.connectTimeoutMs
                      : name == "--status-timeout" ? o.statusTimeoutMs
                                                   : o.waitMs;
            if (!ParseSeconds(value, ms)) {
                error = "bad value in " + arg + ": seconds, as 5 or 0.5";
                return false;
            }
        } else {
            error = "unknown option or missing value: " + arg;
            return false;
        }
        if (!ok) {
            error = "bad value in " + arg;
            return false;
        }
    }
    // Uses the final --link value wherever it appears among the arguments.
    if (!haveGroup) o.group = GroupOfLink(o.link);
    // The configuration checks below apply only when a configuration will be sent; help and
    // --no-config need no --address.
    if (o.help || !o.configure) return true;
    if (!haveAddress) {
        error = "--address is needed to configure the group (or --no-config)";
        return false;
    }
    if (!haveGateway) o.config.gateway = o.config.address;
    // The gateway never reads slot 1 of group 1: the setting would be lost without a word.
    if (haveSlot1 && o.group == 1) {
        error = "--slot1: this is group 1 (link " + o.link +
                "), whose one serial line, line 3, is --slot0; --slot1 is line 2 of group 0";
        return false;
    }
    // The layout check comes first; GroupProblem runs only when that finds nothing.
    std::string problem = vexcfg::Problem(o.config);
    if (problem.empty()) problem = GroupProblem(o);
    if (!problem.empty()) {
        error = "the gateway would refuse this configuration: " + problem;
        return false;
    }
    return true;
}

std::string HelpText() {
    return R"(Usage: vex2host [OPTION]...
A host of the vex2 gateway on one SPI link socket: keeps the link up,
configures the group of that link, prints the gateway's configuration status,
then sends each line read from stdin to a port of the gateway and prints each
message the gateway sends, with its source and destination.

Link:
  --link=PATH          the link socket, which vex2_app makes in its run
                       directory (default run/spi1, group 0's link; run/spi2
                       is group 1's)
  --group=0|1          the group of that link (default 1 for a socket named
                       spi2, else 0)
  --connect-timeout=S  seconds to wait for the socket and the gateway's first
                       keepalive (5)

Configuration (sent once the link is up, unless the gateway's first status
shows the group already configured: a group is configured once per run, and
only a reset clears it):
  --address=A.B.C.D    address of the group's Ethernet interface (needed); the
                       device must hold it: on lo (vex2_app's default) it must
                       be in 127.0.0.0/8
  --mask=A.B.C.D       its net mask (default 255.255.255.0)
  --gateway=A.B.C.D    default gateway, inside the subnet (default: the
                       address itself)
  --multicast=A.B.C.D[,...]
                       up to 8 multicast groups (224.0.0.0 to 239.255.255.255)
  --ports=P[,P...]     up to 18 UDP ports, each once (none: the gateway's
                       default list 2000-2009, 2012-2015 and 53300)
  --slot0=SETTINGS     the group's first serial line (line 1 on group 0, line
                       3 on group 1)
  --slot1=SETTINGS     the group's second serial line (line 2; group 0 only)
      SETTINGS is a comma-separated list of
        standard=rs232|rs422|rs485   (lines 1 and 2 are RS-232 only)
        protocol=vuzo|zivov
        rate=9600|19200|28800|38400|57600|115200
        parity=none|odd|even
        interchar=MS   ZIVoV inter-character time-out, 0 to 504 ms in steps
                       of 8
        address=N      VUZ-O physical address of the line, 0 to 255
      default: standard=rs232,protocol=zivov,rate=19200,parity=none,
               interchar=16,address=0
  --status-timeout=S   seconds to wait for the status answer (5)
  --no-config          do not configure; only carry messages
The gateway routes only once both groups are configured; until then what a
host sends goes nowhere.

Messages:
  --to=PORT[@A.B.C.D]  where each input line goes: a UDP port of the group
                       (the datagram leaves from that port to the same port at
                       the address), or 2010 (serial line 1 or 3) and 2011
                       (serial line 2). Empty lines are not sent; a line
                       longer than 1468 bytes goes in pieces. Without --to
                       stdin is not read and vex2host runs until Ctrl-C.
  --from=PORT[@A.B.C.D]
                       the source port and address written into those
                       messages (default 0@0.0.0.0)
  --wait=S             after the end of stdin, keep printing for S seconds (2)
  --raw                binary messages: stdin is sent as it comes, in pieces
                       of at most 1468 bytes, and each message received is
                       written to stdout as its bytes alone; everything else
                       goes to stderr

Each message received is printed on a line of its own as
  from A.B.C.D:P to A.B.C.D:P: TEXT
with bytes outside printable ASCII as \xHH (a line end that closes the text
ends the line); status messages are printed field by field. Seconds may have a
fraction, as 0.5.

Example (group 0 on run/spi1, UDP port 5000, each line to a peer at
127.0.0.20:5000):
  vex2host --link=run/spi1 --address=127.0.0.10 --ports=5000 \
      --to=5000@127.0.0.20

Exit status: 0 done, 1 link or status failure, 2 bad options.
)";
}

// Writes milliseconds in the form ParseSeconds reads: 2050 becomes "2" plus ".050", trimmed to
// "2.05"; 500 gives "0.5" and 5000 gives "5". Trimming stops at the first nonzero digit, which
// exists because the fraction is nonzero.
std::string SecondsText(int ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof(fraction), ".%03d", ms % 1000);
        text += fraction;
        while (text.back() == '0') text.pop_back();
    }
    return text;
}

// Most significant byte first, the inverse of ParseAddress.
std::string AddressText(uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return text;
}

namespace {

// The fields the status echoes from the group's configuration.
template <typename Add>
void FormatConfiguration(const vexcfg::Status& s, Add& add) {
    // Each field goes out through add(label, value). Multicast groups and ports print their count
    // first, then each entry.
    char line[160];
    add("net mask", AddressText(s.netMask));
    add("gateway", AddressText(s.gateway));
    add("address", AddressText(s.address));
    std::string groups = std::to_string(s.multicast.size());
    for (uint32_t g : s.multicast) groups += " " + AddressText(g);
    add("multicast groups", groups);
    std::string ports = std::to_string(s.ports.size());
    for (uint16_t p : s.ports) ports += " " + std::to_string(p);
    if (s.ports.empty()) ports += " (the default list)";
    add("UDP ports", ports);
    for (size_t k = 0; k < s.slots.size(); ++k) {
        const vexcfg::SerialSlot& slot = s.slots[k];
        std::snprintf(line, sizeof(line), "%s, %s, %u bit/s, parity %s, inter-character %u ms",
                      vexcfg::StandardName(slot.standard), vexcfg::ProtocolName(slot.protocol),
                      vexcfg::BaudRate(slot.baudCode), vexcfg::ParityName(slot.parity),
                      slot.interChar * vexcfg::kInterCharUnitMs);
        std::string text = line;
        // Only slot 0 shows its VUZ-O address.
        if (k == 0) text += ", address " + std::to_string(slot.address);
        add(k == 0 ? "serial slot 0" : "serial slot 1", text);
    }
}

}  // namespace

// Each line is the label left-aligned in 18 columns after two spaces, then the value; snprintf
// cuts a line at 160 bytes.
std::string FormatStatus(const vexcfg::Status& s) {
    std::string out;
    char line[160];
    auto add = [&](const char* label, const std::string& value) {
        std::snprintf(line, sizeof(line), "  %-18s %s\n", label, value.c_str());
        out += line;
    };
    std::snprintf(line, sizeof(line), "%02x:%02x:%02x:%02x:%02x:%02x", s.mac[0], s.mac[1], s.mac[2], s.mac[3], s.mac[4],
                  s.mac[5]);
    // Passing the char buffer builds a std::string argument, so the MAC text is copied before add
    // reuses the same buffer.
    add("MAC address", line);
    // An unconfigured group prints only the MAC, "configured no", the version and the checksum.
    if (s.unconfigured) {
        // Offsets 8 to 38 are all zero: nothing to show but the gateway's own fields.
        add("configured", "no");
    } else {
        add("configured", "yes");
        FormatConfiguration(s, add);
    }
    add("version", s.VersionText());
    std::snprintf(line, sizeof(line), "0x%02X", s.checksum);
    add("checksum", line);
    return out;
}

// Prints one header, then the text on the same line, with no final line end of its own.
std::string FormatMessage(const dured::Message& m) {
    std::string out = "from " + AddressText(m.sourceAddr) + ":" + std::to_string(m.sourcePort) + " to " +
                      AddressText(m.destAddr) + ":" + std::to_string(m.destPort) + ": ";
    // The peer's line end closes the printed line; any other control byte is shown.
    size_t end = m.text.size();
    // Strips one trailing "\n" and then one "\r", so "hi\r\n" and "hi\n" both print as "hi". In
    // "a\n\n" only the last one goes, and the other shows as \x0A.
    if (end > 0 && m.text[end - 1] == '\n') --end;
    if (end > 0 && m.text[end - 1] == '\r') --end;
    for (size_t i = 0; i < end; ++i) {
        uint8_t c = m.text[i];
        // The backslash is escaped as \x5C too, so an escape in the output can't be mistaken for a
        // literal backslash; bytes from 0x7F up are escaped as well.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back((char)c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02X", c);
            out += esc;
        }
    }
    return out;
}

}  // namespace vex2host
