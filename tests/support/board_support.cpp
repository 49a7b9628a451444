#include "board_support.h"

#include <array>
#include <cstdio>
#include <vector>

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

bool ConsoleWithInterleaved(const std::string& output, const std::string& console, const std::string& other) {
    const size_t n = output.size(), m = console.size(), o = other.size();
    // Depth-first over (position in output, in console, in other), each state visited once.
    std::vector<bool> seen((n + 1) * (m + 1) * (o + 1), false);
    std::vector<std::array<size_t, 3>> todo = {{0, 0, 0}};
    while (!todo.empty()) {
        auto [i, j, k] = todo.back();
        todo.pop_back();
        size_t key = (i * (m + 1) + j) * (o + 1) + k;
        if (seen[key]) continue;
        seen[key] = true;
        if (i == n) {
            if (j == m) return true;
            continue;
        }
        if (j < m && output[i] == console[j]) todo.push_back({i + 1, j + 1, k});
        // The earliest match in `other` leaves the most of it for the rest.
        size_t at = other.find(output[i], k);
        if (at != std::string::npos) todo.push_back({i + 1, j, at + 1});
    }
    return false;
}

}  // namespace testboard
