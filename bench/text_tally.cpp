/*
 * Sorts each received text into intact, a repeat of an intact one, or damaged. The check and
 * header read happen before the lock is taken. The counters, the per-stream record of numbers seen
 * and the kept example lines then change under one mutex, so receivers on any thread can call Add
 * at once.
 */
#include "text_tally.h"

#include <algorithm>
#include <cstdio>

namespace gwbench {

void TextTally::Add(const uint8_t* text, size_t n, const std::string& where, const Expected& expected) {
    // An empty reason means the text passed its own check; only then is its header read.
    std::string why = checkedtext::Difference(text, n);
    uint16_t stream = 0;
    uint32_t seq = 0;
    if (why.empty()) {
        const checkedtext::TextHead head = checkedtext::ReadHead(text);
        stream = head.stream;
        seq = head.seq;
        if (expected && !expected(stream, seq)) {
            why = "stream " + std::to_string(stream) + " number " + std::to_string(seq) + ", which belongs elsewhere";
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (why.empty()) {
        if (seen_.size() <= stream) seen_.resize((size_t)stream + 1);
        std::vector<bool>& seen = seen_[stream];
        // Growth at least doubles: with size 4, number 5 grows it to max(6, 8) = 8.
        if (seen.size() <= seq) seen.resize(std::max<size_t>((size_t)seq + 1, seen.size() * 2));
        if (seen[seq]) {
            ++duplicates_;
        } else {
            seen[seq] = true;
            ++intact_;
        }
        return;
    }
    ++damaged_;
    // Only the first eight damaged texts since the last TakeDamaged become lines, but every one is
    // counted.
    if (examples_.size() >= 8) return;
    std::string line = where + ", " + std::to_string(n) + " bytes (" + why + "):";
    // Up to 24 leading bytes are shown in hex, with " ..." when there are more.
    for (size_t i = 0; i < std::min<size_t>(n, 24); ++i) {
        char h[4];
        std::snprintf(h, sizeof(h), " %02x", text[i]);
        line += h;
    }
    if (n > 24) line += " ...";
    examples_.push_back(line);
}

uint64_t TextTally::Intact() {
    std::lock_guard<std::mutex> lock(mutex_);
    return intact_;
}

uint64_t TextTally::Duplicates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return duplicates_;
}

uint64_t TextTally::Damaged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return damaged_;
}

uint64_t TextTally::Total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return intact_ + duplicates_ + damaged_;
}

std::vector<std::string> TextTally::TakeDamaged() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(examples_);
    return out;
}

}  // namespace gwbench
