// Keys typed on UART 0 of the board in virtual time, and the text the console printed in answer,
// for tests that read the console's pages back byte for byte.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "dcapl.h"
#include "host/board.h"
#include "host/kernel.h"

inline const std::string kEsc(1, '\x1b');

// Keys typed from the main page, and everything the console prints in answer.
struct KeysCase {
    std::string keys;
    std::string shown;
};

// The console on UART 0 (no echo), the BD pool and the router mailbox, in virtual time.
class ConsoleKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual);
        host::uart::SetEcho(0, false);
        dcInit();
        BdPool::Init();
        BdMail::Init();
    }
    // Types `keys` on UART 0 and returns what the console printed in answer.
    static std::string Type(const std::string& keys, uint32_t ticks = 150) {
        host::uart::ClearSent(0);
        host::uart::Receive(0, keys);
        host::RunFor(ticks);
        return host::uart::Sent(0);
    }
    // Each case starts on the main page.
    static void Check(const std::vector<KeysCase>& cases) {
        for (const KeysCase& c : cases) {
            Type(kEsc);
            EXPECT_EQ(Type(c.keys), c.shown) << "keys \"" << c.keys << "\"";
        }
    }
};
