// Serial transceiver modes as the UARTs are opened.
#include <gtest/gtest.h>

#include <vector>

#include "board_support.h"
#include "host/board.h"
#include "host/kernel.h"
#include "sxcrvapl.h"

namespace {

// One SetStandard call, together with the transceiver mode that must read back after it.
struct Step {
    uint32_t channel;
    uint32_t standard;
    uint32_t mode;  // expected after the step
};

// device is passed to the SerialTransceiver constructor. The steps run in order on one object, so
// each expected mode depends on the channels set before it.
struct Sequence {
    const char* name;
    uint32_t device;
    std::vector<Step> steps;
};

// Google Test uses this overload to print a parameter in failure messages, so only the sequence's
// name appears there.
void PrintTo(const Sequence& s, std::ostream* os) {
    *os << s.name;
}

class SxcrvSequenceTest : public ::testing::TestWithParam<Sequence> {};

TEST_P(SxcrvSequenceTest, ModesFollowTheChannels) {
    host::KernelConfigure(host::TimeMode::Virtual);
    const Sequence& seq = GetParam();
    SerialTransceiver x(seq.device);
    // A new transceiver reports IN_OFF_MODE before any channel has a standard.
    EXPECT_EQ(x.Mode(), IN_OFF_MODE);
    for (const Step& s : seq.steps) {
        x.SetStandard(s.channel, s.standard);
        EXPECT_EQ(x.Mode(), s.mode) << "channel " << s.channel << " standard " << s.standard;
    }
}

// On device 1 the order of steps matters. Channel 0 RS-232 then channel 1 RS-422 ends in mode 4.
// Channel 1 RS-422 first gives 7, and adding channel 0 then also ends in 4. Setting channel 1 back
// to UART_STANDARD_NONE returns mode 3 to 1, the mode with only channel 0 set. The final lambda
// names each instance after Sequence::name.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SxcrvSequenceTest,
    ::testing::Values(
        // Device 0: the console (channel 1), then serial line 2 (channel 0).
        Sequence{"ConsoleThenLine2", 0, {{1, UART_STANDARD_RS232, 5}, {0, UART_STANDARD_RS232, 2}}},
        // Device 1: serial line 1 (channel 0), then serial line 3 (channel 1).
        Sequence{"Line1ThenLine3Rs485", 1, {{0, UART_STANDARD_RS232, 1}, {1, UART_STANDARD_RS485, 3}}},
        Sequence{"Line1ThenLine3Rs422", 1, {{0, UART_STANDARD_RS232, 1}, {1, UART_STANDARD_RS422, 4}}},
        Sequence{"Line3Rs422ThenLine1", 1, {{1, UART_STANDARD_RS422, 7}, {0, UART_STANDARD_RS232, 4}}},
        Sequence{"Channel1OffInMode3",
                 1,
                 {{0, UART_STANDARD_RS232, 1}, {1, UART_STANDARD_RS485, 3}, {1, UART_STANDARD_NONE, 1}}}),
    [](const ::testing::TestParamInfo<Sequence>& param) { return std::string(param.param.name); });

// PadLevel takes a bank and a pin, so device 1's mode pins are GPIO3 pins 20 and 21 and GPIO5 pin
// 13. The test checks them right after construction and again after SetMode(3).
TEST(SxcrvTest, ModePinsOfDevice1) {
    host::KernelConfigure(host::TimeMode::Virtual);
    SerialTransceiver x(1);
    // Mode 0: all three pins high.
    EXPECT_EQ(host::gpio::PadLevel(3, 20), 1);
    EXPECT_EQ(host::gpio::PadLevel(3, 21), 1);
    EXPECT_EQ(host::gpio::PadLevel(5, 13), 1);
    x.SetMode(3);  // 0, 1, 0
    EXPECT_EQ(host::gpio::PadLevel(3, 20), 0);
    EXPECT_EQ(host::gpio::PadLevel(3, 21), 1);
    EXPECT_EQ(host::gpio::PadLevel(5, 13), 0);
}

// call runs inside the death-test child, and line is a regular expression that the fatal line on
// stderr must match.
struct FatalCase {
    const char* name;
    void (*call)();
    const char* line;
};

void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.name;
}

class SxcrvFatalTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(SxcrvFatalTest, IsFatal) {
    // The console UART is opened before the call so the fatal line is sent in full. The child must
    // end with the host's reset exit status, not return normally.
    EXPECT_EXIT(
        {
            host::KernelConfigure(host::TimeMode::Virtual);
            testboard::OpenFatalLineUart();
            GetParam().call();
        },
        ::testing::ExitedWithCode(host::kResetExitStatus), GetParam().line);
}

// RS-485 on channel 0 is refused on both devices with code -61. Device 2, mode 8 and channel 2 are
// each refused with code -20. The dots are escaped because each expected line is a regular
// expression.
INSTANTIATE_TEST_SUITE_P(
    Cases, SxcrvFatalTest,
    ::testing::Values(FatalCase{"Rs485OnChannel0Device0",
                                [] { SerialTransceiver(0).SetStandard(0, UART_STANDARD_RS485); },
                                "code= -61 module= \\.\\./sxcrvapl file= \\.\\./sxcrvapl line= 223"},
                      FatalCase{"Rs485OnChannel0Device1",
                                [] { SerialTransceiver(1).SetStandard(0, UART_STANDARD_RS485); },
                                "code= -61 module= \\.\\./sxcrvapl file= \\.\\./sxcrvapl line= 223"},
                      FatalCase{"Device2", [] { SerialTransceiver x(2); },
                                "code= -20 module= \\.\\./sxcrvapl file= \\.\\./sxcrvapl line= 130"},
                      FatalCase{"Mode8", [] { SerialTransceiver(0).SetMode(8); },
                                "code= -20 module= \\.\\./sxcrvapl file= \\.\\./sxcrvapl line= 158"},
                      FatalCase{"Channel2", [] { SerialTransceiver(0).SetStandard(2, UART_STANDARD_RS232); },
                                "code= -20 module= \\.\\./sxcrvapl file= \\.\\./sxcrvapl line= 206"}),
    [](const ::testing::TestParamInfo<FatalCase>& param) { return std::string(param.param.name); });

}  // namespace
