// The serial gateway driver TXB_GWY as a Modbus RTU/ASCII master: the driver class on the
// gateway base, its factories, the per-port and per-node records read from the settings, and
// the framework operations that pick RTU or ASCII per port and hand the frames, checks, block
// limits and refusals to the master code of TXB_GW_Main.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "BaseClasses/GatewayBase/SRC/GatewayBase.h"
#include "Common/TXB_GW/SRC/TXB_GW_Main.h"
#include "Protocol/Drivers/TXB_GWY/src/TXB_GWY_ED.h"

namespace {

using txb_gw::PLC_INFO_MODBUS;
using txb_gw::PORT_INFO_MODBUS;

// Runs a Modbus master on a serial port that a host can share through the gateway base. Port and
// node settings are read once into records hung on the framework's objects, and the later
// operations fetch them through Plc and Ascii. A read or write is first checked against the node's
// ranges, then built as a frame, converted if the port uses ASCII, and its reply is checked and
// unpacked into item data. For forwarded host requests, the reply check leaves a flag that the
// gateway's response check takes. The records must exist before traffic starts and are freed by
// the shutdown hooks.
class CTXB_GWY final : public TXB_GWY_EditorServices<CGatewayBase> {
public:
    int InitializeDriver() override {
        m_bGatewayReply = 0;
        m_bSpare = 0;
        // Both buffers hold the longest Modbus frame in either form: 256 bytes in RTU, 513
        // characters in ASCII.
        m_wRecvBufferSize = 600;
        m_wSendBufferSize = 600;
        return 1;
    }

    int InitializePortMgr(CPortManager* port) override {
        // The base goes first, and its refusal ends the start-up before a record is allocated.
        if (!CGatewayBase::InitializePortMgr(port)) return 0;
        auto* info = new (std::nothrow) PORT_INFO_MODBUS{};
        if (!info) {
            ReportInternalError(255, IERR_NO_MEMORY, "TXB_GW_Main", __LINE__);
            return 0;
        }
        // A missing setting gives 0, which means no extra wait here and RTU for the mode below.
        info->wTxWait = static_cast<std::uint16_t>(PortInt(port, u"TxWait", 0));
        info->bMode = static_cast<std::uint8_t>(PortInt(port, u"Mode", 0));
        port->m_pDriverInfo = info;
        return 1;
    }

    void ShutdownPortMgr(CPortManager* port) override {
        // The pointer is fetched before the base shuts down, so the record is still freed if the
        // base clears the field. It is deleted only afterwards, in case the base calls back into
        // code that reads it.
        auto* info = static_cast<PORT_INFO_MODBUS*>(port->m_pDriverInfo);
        CGatewayBase::ShutdownPortMgr(port);
        delete info;
        port->m_pDriverInfo = nullptr;
    }

    int InitializeNodeInDriver(CNode* node) override {
        node->m_bState = 0;
        auto* plc = new (std::nothrow) PLC_INFO_MODBUS{};
        if (!plc) {
            ReportInternalError(node->m_dwNodeNo, IERR_NO_MEMORY, "TXB_GW_Main", __LINE__);
            return 0;
        }
        // The record is attached before the settings are checked, so a refusal further down leaves
        // it where ShutdownNodeInDriver finds it.
        node->m_pDriverInfo = plc;
        auto get = [&](const char16_t* key, int def) {
            return m_pComSys->GetIntSetting(SETTING_NODE, m_wDriverId, node->m_dwNodeNo, key, def);
        };
        plc->bModel = static_cast<std::uint8_t>(get(u"Model", 8));
        const int slave = get(u"SlvAddr", 1);
        // The range is tested on the full integer, because a narrowed 257 would pass as slave 1.
        if (slave < 1 || slave > 247) return 0;
        plc->bSlvAddr = static_cast<std::uint8_t>(slave);
        plc->bAdjust = static_cast<std::uint8_t>(get(u"Adjust", 0));
        // Unlike the slave address, a length out of range is pulled to the nearest limit and does
        // not refuse the node: 300 becomes 254 and 0 becomes 6.
        plc->wAdjustLen = static_cast<std::uint16_t>(std::clamp(get(u"AdjustLen", 254), 6, 254));
        if (plc->bAdjust) {
            // A count beyond the table would write past it.
            const int count = get(u"CustomCnt", 4);
            if (count < 1 || count > txb_gw::kMaxRanges) return 0;
            plc->bRangeCount = static_cast<std::uint8_t>(count);
            // The table index starts at 0 and the key number at 1, so index 9 gives the digits 1
            // and 0 and reads Custom10. One text that does not parse refuses the whole node.
            for (int i = 0; i < count; ++i) {
                // "Custom01" to "Custom20".
                const char16_t key[] = {u'C', u'u', u's', u't', u'o', u'm',
                                        static_cast<char16_t>(u'0' + (i + 1) / 10),
                                        static_cast<char16_t>(u'0' + (i + 1) % 10), 0};
                // A Custom text has 41 characters. The buffer has one place more than the 42 asked
                // for and starts as zeros, so the text stays terminated.
                char text[43] = {};
                m_pComSys->GetStringSetting(SETTING_NODE, m_wDriverId, node->m_dwNodeNo, key, 42, text, "");
                if (!txb_gw::ParseCustomText(text, &plc->cfg[i])) return 0;
            }
        } else {
            // Without custom ranges the table is built from the record itself, so the settings
            // above must already be in it.
            txb_gw::BuildDefaultTable(plc);
        }
        // Clears three flag bits and leaves the others as the framework set them.
        node->m_bFlags = static_cast<std::uint8_t>(node->m_bFlags & ~(4u | 8u | 16u));
        return 1;
    }

