// Messages per second and line use of the serial lines at 115200 bit/s, each line against its peer
// over a pseudo-terminal, in real time: the board of this process runs a VUZ-O gate on line 1 and
// a ZIVoV gate on line 3, both bound to pseudo-terminals as vex2_app binds them, and a stand-in
// for the router sends every received message back out of its line.
//
// VUZ-O: the master station always has a 248-byte text queued, and so has the gateway (the echo of
// the last text), so every acknowledgement turn carries one INFO each way: the figure shows the
// cost of stop-and-wait. ZIVoV: the device writes without pause; the gateway cuts 1468-byte
// messages and writes each back.
//
// Usage: serial_bench [SECONDS]
static const char _MODULE_[] = "../serialbench";

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <ti/sysbios/knl/Task.h>

#include "bdapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "host/kernel.h"
#include "sci_records.h"
#include "scigateapl.h"
#include "serial_line.h"
#include "vuzo_master.h"
#include "zivov_peer.h"

namespace {

constexpr uint32_t kBaud = 115200;
constexpr double kLineBytesPerSecond = kBaud / 10.0;  // 8N1: 10 bits per byte

SciGate* gGates[3];

// The router's part: every message goes back out of the line it came from.
void EchoTask(xdc_UArg, xdc_UArg) {
    for (;;) {
        BD* bd = nullptr;
        BdMail::Pend(&bd);
        gGates[bd->Source() - SOURCE_SCI1]->Send(bd);
        BdPool::Put(bd);
    }
}

struct Snapshot {
    std::chrono::steady_clock::time_point at;
    BACM_STATS_T bacm;
    ZIVOV_STATS_T zivov;
    UARTDRV_STATS_T uart[2];
    size_t masterReceived;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    host::KernelConfigure(host::TimeMode::Real);
    BdPool::Init();
    BdMail::Init();

    std::string vuzoPath = serialline::BindPty(1);
    std::string zivovPath = serialline::BindPty(3);
    gGates[0] = new SciGate(scirecord::Vuzo(1, kBaud, scirecord::kParityNone, 0x05));
    gGates[2] = new SciGate(scirecord::Zivov(3, kBaud, scirecord::kParityNone, 2));
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 2;
    ti_sysbios_knl_Task_create(EchoTask, &p, nullptr);
    int vuzoFd = serialline::OpenFarEnd(vuzoPath);
    int zivovFd = serialline::OpenFarEnd(zivovPath);
    if (vuzoFd < 0 || zivovFd < 0) {
        std::fprintf(stderr, "serial_bench: no pseudo-terminals\n");
        return 1;
    }

    vuzo::Master master(vuzoFd, 0x05, std::chrono::microseconds(10 * 1000000 / kBaud));
    zivov::Peer peer(zivovFd);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        vuzo::Bytes text(248);
        uint8_t n = 0;
        while (!stop) {
            if (master.Unacknowledged() < 2) {
                for (uint8_t& b : text) b = n++;
                master.Queue(text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread writer([&] {
        vuzo::Bytes chunk(1468);
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = (uint8_t)(i * 7);
        while (!stop) peer.Write(chunk);
    });
    master.Start();

    auto snap = [&] {
        Snapshot s;
        s.at = std::chrono::steady_clock::now();
        s.bacm = scirecord::ProtStats<BACM_STATS_T>(gGates[0]);
        s.zivov = scirecord::ProtStats<ZIVOV_STATS_T>(gGates[2]);
        s.uart[0] = scirecord::UartStats(gGates[0]);
        s.uart[1] = scirecord::UartStats(gGates[2]);
        s.masterReceived = master.Received().size();
        return s;
    };
    host::RunFor(1000);  // the link comes up and both streams settle
    Snapshot a = snap();
    host::RunFor((uint32_t)(seconds * 1000));
    Snapshot b = snap();
    stop = true;
    master.Stop();
    feeder.join();
    // The writer may wait on a full pseudo-terminal; let the board take its last bytes.
    host::RunFor(300);
    writer.join();

    const double t = std::chrono::duration<double>(b.at - a.at).count();
    auto rate = [t](double n) { return n / t; };
    auto share = [&](double bytes) { return 100.0 * rate(bytes) / kLineBytesPerSecond; };

    std::printf("Serial lines at %u bit/s, 8N1 (line rate %.0f bytes/s), each against its peer over a\n", kBaud,
                kLineBytesPerSecond);
    std::printf("pseudo-terminal, measured for %.2f s\n\n", t);
    std::printf("VUZ-O line 1: 248-byte texts queued on both sides, one INFO each way per turn\n");
    double toMaster = (double)(b.masterReceived - a.masterReceived);
    double fromMaster = (double)(b.bacm.numOfRecvdMessages - a.bacm.numOfRecvdMessages);
    std::printf("  gateway -> master: %7.2f messages/s, line use %5.1f %% (text %5.1f %%)\n", rate(toMaster),
                share((double)(b.uart[0].numOfBytesSent - a.uart[0].numOfBytesSent)), share(toMaster * 248));
    std::printf("  master -> gateway: %7.2f messages/s, line use %5.1f %% (text %5.1f %%)\n", rate(fromMaster),
                share((double)(b.uart[0].numOfBytesRecvd - a.uart[0].numOfBytesRecvd)), share(fromMaster * 248));
    std::printf("  one turn: %.1f ms for two frames of %.1f ms on the wire each\n",
                fromMaster > 0 ? 1000.0 * t / fromMaster : 0.0, 1000.0 * 255 / kLineBytesPerSecond);
    std::printf("  retransmissions %u, CRC errors %u\n\n", b.bacm.numTotalReTxMsg - a.bacm.numTotalReTxMsg,
                b.bacm.numOfCrcErrors - a.bacm.numOfCrcErrors);

    std::printf("ZIVoV line 3: the device writes without pause, every message is written back\n");
    double inBytes = (double)(b.uart[1].numOfBytesRecvd - a.uart[1].numOfBytesRecvd);
    double outBytes = (double)(b.uart[1].numOfBytesSent - a.uart[1].numOfBytesSent);
    std::printf("  device -> gateway: %7.2f messages/s, %8.0f bytes/s = %5.1f %% of the line rate\n",
                rate((double)(b.zivov.numOfRecvdMessages - a.zivov.numOfRecvdMessages)), rate(inBytes), share(inBytes));
    std::printf("  gateway -> device: %7.2f messages/s, %8.0f bytes/s = %5.1f %% of the line rate\n",
                rate((double)(b.zivov.numOfSentMessages - a.zivov.numOfSentMessages)), rate(outBytes), share(outBytes));
    std::printf("  received bytes lost: %u (ring), %u (UART overruns)\n",
                b.zivov.numOfRecvDataQueueFullErrors - a.zivov.numOfRecvDataQueueFullErrors,
                b.uart[1].numOfOverrunErrors - a.uart[1].numOfOverrunErrors);
    std::fflush(stdout);
    // The simulated board's threads never end; leave without running static destructors under them.
    _exit(0);
}
