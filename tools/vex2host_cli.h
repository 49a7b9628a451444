// vex2host's command line and its text: the options that build the configuration message, and
// how statuses and messages are shown.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hostproto/config_msg.h"
#include "hostproto/dured_codec.h"

namespace vex2host {

struct Options {
    std::string link = "run/spi1";
    bool configure = true;
    vexcfg::ConfigMessage config;
    // Destination and source fields of the messages made from input lines.
    bool haveTo = false;
    uint16_t toPort = 0;
    uint32_t toAddr = 0;
    uint16_t fromPort = 0;
    uint32_t fromAddr = 0;
    // The group whose link this is (0 or 1): it decides which serial lines the slots are.
    int group = 0;
    // Input read as it comes and messages written to stdout as their bytes, nothing else.
    bool raw = false;
    int connectTimeoutMs = 5000;
    int statusTimeoutMs = 5000;
    int waitMs = 2000;
    bool help = false;
};

// Parses the arguments (without the program name). False with `error` on a bad one.
bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error);
std::string HelpText();

// "192.168.1.10"
std::string AddressText(uint32_t a);
// Milliseconds as seconds: "5", "0.5", "2.25".
std::string SecondsText(int ms);
// The status field by field, one per line.
std::string FormatStatus(const vexcfg::Status& s);
// "from 10.80.0.1:2010 to 10.80.0.1:2010: TEXT", bytes outside printable ASCII as \xHH; a line end
// that closes the text ends the printed line instead.
std::string FormatMessage(const dured::Message& m);

}  // namespace vex2host
