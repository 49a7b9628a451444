// What the receivers of texts that carry their own check (the tests' own, checked_text.h) found.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "checked_text.h"

namespace gwbench {

using Bytes = std::vector<uint8_t>;
using checkedtext::CheckedText;

// What receivers found, from any thread: texts intact, intact ones that came twice, and damaged
// ones (anything that is not an intact text, or an intact one where it should not be), of which the
// first few are kept as hex lines for the report.
class TextTally {
public:
    // `where` names the receiver for a damaged text's line; `expected` (when given) says whether an
    // intact text of that stream and number belongs at this receiver.
    using Expected = std::function<bool(uint16_t stream, uint32_t seq)>;
    void Add(const uint8_t* text, size_t n, const std::string& where, const Expected& expected = nullptr);
    void Add(const Bytes& text, const std::string& where, const Expected& expected = nullptr) {
        Add(text.data(), text.size(), where, expected);
    }
    uint64_t Intact();
    uint64_t Duplicates();
    uint64_t Damaged();
    // Every text received so far: intact, a second time or damaged.
    uint64_t Total();
    // The damaged texts kept since the last call, one line each, and forgets them.
    std::vector<std::string> TakeDamaged();

private:
    std::mutex mutex_;
    uint64_t intact_ = 0, duplicates_ = 0, damaged_ = 0;
    std::vector<std::vector<bool>> seen_;  // by stream, by number
    std::vector<std::string> examples_;
};

}  // namespace gwbench
