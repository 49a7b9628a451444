// CRC throughput over 1468-byte buffers (one full BD): the table-driven CRC-8 and CRC-16 against
// bitwise versions computed from the polynomials, in the same run. Prints bytes/s and the ratio.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "crcapl.h"

namespace {

// The length of one buffer. Rate also uses it to count bytes, so every buffer must be exactly this
// long.
constexpr size_t kLen = 1468;

// The reflected CRC-8, one bit at a time: each byte is XORed into the low bits, then eight right
// shifts follow, each XORing 0x8C when the bit shifted out was 1.
uint8_t BitwiseCrc8(uint8_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0x8C) : (uint8_t)(crc >> 1);
    }
    return crc;
}

// The MSB-first CRC-16, one bit at a time: each byte enters the high byte, then eight left shifts
// follow, each XORing 0x1021 when the top bit was set.
uint16_t BitwiseCrc16(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

// Every checksum is summed into this volatile, so the compiler cannot drop the CRC calls as
// unused.
volatile uint32_t gSink;

// Bytes per second of `fn` over the buffers, run for about half a second.
template <typename Fn>
double Rate(const std::vector<std::vector<uint8_t>>& bufs, Fn fn) {
    using Clock = std::chrono::steady_clock;
    uint64_t bytes = 0;
    uint32_t acc = 0;
    auto start = Clock::now();
    double elapsed = 0;
    // The clock is checked only after a whole pass over the 64 buffers, so the rate always counts
    // complete passes.
    while (elapsed < 0.5) {
        for (const auto& b : bufs) acc += fn(b.data(), b.size());
        bytes += bufs.size() * kLen;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    gSink = acc;
    return (double)bytes / elapsed;
}

}  // namespace

int main() {
    // A fixed seed, so every run checks the same bytes.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(kLen));
    for (auto& b : bufs)
        for (auto& x : b) x = (uint8_t)rng();

    // The table and bitwise versions start from the same values: 0xFF for CRC-8 and 0 for CRC-16.
    double t8 =
        Rate(bufs, [](const uint8_t* p, size_t n) { return (uint32_t)Crc::Calc8bitsCrc(0xFF, (uint32_t)n, p); });
    double b8 = Rate(bufs, [](const uint8_t* p, size_t n) { return (uint32_t)BitwiseCrc8(0xFF, p, n); });
    double t16 = Rate(bufs, [](const uint8_t* p, size_t n) { return (uint32_t)Crc::Calc16bitsCrc(0, (uint32_t)n, p); });
    double b16 = Rate(bufs, [](const uint8_t* p, size_t n) { return (uint32_t)BitwiseCrc16(0, p, n); });

    std::printf("CRC throughput over %zu-byte buffers\n", kLen);
    std::printf("  CRC-8  table   %10.1f MB/s   bitwise %8.1f MB/s   ratio %.1f\n", t8 / 1e6, b8 / 1e6, t8 / b8);
    std::printf("  CRC-16 table   %10.1f MB/s   bitwise %8.1f MB/s   ratio %.1f\n", t16 / 1e6, b16 / 1e6, t16 / b16);
    std::printf("  (bytes/s: CRC-8 %.0f vs %.0f, CRC-16 %.0f vs %.0f)\n", t8, b8, t16, b16);
    return 0;
}