    void ShutdownNodeInDriver(CNode* node) override {
        delete static_cast<PLC_INFO_MODBUS*>(node->m_pDriverInfo);
        node->m_pDriverInfo = nullptr;
    }

    // ---- block limits ----------------------------------------------------------------------

    int GetBlockMax(CNode* node, const TdaAT_Item* item) override {
        const PLC_INFO_MODBUS* plc = Plc(node);
        if (!plc || !item) return -1;
        // In gateway mode the panel's own requests stay short, so the host waits less.
        const int max = txb_gw::GetBlockMax(*plc, *item);
        // Only a positive limit is capped. Zero and negative results are refusals and must reach
        // the caller unchanged.
        return max > 0 ? GatewayGetBlockMax(max) : max;
    }
    int GetBlockWriteMax(CNode* node, const TdaAT_Item* item, int) override {
        const PLC_INFO_MODBUS* plc = Plc(node);
        if (!plc || !item) return -1;
        // Writes hold the line as long as reads do, so the same cap keeps them short.
        const int max = txb_gw::GetBlockWriteMax(*plc, *item);
        return max > 0 ? GatewayGetBlockMax(max) : max;
    }
    int GetBlockGap(CNode* node, const TdaAT_Item* item) override {
        // The gap is worked out from the limit after the gateway cap, so a block shortened for the
        // host also gets a gap that fits it.
        return item ? txb_gw::GetBlockGap(*item, GetBlockMax(node, item)) : 0;
    }

    int GetDeviceItemProperty(CNode*, const TdaAT_Item* item, int accessSize, std::uint32_t* count) override {
        return item ? txb_gw::GetDeviceItemProperty(*item, accessSize, count) : 1;
    }
    int IsSupportAccessSizeWrite(CNode*, const TdaAT_Item* item, int accessSize) override {
        return item ? txb_gw::IsSupportAccessSizeWrite(*item, accessSize) : 0;
    }

    // Returns 1 with a null packet when the custom packing finds nothing to read, and 0 when an
    // entry was refused or the node has no record. Callers must therefore look at the packet as
    // well as the result.
    int CreateBlockReadPacket(DRV_ST_SD3_PACKET** out, CNode* node, DRV_ST_ITEM_MAP* map,
                              std::uint32_t n, std::uint16_t request, int kind) override {
        *out = nullptr;
        const PLC_INFO_MODBUS* plc = Plc(node);
        if (!plc) return 0;
        if (plc->bAdjust) {
            // Custom ranges: blocks stay inside a range and join only entries of it.
            Packing ops(this, node);
            // The packer calls back through ops for limits, distances and offsets, so custom
            // ranges follow the same gateway cap and address rules as the default path.
            const txb_gw::ReadBlock b = txb_gw::PackReadBlock(*plc, ops, map, n, kind);
            if (b.refusal) {
                Refuse(node, request, b.refusal, b.item);
                return 0;
            }
            if (!b.found) return 1;
            return BuildReadPacket(out, node, b.item, b.length, request, "TXB_GW_Main");
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            // A count of 0 marks an entry with nothing left to read.
            if (map[i].count == 0) continue;
            const std::int32_t r = txb_gw::ValidateReadConfig(*plc, map[i].item, map[i].count);
            if (r >= 1) continue;
            // The check returns 0, -1 or another value below 1 for its different refusals,
            // reported as 128, 130 and 131.
            Refuse(node, request, r == 0 ? 128 : r == -1 ? 130 : 131, map[i].item);
            // Clearing the count takes the refused entry out of later calls, which would otherwise
            // stop at it and report it again. The remaining entries are then packed by the next
            // call.
            map[i].count = 0;
            return 0;
        }
        return CGatewayBase::CreateBlockReadPacket(out, node, map, n, request, kind);
    }

