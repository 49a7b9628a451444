// Both SPI links flooded with frames at once, on the whole firmware in virtual time: the links run
// at their line rate, their interrupt work never takes more than half of any 10 ms, and the board's
// tasks keep their timing (keepalives, the watchdog, the console).
#define main firmware_main
#include "../core/main.cpp"
#undef main

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bpposapl.h"
#include "configapl.h"
#include "hostproto/dured_codec.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/mcspi.h"

namespace {

// Simulated milliseconds of flooding; "main" must restart the watchdog every second meanwhile.
constexpr uint32_t kFloodMs = 3000;
constexpr uint64_t kStepNs = 1000000;  // the hosts look at their links every millisecond

struct Host {
    // One pass of the stream: units of a frame and filler. Frames take 42 % of the line: the
    // gateway's receive ring (8192 bytes, decoded every 10 ms) holds what 10 ms bring, so every
    // frame must arrive whole.
    std::vector<uint8_t> frames;
    size_t frameLen = 0;
    size_t offset = 0;
    uint64_t framesClocked = 0;
    uint64_t bytesClocked = 0;
    uint64_t answers = 0;
    dured::Decoder decoder;
    int keepalivesSeen = 0;
    std::vector<uint64_t> keepaliveNs;
};

Host gHosts[2];
bool gFeeding = true;
int gTimer = -1;
std::vector<uint64_t> gIrqNsAt;  // both links' interrupt time at every step
size_t gConsoleSentAtKey = 0;
uint64_t gKeyAtNs = 0;
std::vector<uint64_t> gConsoleDelaysNs;

void HostStep(uintptr_t) {
    host::HostScope hs;
    uint64_t now = host::NowNs();
    for (int i = 0; i < 2; ++i) {
        Host& h = gHosts[i];
        uint8_t in[8192];
        size_t n;
        while ((n = host::mcspi::TakeAnswers(i, in, sizeof(in))) > 0) {
            h.decoder.Feed(in, n);
            h.answers += n;
        }
        while (h.decoder.keepalives > h.keepalivesSeen) {
            h.keepalivesSeen++;
            h.keepaliveNs.push_back(now);
        }
        // Whole frames, enough for more than the next step, once the link's gate exists: what a
        // host clocks before the gateway has opened its driver cannot be counted.
        while (gFeeding && hSpiGate[i] != nullptr && h.bytesClocked - h.answers < 4096) {
            size_t q = host::mcspi::Clock(i, h.frames.data() + h.offset, h.frameLen);
            h.bytesClocked += q;
            if (q < h.frameLen) break;  // only whole frames; never happens with this much room
            h.offset = (h.offset + h.frameLen) % h.frames.size();
            h.framesClocked++;
        }
    }
    gIrqNsAt.push_back(host::IrqTimeNs(host::mcspi::kIrq[0]) + host::IrqTimeNs(host::mcspi::kIrq[1]));
    // A key on the console every second; its page must come within a second.
    std::string sent = host::uart::Sent(0);
    if (gKeyAtNs != 0 && sent.size() > gConsoleSentAtKey) {
        gConsoleDelaysNs.push_back(now - gKeyAtNs);
        gKeyAtNs = 0;
    }
    if (gFeeding && gIrqNsAt.size() % 1000 == 0) {
        gConsoleSentAtKey = sent.size();
        gKeyAtNs = now;
        host::uart::Receive(0, (uint8_t)'5');
    }
    host::TimerSet(gTimer, now + kStepNs);
}

void Observer(UArg, UArg) {
    ti_sysbios_knl_Task_sleep__E(kFloodMs);
    gFeeding = false;
    ti_sysbios_knl_Task_sleep__E(200);  // the last frames are transferred and decoded
    host::HostScope hs;
    std::string report;
    for (int i = 0; i < 2; ++i) {
        const Host& h = gHosts[i];
        DURED_STATS_T st;
        hSpiGate[i]->GetProtStats(reinterpret_cast<uint8_t*>(&st));
        uint64_t maxGap = 0;
        for (size_t k = 1; k < h.keepaliveNs.size(); ++k)
            maxGap = std::max(maxGap, h.keepaliveNs[k] - h.keepaliveNs[k - 1]);
        double rate = (double)h.answers / ((double)kFloodMs / 1000.0) / (9216000.0 / 8);
        char line[256];
        std::snprintf(line, sizeof(line),
                      "LINK%d up=%u frames=%s errors=%u/%u/%u/%u keepalives=%zu maxgap_ok=%d rate_ok=%d\n", i + 1,
                      st.linkActivity, st.numOfRecvdMessages == h.framesClocked ? "all" : "missing",
                      st.numOfRecvDataQueueFullErrors, st.numOfPacketFormatErrors, st.numOfCrcErrors,
                      st.numOfRecvdMsgLengthErrors, std::min<size_t>(h.keepaliveNs.size(), 2), maxGap <= 1300000000ull,
                      rate >= 0.95 && rate <= 1.01);
        report += line;
        if (st.numOfRecvdMessages != h.framesClocked) {
            std::snprintf(line, sizeof(line), "  received %u of %llu, rate %.3f\n", st.numOfRecvdMessages,
                          (unsigned long long)h.framesClocked, rate);
            report += line;
        }
    }
    // The links' interrupt work over every 10 ms window.
    uint64_t worst = 0;
    for (size_t k = 10; k < gIrqNsAt.size(); ++k) worst = std::max(worst, gIrqNsAt[k] - gIrqNsAt[k - 10]);
    uint64_t worstConsole = 0;
    for (uint64_t d : gConsoleDelaysNs) worstConsole = std::max(worstConsole, d);
    char line[160];
    // The watchdog was restarted within the last second and a bit (it runs out 10 s after a restart).
    bool watchdogFed = host::wdt::NsToExpiry() > 8700000000ull;
    std::snprintf(line, sizeof(line), "IRQ half_ok=%d (worst %.2f ms of 10)\nCONSOLE keys=%zu ok=%d\nWATCHDOG fed=%d\n",
                  worst <= 5000000, (double)worst / 1e6, gConsoleDelaysNs.size(), worstConsole < 1000000000ull,
                  watchdogFed);
    report += line;
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    _exit(0);
}

TEST(SpiLinkFloodDeathTest, BothLinksFloodedKeepTheBoardsTiming) {
    EXPECT_EXIT(
        {
            host::KernelConfigure(host::TimeMode::Virtual);
            host::uart::SetEcho(0, false);
            for (int i = 0; i < 2; ++i) {
                Host& h = gHosts[i];
                dured::Message m;
                m.destPort = 5000;
                m.destAddr = 0x0A000002;
                m.sourcePort = 2010;
                m.sourceAddr = 0x0A500001;
                for (int b = 0; b < 200; ++b) m.text.push_back((uint8_t)(b * 7 + i));  // 0x10 included
                std::vector<uint8_t> f = dured::Frame(m);
                f.resize(512, 0xFF);
                h.frameLen = f.size();
                for (int k = 0; k < 16; ++k) h.frames.insert(h.frames.end(), f.begin(), f.end());
            }
            gTimer = host::TimerCreate(HostStep, 0, -1);
            host::TimerSet(gTimer, kStepNs);
            ti_sysbios_knl_Task_Params p;
            ti_sysbios_knl_Task_Params_init(&p);
            p.priority = 15;
            ti_sysbios_knl_Task_create(Observer, &p, nullptr);
            firmware_main();
        },
        ::testing::ExitedWithCode(0),
        "LINK1 up=1 frames=all errors=0/0/0/0 keepalives=2 maxgap_ok=1 rate_ok=1\n"
        "LINK2 up=1 frames=all errors=0/0/0/0 keepalives=2 maxgap_ok=1 rate_ok=1\n"
        "IRQ half_ok=1 .*\n"
        "CONSOLE keys=[23] ok=1\nWATCHDOG fed=1\n");
}

}  // namespace
