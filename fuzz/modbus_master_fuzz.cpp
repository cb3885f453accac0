// Fuzz target for the gateway master's reply checks. The first bytes choose the framing (RTU
// or ASCII), the device type, the count and the word order of a read request, which is built
// as the driver would; the rest is what arrives on the line, fed in pieces into a receive
// buffer of the driver's size the way the receive pass appends them. Whatever the check says,
// it must stay inside the buffer, and an accepted read reply must fill every item it asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/TXB_GW/SRC/TXB_GW_Main.h"
#include "fuzz/fuzz_max_len.h"

// The receive buffer and the 512-character search of ASCII replies, a few times over.
BRV_FUZZ_MAX_LEN(4 * 600)

namespace {

using namespace txb_gw;

constexpr std::uint16_t kDevices[8] = {0x80, 0x81, 0x90, 0x91, 0x01, 0x00, 0x02, 0x03};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool ascii = data[0] & 1;
    const std::uint16_t device = kDevices[(data[0] >> 1) & 7];
    PLC_INFO_MODBUS plc{};
    plc.bModel = (data[0] & 0x10) ? 12 : 8;
    plc.bSlvAddr = static_cast<std::uint8_t>(1 + data[1] % 247);
    plc.wAdjustLen = 254;
    BuildDefaultTable(&plc);
    TdaAT_Item item{};
    item.wDevice = device;
    SetItemAddress(item, data[2] % 64);
    const std::uint32_t count = 1 + data[3] % 40;

    std::uint8_t request[600];
    Request req{request, sizeof request, 0, 0};
    if (!BuildReadCmd(plc, item, count, &req)) return 0;
    if (ascii && !MakeAsciiPacket(&req)) return 0;

    std::uint8_t rx[600];
    std::memset(rx, 0xEE, sizeof rx);
    std::uint16_t have = 0;
    std::int16_t expect = req.expect;
    std::size_t pos = 4;
    while (pos < size) {
        // A piece: a length byte, then that many bytes of the line.
        std::size_t n = 1 + data[pos++] % 64;
        n = std::min(n, size - pos);
        const std::size_t room = sizeof rx - have;
        const std::size_t take = std::min(n, room);
        std::memcpy(rx + have, data + pos, take);
        pos += n;
        have = static_cast<std::uint16_t>(have + take);
        ReplyCheck c = ascii ? CheckAsciiReply(request, req.len, &expect, plc.bSlvAddr, rx, &have)
                             : CheckRtuReply(request, req.len, expect, plc.bSlvAddr, rx, &have);
        if (have > sizeof rx) std::abort();
        if (c.verdict == Verdict::Ok) {
            if (c.length != have || c.length > sizeof rx || rx[0] != plc.bSlvAddr) std::abort();
            std::uint16_t words[80];
            if (!ReplyToItemData(plc, item, count, rx, c.length, words)) std::abort();
            have = 0;
        } else if (c.verdict != Verdict::Wait) {
            if (have != 0) std::abort();
        } else if (have == sizeof rx) {
            have = 0;   // the receive pass starts over on a full buffer
        }
    }
    return 0;
}