    int CreateBlockWritePacket(DRV_ST_SD3_PACKET** out, CNode* node, DRV_ST_ITEM_MAP* entry,
                               std::uint16_t request, int flag) override {
        *out = nullptr;
        const PLC_INFO_MODBUS* plc = Plc(node);
        if (!plc || !entry) return 0;
        // A write handles one entry, so there is no list to search. Refusals are reported as 129,
        // 130 and 132, with 130 shared with reads.
        const std::int32_t r = txb_gw::ValidateWriteConfig(*plc, entry->item, entry->count);
        if (r < 1) {
            Refuse(node, request, r == 0 ? 129 : r == -1 ? 130 : 132, entry->item);
            return 0;
        }
        return CGatewayBase::CreateBlockWritePacket(out, node, entry, request, flag);
    }

    // ---- frames ----------------------------------------------------------------------------

    int BLD_BlockReadCmd(CNode* node, DRV_ST_SD3_PACKET* p, int, std::uint16_t) override {
        // The three frame builders differ only in the function passed to Build, which does the
        // checks, the ASCII conversion and the storing of lengths for them all.
        return Build(node, p, [&](const PLC_INFO_MODBUS& plc, txb_gw::Request* r) {
            return txb_gw::BuildReadCmd(plc, p->map.item, p->map.count, r);
        });
    }
    int BLD_WriteCmd(CNode* node, DRV_ST_SD3_PACKET* p, std::uint16_t) override {
        return Build(node, p, [&](const PLC_INFO_MODBUS& plc, txb_gw::Request* r) {
            return txb_gw::BuildWriteCmd(plc, p->map.item, p->map.count, p->map.pData, r);
        });
    }
    int BLD_BitWriteCmd(CNode* node, DRV_ST_SD3_PACKET* p, std::uint16_t) override {
        return Build(node, p, [&](const PLC_INFO_MODBUS& plc, txb_gw::Request* r) {
            return txb_gw::BuildBitWriteCmd(plc, p->map.item, p->map.count, p->map.pData, r);
        });
    }

    // Returns the length of an accepted reply, or 0 when there is none yet or an error has been
    // reported.
    int IO_ValidReply(CPortManager* port, DRV_ST_SD3_PACKET* p) override {
        const PLC_INFO_MODBUS* plc = Plc(p->pNode);
        if (!plc) return 0;
        // A forwarded packet carries the host's own request, so the reply is tested only for being
        // a complete frame and not against an item. The flag is rewritten on each check, so an
        // incomplete frame also withdraws an earlier yes.
        if (p->bPacketId == GatewayGetPacketID()) {
            const bool ok = txb_gw::FrameComplete(Ascii(port), port->m_pRxBuf, port->m_wRxCount);
            m_bGatewayReply = ok ? 1 : 0;
            return ok ? port->m_wRxCount : 0;
        }
        // Both checks compare the reply with the request that was sent. The ASCII one gets the
        // expected length by address and may adjust it; both may adjust the received count.
        const txb_gw::ReplyCheck c =
            Ascii(port) ? txb_gw::CheckAsciiReply(p->request.data(), p->wRequestLen, &p->sExpectLen,
                                                  plc->bSlvAddr, port->m_pRxBuf, &port->m_wRxCount)
                        : txb_gw::CheckRtuReply(p->request.data(), p->wRequestLen, p->sExpectLen,
                                                plc->bSlvAddr, port->m_pRxBuf, &port->m_wRxCount);
        switch (c.verdict) {
        case txb_gw::Verdict::Ok: return c.length;
        case txb_gw::Verdict::Checksum: NotifyCheckSumError(p); break;
        case txb_gw::Verdict::Illegal: NotifyIllegalResponseError(p); break;
        // Modbus exception 2 means an illegal data address, and it is passed on as a separate mark
        // beside the code.
        case txb_gw::Verdict::Exception: NotifyErrorResponse(p, c.exception, c.exception == 2, false); break;
        // The frame is still arriving, so nothing is reported and the 0 below lets reception go
        // on.
        case txb_gw::Verdict::Wait: break;
        }
        return 0;
    }

