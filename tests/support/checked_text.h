// Texts that carry their own check: a head with the stream, the number and the size, then bytes
// that follow from all three, so that a receiver can tell a text that arrived whole from one that
// lost, gained or changed a byte, and which text of which stream it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace checkedtext {

constexpr size_t kTextHead = 8;

// A text of `size` bytes (at least kTextHead, at most 65535) for stream `stream`, number `seq`.
std::vector<uint8_t> CheckedText(uint16_t stream, uint32_t seq, size_t size);

// What a text's head names.
struct TextHead {
    uint16_t stream = 0;
    uint32_t seq = 0;
    size_t size = 0;
};
// The head of `text`, which has at least kTextHead bytes.
TextHead ReadHead(const uint8_t* text);

// Where the `n` bytes of `text` differ from the text their head names, or "" when they do not.
std::string Difference(const uint8_t* text, size_t n);
// Whether the `n` bytes of `text` are a whole text; then `head` (when given) says which.
bool Intact(const uint8_t* text, size_t n, TextHead* head = nullptr);

}  // namespace checkedtext
