#include <algorithm>
#include "board_support.h"

#include <cstdio>

#include "commonapl.h"
#include "host/kernel.h"
#include "sxcrvapl.h"
#include "uartdrvapl.h"

namespace testboard {

void OpenFatalLineUart() {
    uartOpen(DC_UART_INDEX, UART_STANDARD_RS232, 115200, 3, 0, 0);
}

void SetNextCycleCount(uint32_t cycles, uint32_t wraps) {
    // The counter is NowNs x 3 / 5, and the read itself first lets one interruption-point step
    // (100 ns) pass.
    uint64_t target = ((uint64_t)wraps << 32) + cycles;
    uint64_t ns = (target * 5 + 2) / 3;
    host::AdvanceTimeTo(ns - 100);
}

std::string Escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F || c == '\\') {
            char b[8];
            std::snprintf(b, sizeof(b), "\\x%02X", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string WithoutInterleaved(const std::string& output, const std::string& text) {
    if (text.empty()) return output;
    std::string out = output;
    for (size_t at = out.find(text.substr(0, std::min<size_t>(8, text.size()))); at != std::string::npos;) {
        std::string rest = out;
        size_t h = 0, i = at;
        while (h < text.size() && i < rest.size()) {
            if (rest[i] == text[h]) {
                rest.erase(i, 1);
                ++h;
            } else {
                ++i;
            }
        }
        if (h == text.size()) return rest;
        break;
    }
    return output;
}

}  // namespace testboard