    int PacketDataToRawData(DRV_ST_SD3_PACKET* p) override {
        const PLC_INFO_MODBUS* plc = Plc(p->pNode);
        // The device must be known before the reply is unpacked, because the device type decides
        // how the data is laid out.
        if (!plc || txb_gw::GetDeviceType(p->map.item.wDevice) == txb_gw::kDevNone) {
            NotifyIllegalResponseError(p);
            return 0;
        }
        return txb_gw::ReplyToItemData(*plc, p->map.item, p->map.count, p->reply.data(),
                                       static_cast<std::uint16_t>(p->reply.size()), p->map.pData) ? 1 : 0;
    }

    int IsReadyToTransmit(CPortManager* port) override {
        if (!CGatewayBase::IsReadyToTransmit(port)) return 0;
        const auto* info = static_cast<const PORT_INFO_MODBUS*>(port->m_pDriverInfo);
        // ASCII frames have their own start and end characters, so the wait applies to RTU alone.
        if (!info || info->bMode == 1 || info->wTxWait == 0) return 1;
        // The wait runs from the last reception. With TxWait 3, a difference of 2 holds the frame
        // back and 3 lets it go.
        return osTMtimeDifference(port->m_dwRxTick, osTMgetTick()) >= info->wTxWait ? 1 : 0;
    }

    int GatewayValidateQuery(CPortManager* host, int length) override {
        return txb_gw::FrameComplete(Ascii(host), host->m_pRxBuf, static_cast<std::uint16_t>(length)) ? 1 : 0;
    }
    int GatewayValidateResponse(CPortManager* host, int length, const std::uint8_t*) override {
        // The shortest Modbus reply, an exception, has 5 bytes in RTU and 11 characters in ASCII,
        // so anything up to 4 or 10 cannot be a response. A response refused for its length leaves
        // the flag set.
        if (length <= (Ascii(host) ? 10 : 4) || !m_bGatewayReply) return 0;
        // The flag is used up here, so one checked reply lets one response through to the host.
        m_bGatewayReply = 0;
        return 1;
    }
    // The characters of a Modbus ASCII frame may be up to a second apart; its frames end with
    // CR LF, not with a silence.
    int GatewayGetQuerySilenceMs(CPortManager* host) override {
        return Ascii(host) ? 1000 : CGatewayBase::GatewayGetQuerySilenceMs(host);
    }
    int GatewayUseComFilterforHost() override { return 1; }
    int GatewayUseComFilterforPLC() override { return 1; }

    // ---- item arithmetic through the address services ----------------------------------------

    std::uint32_t WordsPerUnit(const TdaAT_Item& item) override {
        return txb_gw::WordsPerItem(txb_gw::GetDeviceType(item.wDevice));
    }
    int CompareItems(CNode* node, const TdaAT_Item& a, const TdaAT_Item& b, std::int64_t* dist) override {
        // The access size comes from the second item. The packing passes the block's start there,
        // so distances are counted in the unit of the block.
        return ED_CompareDeviceItem(node->m_wPlcFlags, static_cast<std::uint8_t>(ItemAccessSize(b)), &a, &b, dist);
    }
    int ItemFromOffset(CNode* node, const TdaAT_Item& item, std::int32_t offset, TdaAT_Item* out) override {
        return ED_GetDeviceItemFromOffset(node->m_wPlcFlags, static_cast<std::uint8_t>(ItemAccessSize(item)),
                                          &item, offset, out);
    }

private:
    // The read packing's view of this driver for one node.
    class Packing final : public txb_gw::ReadPackingOps {
    public:
        // Both pointers are borrowed. The object lives on the stack of one CreateBlockReadPacket
        // call and must not be kept beyond it.
        Packing(CTXB_GWY* driver, CNode* node) : m_driver(driver), m_node(node) {}
        std::int32_t BlockMax(const TdaAT_Item& item) override { return m_driver->GetBlockMax(m_node, &item); }
        std::int32_t BlockGap(const TdaAT_Item& item) override { return m_driver->GetBlockGap(m_node, &item); }
        int Distance(const TdaAT_Item& item, const TdaAT_Item& start, std::int64_t* d) override {
            return m_driver->CompareItems(m_node, item, start, d);
        }
        int Offset(const TdaAT_Item& item, std::int32_t offset, TdaAT_Item* out) override {
            return m_driver->ItemFromOffset(m_node, item, offset, out);
        }

