/*
 * Builds and checks self-describing test texts. CheckedText writes an eight-byte big-endian head
 * holding stream, number and size, then fills the rest from a TextBytes generator seeded by those
 * three values. Because of that seeding, Difference can regenerate the expected bytes from the
 * head alone and report the first mismatch. Intact is Difference reduced to a yes or no, handing
 * back the head it read.
 */
#include "checked_text.h"

#include <algorithm>
#include <cstdio>

namespace checkedtext {

namespace {

// The bytes after a text's head, one after another: a generator seeded by its stream, number and
// size.
struct TextBytes {
    uint32_t x;
    // Mixing all three head fields into the seed gives texts that differ in any one of them
    // different byte runs.
    TextBytes(uint16_t stream, uint32_t seq, size_t size)
        : x(seq * 2654435761u ^ (uint32_t)stream * 40503u ^ (uint32_t)size * 97u) {}
    uint8_t Next() {
        // A linear congruential step modulo 2^32; only the top byte is returned, since the low
        // bits of such a generator repeat with short periods.
        x = x * 1103515245u + 12345u;
        return (uint8_t)(x >> 24);
    }
};

}  // namespace

std::vector<uint8_t> CheckedText(uint16_t stream, uint32_t seq, size_t size) {
    // Sizes below the head are raised to it, so CheckedText(s, n, 3) gives 8 bytes whose head says
    // 8.
    size = std::max(size, kTextHead);
    std::vector<uint8_t> t = {(uint8_t)(stream >> 8), (uint8_t)stream, (uint8_t)(seq >> 24), (uint8_t)(seq >> 16),
                              (uint8_t)(seq >> 8),    (uint8_t)seq,    (uint8_t)(size >> 8), (uint8_t)size};
    TextBytes bytes(stream, seq, size);
    while (t.size() < size) t.push_back(bytes.Next());
    return t;
}

TextHead ReadHead(const uint8_t* t) {
    TextHead h;
    h.stream = (uint16_t)(t[0] << 8 | t[1]);
    h.seq = (uint32_t)t[2] << 24 | (uint32_t)t[3] << 16 | (uint32_t)t[4] << 8 | t[5];
    h.size = (size_t)(t[6] << 8 | t[7]);
    return h;
}

std::string Difference(const uint8_t* text, size_t n) {
    if (n < kTextHead) return "shorter than a text's head";
    const TextHead h = ReadHead(text);
    char b[160];
    // A size mismatch is reported from the head, since the generator is seeded by size and a byte
    // compare would differ from the first body byte on.
    if (h.size != n) {
        std::snprintf(b, sizeof(b), "its head says stream %u number %u of %zu bytes", h.stream, h.seq, h.size);
        return b;
    }
    TextBytes bytes(h.stream, h.seq, h.size);
    for (size_t i = kTextHead; i < n; ++i) {
        const uint8_t want = bytes.Next();
        if (text[i] != want) {
            std::snprintf(b, sizeof(b), "stream %u number %u: byte %zu is %02x, not %02x", h.stream, h.seq, i, text[i],
                          want);
            return b;
        }
    }
    // The empty string means intact; Intact relies on exactly this.
    return "";
}

bool Intact(const uint8_t* text, size_t n, TextHead* head) {
    if (!Difference(text, n).empty()) return false;
    if (head) *head = ReadHead(text);
    return true;
}

}  // namespace checkedtext
