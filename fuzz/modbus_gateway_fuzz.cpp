// Fuzz target for the gateway's host line. What a host master sends on COM2 reaches the gateway
// through its host filter, in pieces with silences between them, while the gateway is idle,
// holds its turn on the PLC line or passes host bytes through to it. The fuzzer plays the
// gateway thread and the driver thread itself, one step at a time under the manual clock, on a
// gateway base with Modbus RTU framing and both receive filters (9600 bit/s 8N1, so 3.5
// characters are 4 ms in whole ticks). Whatever comes, every query the gateway posts is a whole
// RTU frame, empty (its bytes went out during a pass-through) or a full buffer; and a read that
// finds the line silent for longer than 3.5 characters leaves nothing in the host buffer that
// makes no query, nor a pass-through such bytes started.
//
// Input: the first byte is ignored (room for later choices); then host bytes, and control bytes
// 0xF0-0xFF: 0xF0-0xF7 let (low 3 bits) ms pass and run one gateway-thread cycle, 0xF8 runs a
// driver-thread turn, 0xF9 has the PLC send one byte, 0xFA-0xFE run a cycle at once, and 0xFF
// takes the next byte as a host byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BaseClasses/GatewayBase/SRC/GatewayBase.h"
#include "Common/TXB_GW/SRC/TXB_GW_Main.h"
#include "fuzz/fuzz_max_len.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/testing.h"

// A few host buffers' worth, so that full buffers are reached.
BRV_FUZZ_MAX_LEN(4 * 600)

namespace {

class FuzzGateway final : public CGatewayBase {
public:
    int InitializeDriver() override {
        m_wRecvBufferSize = 600;
        m_wSendBufferSize = 600;
        return 1;
    }
    int GatewayValidateQuery(CPortManager* host, int length) override {
        return txb_gw::FrameComplete(false, host->m_pRxBuf, static_cast<std::uint16_t>(length)) ? 1 : 0;
    }
    int GatewayUseComFilterforHost() override { return 1; }
    int GatewayUseComFilterforPLC() override { return 1; }
    // No thread of its own: the fuzzer runs its cycles.
    int GatewayInitializeThread() override {
        m_pGatewayInfo->bActive = 1;
        return 1;
    }
    void Cycle() {
        GatewaySioReceive(&m_pGatewayInfo->host);
        GatewayProcessResponse(&m_pGatewayInfo->host);
    }
    SIO_GATEWAY_INFO* Info() { return m_pGatewayInfo; }
};

bool Rtu(const std::uint8_t* bytes, std::uint16_t n) { return txb_gw::FrameComplete(false, bytes, n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const bool once = [] {
        drvfw::UseManualClock(0xFFFFF000u);   // the tick wraps on the way
        drvfw::MapPort("COM2", "scripted:fz-gw-host");
        return true;
    }();
    (void)once;
    auto plc = drvfw::ScriptedDevice::Create("fz-gw-plc");
    auto hostLine = drvfw::ScriptedDevice::Create("fz-gw-host");
    drvfw::ComSystem cs;
    cs.AddPort({1, "COM1", PORT_KIND_SERIAL, "scripted:fz-gw-plc", {1},
                u"Speed=0096\r\nLength=2\r\nParity=1\r\nStop=1\r\nFlow=1\r\nSIOType=1\r\nSIOGateway=1"});
    cs.AddNode({1, u"SlvAddr=1\r\nTimeout=1"});
    FuzzGateway gw;
    drvfw::Runtime rt(cs, &gw, 1);
    std::string err;
    if (!rt.Start(false, &err) || !gw.GatewayMode() || !gw.Info()) std::abort();
    SIO_GATEWAY_INFO& g = *gw.Info();
    CPortManager& host = g.host;
    const std::uint32_t silence = static_cast<std::uint32_t>(gw.GatewayGetQuerySilenceMs(&host));
    if (silence != 4) std::abort();

    std::uint32_t lastBytes = osTMgetTick();
    auto cycle = [&] {
        const std::uint32_t now = osTMgetTick();
        const bool ringEmpty = g.pHostFilter->dwRead.load() == g.pHostFilter->dwWrite.load();
        const std::uint16_t before = host.m_wRxCount;
        const bool query = before > 0 && Rtu(host.m_pRxBuf, before);
        gw.Cycle();
        if (host.m_wRxCount >= g.wRecvSize) std::abort();
        if (!ringEmpty) {
            lastBytes = now;
        } else if (before > 0 && !query && now - lastBytes > silence) {
            // Silent for longer than 3.5 characters: dropped, and no pass-through left for it.
            if (host.m_wRxCount != 0 || gw.GatewayPassState() == GW_PASS_PASSING ||
                g.pHostFilter->bPassThrough.load())
                std::abort();
        }
        if (osSMacquire(g.hQuerySem, 0, 0)) {
            const bool bad = g.bQueryPending && g.wQueryLen != 0 && g.wQueryLen != g.wRecvSize - 1 &&
                             !Rtu(g.query.data(), g.wQueryLen);
            osSMrelease(g.hQuerySem);
            if (bad) std::abort();
        }
    };

    std::vector<std::uint8_t> piece;
    auto flush = [&] {
        if (!piece.empty()) hostLine->Push(piece);
        piece.clear();
    };
    for (std::size_t i = 1; i < size; ++i) {
        const std::uint8_t c = data[i];
        if (c < 0xF0 || (c == 0xFF && i + 1 < size)) {
            piece.push_back(c < 0xF0 ? c : data[++i]);
            continue;
        }
        flush();
        if (c <= 0xF7) {
            drvfw::AdvanceClockMs(c & 7);
            cycle();
        } else if (c == 0xF8) {
            rt.Poll(0);
            plc->TakeWritten();
        } else if (c == 0xF9) {
            plc->Push({0x01});
        } else {
            cycle();
        }
    }
    flush();
    cycle();
    drvfw::AdvanceClockMs(silence + 1);
    cycle();
    rt.Stop();
    return 0;
}