    private:
        CTXB_GWY* m_driver;
        CNode* m_node;
    };

    // Gives null for a missing node or a node without a record, which callers must test before
    // use.
    static const PLC_INFO_MODBUS* Plc(const CNode* node) {
        return node ? static_cast<const PLC_INFO_MODBUS*>(node->m_pDriverInfo) : nullptr;
    }
    // A missing port or record counts as RTU.
    static bool Ascii(const CPortManager* port) {
        const auto* info = port ? static_cast<const PORT_INFO_MODBUS*>(port->m_pDriverInfo) : nullptr;
        return info && info->bMode == 1;
    }
    int PortInt(CPortManager* port, const char16_t* key, int def) {
        // Port settings are looked up under a node number, and the port's first node stands for
        // the port.
        return m_pComSys->GetIntSetting(SETTING_PORT, m_wDriverId, port->FirstNode(), key, def);
    }

    // The callback fills an RTU request, which is then turned into ASCII in place if the port asks
    // for it. The expected length is tested only after that, because the two forms differ in size.
    // The packet's lengths are stored last, so a failed build leaves them as they were.
    template <class Fn>
    int Build(CNode* node, DRV_ST_SD3_PACKET* p, Fn build) {
        const PLC_INFO_MODBUS* plc = Plc(node);
        if (!plc || !node->m_pPort) return 0;
        txb_gw::Request r{p->request.data(), static_cast<std::uint16_t>(p->request.size()), 0, 0};
        if (!build(*plc, &r)) return 0;
        if (Ascii(node->m_pPort) && !txb_gw::MakeAsciiPacket(&r)) return 0;
        // The reply has to fit the port's receive buffer.
        if (r.expect <= 0 || r.expect > node->m_pPort->m_wRxSize) return 0;
        p->wRequestLen = r.len;
        p->sExpectLen = r.expect;
        return 1;
    }

    void Refuse(CNode* node, std::uint16_t request, int code, const TdaAT_Item& item) {
        char name[32] = {};
        m_pComSys->GetNodeName(m_wDriverId, node->m_dwNodeNo, name, sizeof name);
        char16_t wname[32] = {};
        // Going through unsigned char keeps a byte such as 0xE4 at 0x00E4; a signed char would
        // widen to 0xFFE4. Stopping at 31 leaves room for the terminator.
        for (int i = 0; i < 31 && name[i]; ++i) wname[i] = static_cast<unsigned char>(name[i]);
        char16_t text[ED_ADDRESS_TEXT_LEN] = {};
        ED_DeviceItemToString(node->m_wPlcFlags, false, &item, text);
        // The types and the arguments must agree in number and order, the node name first and the
        // address second. Both texts are local, so the pointers are good only during the call.
        const std::uint8_t types[2] = {ARG_WTEXT, ARG_WTEXT};
        const void* args[2] = {wname, text};
        NotifyError(node, request, code, 2, types, args);
    }

    // Set by the driver thread's reply check, taken by the gateway thread's response check.
    std::atomic<std::uint8_t> m_bGatewayReply{0};
    std::uint8_t m_bSpare = 0;
};

}  // namespace

// The C linkage keeps the name unmangled, so a loader can find the factory by it. Returns null
// when memory runs out.
extern "C" __attribute__((visibility("default"))) CDriver* COM_newCTXB_GWY() {
    return new (std::nothrow) CTXB_GWY();
}

// Takes an object made by COM_newCTXB_GWY, so that it is freed by the same module that allocated
// it.
extern "C" __attribute__((visibility("default"))) void COM_deleteCTXB_GWY(CDriver* driver) {
    // The shut-down hooks have freed the records; the object goes with its own members.
    delete driver;
}
