// The scan master's engine. Each port has at most one request on the line: a turn first deals
// with the outstanding packet (reply failed, or deadline passed: retry it or give the node's
// error), then, once the port is ready, sends the next packet of the pass. A pass is built when
// the last one is used up: a retry first, then one queued write, then the scan blocks of the
// next node of the port, cut with the driver's block limits and merged across small gaps.
#include "platform/drvfw/scan.h"

#include <algorithm>
#include <cstring>

CScanDrv::CScanDrv() = default;
CScanDrv::~CScanDrv() = default;

// Finds a port's scan state by a linear search and adds an empty one on first use, so callers need
// no set-up step. NodeScanOf does the same for nodes; GetNodeScan is the lookup that adds nothing
// and gives null instead.
CScanDrv::PortScan& CScanDrv::ScanOf(CPortManager* port) {
    for (auto& [p, s] : m_portScans)
        if (p == port) return s;
    m_portScans.emplace_back(port, PortScan{});
    return m_portScans.back().second;
}

CScanDrv::NodeScan& CScanDrv::NodeScanOf(CNode* node) {
    for (auto& [n, s] : m_nodeScans)
        if (n == node) return s;
    m_nodeScans.emplace_back(node, NodeScan{});
    return m_nodeScans.back().second;
}

const CScanDrv::NodeScan* CScanDrv::GetNodeScan(CNode* node) const {
    for (const auto& [n, s] : m_nodeScans)
        if (n == node) return &s;
    return nullptr;
}

// Takes 1 to 65536 units and gives back the item's position after sorting, or -1. The position is
// good until the list changes: a later item that sorts ahead shifts it, and so does
// StartScanPackets when it drops a refused item.
int CScanDrv::AddScanItem(CNode* node, const TdaAT_Item& item, std::uint32_t count) {
    if (!node || count == 0 || count > 65536) return -1;
    NodeScan& ns = NodeScanOf(node);
    ScanItem si{item, count, std::vector<std::uint16_t>(DeviceCountToCacheOffset(item, count) / 2, 0), 0};
    ns.items.push_back(std::move(si));
    // Sorted by device and address, so that neighbours can share a request.
    std::stable_sort(ns.items.begin(), ns.items.end(), [](const ScanItem& a, const ScanItem& b) {
        if (a.item.wDevice != b.item.wDevice) return a.item.wDevice < b.item.wDevice;
        return ItemAddress(a.item) < ItemAddress(b.item);
    });
    // The sort has moved the new entry, so it is looked up again by its bytes and count. Of two
    // identical entries the first one is found.
    for (std::size_t i = 0; i < ns.items.size(); ++i)
        if (std::memcmp(&ns.items[i].item, &item, sizeof item) == 0 && ns.items[i].count == count)
            return static_cast<int>(i);
    return -1;
}

// Queues a copy of the words and returns the request id, or -1 when words holds fewer than count
// units need. Nothing is sent here: StartWritePackets takes the request up when the port has used
// up its current pass.
int CScanDrv::QueueWrite(CNode* node, const TdaAT_Item& item, std::uint32_t count,
                         const std::vector<std::uint16_t>& words) {
    if (!node || count == 0 || words.size() < count * WordsPerUnit(item)) return -1;
    WriteReq w;
    w.id = m_nextRequest++;
    // 0xFFFF is skipped because BuildReadPacket takes that id as "no request".
    if (m_nextRequest == 0xFFFF) m_nextRequest = 1;
    w.node = node;
    w.words = words;
    w.entry = {item, nullptr, count};
    m_writes.push_back(std::move(w));
    // Set after the move, so that the entry points into the words held by the queue and not into
    // those of the local request.
    m_writes.back().entry.pData = m_writes.back().words.data();
    return m_writes.back().id;
}

// ---- packets -------------------------------------------------------------------------------

DRV_ST_SD3_PACKET* CScanDrv::CreatePacket(CNode* node) {
    // m_packets owns the packet and callers get a plain pointer, which holds until RemovePacket. A
    // node without a port gets no packet, since the size of the request buffer comes from the
    // port, or from m_wSendBufferSize when the port gives 0.
    if (!node || !node->m_pPort) return nullptr;
    auto p = std::make_unique<DRV_ST_SD3_PACKET>();
    p->pNode = node;
    p->dwNode = node->m_dwNodeNo;
    p->request.assign(node->m_pPort->m_wTxSize ? node->m_pPort->m_wTxSize : m_wSendBufferSize, 0);
    m_packets.push_back(std::move(p));
    return m_packets.back().get();
}

// Clears the outstanding, retry and chain references on every port before freeing the packet; one
// left behind would be used by a later turn after the memory is gone.
void CScanDrv::RemovePacket(DRV_ST_SD3_PACKET* packet) {
    for (auto& [port, ps] : m_portScans) {
        if (ps.outstanding == packet) ps.outstanding = nullptr;
        if (ps.retry == packet) ps.retry = nullptr;
        std::erase(ps.chain, packet);
    }
    std::erase_if(m_packets, [&](const auto& p) { return p.get() == packet; });
}

// Marks the request and leaves it in the queue. StartWritePackets still holds an iterator to it
// while CreateBlockWritePacket runs, and erases it afterwards.
void CScanDrv::SetErrorAsyncItem(DRV_ST_SD3_PACKET*, std::uint16_t request) {
    for (auto& w : m_writes)
        if (w.id == request) w.failed = true;
}

// Reports the error and marks the packet, but neither frees nor retries it; that is left to
// FinishPacket. Callers can therefore go on using the packet after this call.
void CScanDrv::FailPacket(DRV_ST_SD3_PACKET* packet, int code, int argc, const std::uint8_t* types,
                          const void* const* args) {
    if (!packet) return;
    if (m_pComSys) m_pComSys->ReportPacketError(m_wDriverId, packet->dwNode, code, argc, types, args);
    packet->bState = PKT_STATE_FAILED;
    // The first code is kept when more errors follow, because FinishPacket decides on a retry by
    // it and passes it on with the node's error.
    if (!packet->firstError) packet->firstError = code;
}

void CScanDrv::NotifyCheckSumError(DRV_ST_SD3_PACKET* packet) {
    FailPacket(packet, PKT_ERR_CHECKSUM, 0, nullptr, nullptr);
}

void CScanDrv::NotifyIllegalResponseError(DRV_ST_SD3_PACKET* packet) {
    FailPacket(packet, PKT_ERR_ILLEGAL, 0, nullptr, nullptr);
}

void CScanDrv::NotifyPacketError(DRV_ST_SD3_PACKET* packet, int message, int argc,
                                 const std::uint8_t* types, ...) {
    va_list ap;
    va_start(ap, types);
    NotifyPacketError_va(packet, message, argc, types, ap);
    va_end(ap);
}

// Each variable argument must be a pointer to the value, not the value itself. At most eight are
// read, and the count passed on is lowered to match.
void CScanDrv::NotifyPacketError_va(DRV_ST_SD3_PACKET* packet, int message, int argc,
                                    const std::uint8_t* types, va_list args) {
    const void* list[8] = {};
    const int n = std::clamp(argc, 0, 8);
    for (int i = 0; i < n; ++i) list[i] = va_arg(args, const void*);
    FailPacket(packet, message, n, types, list);
}

void CScanDrv::NotifyErrorResponse(DRV_ST_SD3_PACKET* packet, int code, bool illegalAddress, bool) {
    const std::int32_t c = code, a = illegalAddress ? 1 : 0;
    const std::uint8_t types[2] = {ARG_INT, ARG_INT};
    const void* args[2] = {&c, &a};
    FailPacket(packet, PKT_ERR_EXCEPTION, 2, types, args);
}

// ---- cutting blocks --------------------------------------------------------------------------

int CScanDrv::CompareItems(CNode*, const TdaAT_Item& a, const TdaAT_Item& b, std::int64_t* dist) {
    if (a.wDevice != b.wDevice) return 4;
    *dist = static_cast<std::int64_t>(ItemAddress(a)) - static_cast<std::int64_t>(ItemAddress(b));
    return 0;
}

// Moves an item by offset units. The sum is made in 64 bits, so a result below 0 or above
// 0xFFFFFFFF is noticed instead of wrapping round; out is then left as it was and 2 is returned.
int CScanDrv::ItemFromOffset(CNode*, const TdaAT_Item& item, std::int32_t offset, TdaAT_Item* out) {
    const std::int64_t a = static_cast<std::int64_t>(ItemAddress(item)) + offset;
    if (a < 0 || a > 0xFFFFFFFFll) return 2;
    *out = item;
    SetItemAddress(*out, static_cast<std::uint32_t>(a));
    return 0;
}

// Cuts one request off the front of the map and lowers the counts it covers, so repeated calls
// work through the whole map. 1 with a packet means built, 1 without a packet means nothing is
// left, and 0 means that this block was refused while others may still follow.
int CScanDrv::CreateBlockReadPacket(DRV_ST_SD3_PACKET** out, CNode* node, DRV_ST_ITEM_MAP* map,
                                    std::uint32_t n, std::uint16_t request, int) {
    *out = nullptr;
    std::uint32_t i = 0;
    while (i < n && map[i].count == 0) ++i;
    if (i == n) return 1;
    const std::int32_t max = GetBlockMax(node, &map[i].item);
    if (max <= 0) {
        map[i].count = 0;
        return 0;
    }
    const std::int32_t gap = std::max(GetBlockGap(node, &map[i].item), 0);
    const TdaAT_Item start = map[i].item;
    std::uint32_t len;
    // An entry larger than the limit gives a full block and keeps the rest. With a limit of 100,
    // 250 units from address 0 go out as 0 to 99 and 100 to 199; the last 50, from 200, may then
    // be merged with what follows.
    if (map[i].count > static_cast<std::uint32_t>(max)) {
        len = static_cast<std::uint32_t>(max);
        TdaAT_Item next;
        if (ItemFromOffset(node, start, max, &next) != 0) {
            map[i].count = 0;
            return 0;
        }
        map[i].item = next;
        map[i].count -= len;
    } else {
        len = map[i].count;
        map[i].count = 0;
        for (std::uint32_t j = i + 1; j < n; ++j) {
            if (map[j].count == 0) continue;
            std::int64_t d = 0;
            // The distance can be negative although the list is sorted: an entry that was cut has
            // moved its start forward, perhaps past the start of an overlapping neighbour. That
            // neighbour then gets a block of its own.
            if (CompareItems(node, map[j].item, start, &d) != 0 || d < 0) break;
            // With a gap of 10, a block of 10 units at 0 takes in an item at 15, since 15 - 10 =
            // 5; the five units between are read along with it. An item at 21 would leave 11 and
            // ends the block.
            if (d - static_cast<std::int64_t>(len) > gap || d >= max) break;
            // A neighbour that fits in part fills the block up. With a limit of 100, an item of 20
            // units at 90 gives 10 of them to this block and stays in the map with 10 units from
            // 100.
            if (d + static_cast<std::int64_t>(map[j].count) > max) {
                TdaAT_Item next;
                if (ItemFromOffset(node, start, max, &next) != 0) break;
                map[j].count -= static_cast<std::uint32_t>(max - d);
                map[j].item = next;
                len = static_cast<std::uint32_t>(max);
                break;
            }
            // The larger value is taken because an overlapping item may end before the block does;
            // its end must not shorten the block.
            len = std::max<std::uint32_t>(len, static_cast<std::uint32_t>(d + map[j].count));
            map[j].count = 0;
        }
    }
    return BuildReadPacket(out, node, start, len, request, "CScanDrv");
}

// Creates the packet and has the driver build the command. On failure the packet is already
// reported and removed, and out stays null, so the caller has nothing to free.
int CScanDrv::BuildReadPacket(DRV_ST_SD3_PACKET** out, CNode* node, const TdaAT_Item& start,
                              std::uint32_t length, std::uint16_t request, const char* source) {
    *out = nullptr;
    DRV_ST_SD3_PACKET* p = CreatePacket(node);
    if (!p) {
        ReportInternalError(node ? node->m_dwNodeNo : 255, IERR_NO_MEMORY, source, __LINE__);
        return 0;
    }
    p->bState = PKT_STATE_BUILT;
    p->map = {start, nullptr, length};
    // Scan reads come with 0xFFFF, which the driver sees as a false flag. With any other id a
    // failed build also marks the queued request that has this id.
    if (!BLD_BlockReadCmd(node, p, request != 0xFFFF, request)) {
        if (request != 0xFFFF) SetErrorAsyncItem(p, request);
        FailPacket(p, PKT_ERR_BUILD, 0, nullptr, nullptr);
        RemovePacket(p);
        return 0;
    }
    // Room for the whole block is made before the reply arrives. map.pData points into this
    // buffer, so resizing data later would leave that pointer stale.
    p->data.assign(DeviceCountToCacheOffset(start, length) / 2, 0);
    p->map.pData = p->data.data();
    *out = p;
    return 1;
}

// Cuts one packet off a queued write and moves the entry on to what is left. With a limit of 100,
// a write of 150 units gives 100 now and 50 on the next call. 0 means the request cannot go on,
// and StartWritePackets then drops it.
int CScanDrv::CreateBlockWritePacket(DRV_ST_SD3_PACKET** out, CNode* node, DRV_ST_ITEM_MAP* entry,
                                     std::uint16_t request, int flag) {
    *out = nullptr;
    const std::int32_t max = GetBlockWriteMax(node, &entry->item, flag);
    if (max <= 0 || entry->count == 0) return 0;
    const std::uint32_t len = std::min<std::uint32_t>(entry->count, static_cast<std::uint32_t>(max));
    DRV_ST_SD3_PACKET* p = CreatePacket(node);
    if (!p) {
        ReportInternalError(node->m_dwNodeNo, IERR_NO_MEMORY, "CScanDrv", __LINE__);
        return 0;
    }
    const std::uint32_t words = WordsPerUnit(entry->item) * len;
    p->bState = PKT_STATE_BUILT;
    p->bWrite = true;
    p->wRequest = request;
    // The packet needs its own copy: the queue entry may be erased as soon as its last piece is
    // cut, while the packet is still waiting, on the line or up for a retry.
    p->data.assign(entry->pData, entry->pData + words);
    p->map = {entry->item, p->data.data(), len};
    const bool bit = ItemAccessSize(entry->item) == 1;
    if (!(bit ? BLD_BitWriteCmd(node, p, request) : BLD_WriteCmd(node, p, request))) {
        SetErrorAsyncItem(p, request);
        FailPacket(p, PKT_ERR_BUILD, 0, nullptr, nullptr);
        RemovePacket(p);
        return 0;
    }
    // What is left of the request goes into the next packet.
    entry->count -= len;
    entry->pData += words;
    if (entry->count > 0) {
        TdaAT_Item next;
        if (ItemFromOffset(node, entry->item, static_cast<std::int32_t>(len), &next) == 0) entry->item = next;
        else entry->count = 0;
    }
    *out = p;
    return 1;
}

// ---- start steps -----------------------------------------------------------------------------

int CScanDrv::IsReadyToTransmit(CPortManager* port) {
    // The outstanding check is what keeps a port to one request on the line. SendPacket sets it
    // after a full write, and FinishPacket clears it.
    return port && port->m_bState == PORT_STATE_OPEN && port->m_hSio && !ScanOf(port).outstanding;
}

// The three start steps share one convention: 0 means the step has used this turn, 1 means it had
// nothing to do and the next step may run.
int CScanDrv::StartRetryPackets(CPortManager* port) {
    PortScan& ps = ScanOf(port);
    if (!ps.retry) return 1;
    ps.chain.push_front(ps.retry);
    ps.retry = nullptr;
    return 0;   // a retry goes out alone
}

int CScanDrv::StartWritePackets(CPortManager* port) {
    PortScan& ps = ScanOf(port);
    for (auto it = m_writes.begin(); it != m_writes.end(); ++it) {
        // Writes for a node that is not in state 10 stay in the queue and do not hold up those
        // behind them.
        if (!it->node || it->node->m_pPort != port || it->node->m_bFwState != 10) continue;
        DRV_ST_SD3_PACKET* p = nullptr;
        int ok = CreateBlockWritePacket(&p, it->node, &it->entry, it->id, 0);
        if (ok && p) ps.chain.push_back(p);
        NodeScan& ns = NodeScanOf(it->node);
        if (!ok || it->failed) {
            ++ns.writesFailed;
            // A request leaves the queue when it fails or when its last piece is cut, which is
            // before that piece is answered. A request with units left stays for the next pass.
            m_writes.erase(it);
        } else if (it->entry.count == 0) {
            m_writes.erase(it);
        }
        return 0;   // one write at a time, ahead of the scan
    }
    return 1;
}

// Builds the whole pass of one node into the chain, taking the port's nodes in turn. Nodes that
// are missing, not in state 10 or without items are passed over.
int CScanDrv::StartScanPackets(CPortManager* port) {
    PortScan& ps = ScanOf(port);
    const std::size_t nodes = port->m_nodes.size();
    for (std::size_t k = 0; k < nodes; ++k) {
        CNode* node = FindNode(port->m_nodes[(ps.nextNode + k) % nodes]);
        if (!node || node->m_bFwState != 10) continue;
        NodeScan& ns = NodeScanOf(node);
        if (ns.items.empty()) continue;
        // The next pass starts behind the node chosen here. With three nodes, nextNode 1 and node
        // 1 without items, node 2 is taken at k = 1 and nextNode becomes (1 + 1 + 1) % 3 = 0.
        ps.nextNode = (ps.nextNode + k + 1) % nodes;
        std::vector<DRV_ST_ITEM_MAP> map;
        // The map holds copies of the items and counts. Cutting uses up the copies, so the scan
        // items are unchanged for the next pass.
        for (auto& si : ns.items) map.push_back({si.item, si.words.data(), si.count});
        // Every call either builds a packet or uses up at least one entry, so this ends. An
        // entry that went into a packet has its count lowered by the call that built it.
        std::vector<bool> taken(map.size(), false);
        std::vector<std::uint32_t> before(map.size());
        for (std::size_t guard = 0; guard < 100000; ++guard) {
            for (std::size_t i = 0; i < map.size(); ++i) before[i] = map[i].count;
            DRV_ST_SD3_PACKET* p = nullptr;
            int ok = CreateBlockReadPacket(&p, node, map.data(), static_cast<std::uint32_t>(map.size()), 0xFFFF,
                                           READ_KIND_ANY);
            if (ok && !p) break;
            if (p) {
                ps.chain.push_back(p);
                // One block can draw on several entries, so the counts from before and after the
                // call are compared. A count lowered without a packet is a refusal and does not
                // mark its entry as taken.
                for (std::size_t i = 0; i < map.size(); ++i)
                    if (map[i].count != before[i]) taken[i] = true;
            }
            if (!ok && std::all_of(map.begin(), map.end(), [](const auto& m) { return m.count == 0; })) break;
        }
        // Items of which nothing was asked for were refused: they stay out of later passes
        // (their refusal has been reported), also where another item's block covers them.
        std::vector<ScanItem> kept;
        for (std::size_t i = 0; i < ns.items.size(); ++i)
            if (taken[i]) kept.push_back(std::move(ns.items[i]));
        ns.items = std::move(kept);
        if (!ps.chain.empty()) {
            // Counts passes that were built, whether or not their packets get an answer later.
            ++ns.passes;
            return 0;
        }
    }
    return 1;
}

void CScanDrv::StartPackets() {
    for (CPortManager* port : m_ports) {
        if (port->m_bKind != PORT_KIND_SERIAL || !IsReadyToTransmit(port)) continue;
        StartPortPackets(port);
    }
}

void CScanDrv::StartPortPackets(CPortManager* port) {
    PortScan& ps = ScanOf(port);
    // A retry goes ahead of the rest of the pass; a new pass starts when the last is sent.
    if (ps.retry) StartRetryPackets(port);
    else if (ps.chain.empty() && StartWritePackets(port)) StartScanPackets(port);
    SendNext(port);
}

bool CScanDrv::SendNext(CPortManager* port) {
    PortScan& ps = ScanOf(port);
    while (!ps.chain.empty()) {
        DRV_ST_SD3_PACKET* p = ps.chain.front();
        // Taken off the chain before sending: from here the packet is held as outstanding, or on
        // failure as the retry, and must not be sent a second time from the chain.
        ps.chain.pop_front();
        if (Transmit(p, port, 0)) return true;
        // Retried or given up like a packet that got no reply; the next try is a later turn.
        FailPacket(p, PKT_ERR_TRANSMIT, 0, nullptr, nullptr);
        FinishPacket(port, p);
        return false;
    }
    return false;
}

// A partial write counts as a failure, as the slave could not make sense of a cut request.
int CScanDrv::IO_Transmit(CPortManager* port, CNode*, DRV_ST_SD3_PACKET* packet) {
    std::uint32_t written = 0;
    return osSDwrite(port->m_hSio, packet->request.data(), packet->wRequestLen, &written) &&
           written == packet->wRequestLen;
}

int CScanDrv::Transmit(DRV_ST_SD3_PACKET* packet, CPortManager* port, int) {
    if (!packet || !port || !port->m_hSio || packet->wRequestLen == 0) return 0;
    // Whatever is still on the line belongs to no request any more.
    std::uint8_t scratch[256];
    // Limited to 64 reads of 256 bytes, 16384 in all, so that a line that never goes quiet cannot
    // hold the driver thread here.
    for (int i = 0; i < 64; ++i) {
        std::uint32_t got = 0;
        osSDreadEx(port->m_hSio, scratch, sizeof scratch, &got, 0);
        if (got == 0) break;
    }
    port->m_wRxCount = 0;
    return SendPacket(packet, port);
}

int CScanDrv::SendPacket(DRV_ST_SD3_PACKET* packet, CPortManager* port) {
    // The receive side is prepared before the first byte goes out, so it is ready however soon the
    // reply comes.
    PrepareRxBuffer(port, packet);
    if (!IO_Transmit(port, packet->pNode, packet)) {
        packet->bState = PKT_STATE_TX_FAILED;
        return 0;
    }
    packet->bState = PKT_STATE_SENT;
    packet->dwSendTick = osTMgetTick();
    // A length of time, not a moment: ServeTurn compares it with the ticks passed since
    // dwSendTick. A timeout of 500 gives 500000, and 0 is treated as 1 and gives 1000.
    packet->dwDeadline = std::max<std::uint32_t>(packet->pNode->m_wTimeout, 1) * 1000u;
    packet->pNode->m_dwLastRequest = packet->dwSendTick;
    ScanOf(port).outstanding = packet;
    return 1;
}

// ---- replies ---------------------------------------------------------------------------------

void CScanDrv::StoreBlock(DRV_ST_SD3_PACKET* packet) {
    NodeScan& ns = NodeScanOf(packet->pNode);
    const std::uint32_t w = WordsPerUnit(packet->map.item);
    for (auto& si : ns.items) {
        std::int64_t d = 0;   // the scan item's start relative to the block's
        if (CompareItems(packet->pNode, si.item, packet->map.item, &d) != 0) continue;
        // lo and hi count units from the start of the block. For a block of 20 units at 100, an
        // item of 20 at 110 has d = 10 and takes block units 10 to 19 into its own 0 to 9. An item
        // of 20 at 90 has d = -10 and takes block units 0 to 9 into its own 10 to 19.
        const std::int64_t lo = std::max<std::int64_t>(d, 0);
        const std::int64_t hi = std::min<std::int64_t>(d + si.count, packet->map.count);
        if (hi <= lo) continue;
        std::copy(packet->data.begin() + lo * w, packet->data.begin() + hi * w, si.words.begin() + (lo - d) * w);
        // Goes up once per block, so an item spread over two blocks counts two updates in a pass.
        ++si.updates;
    }
}

// Leaves its result in the packet's state, which Receive reads to finish the packet. The return
// value is null on every path.
DRV_ST_SD3_PACKET* CScanDrv::ProcessReply(CNode* node, DRV_ST_SD3_PACKET* packet, int length,
                                          const std::uint8_t*) {
    if (!packet || length < 0) return nullptr;
    NodeScan& ns = NodeScanOf(node);
    if (packet->bWrite) {
        ++ns.writesDone;
        packet->bState = PKT_STATE_ANSWERED;
    } else if (PacketDataToRawData(packet)) {
        StoreBlock(packet);
        ++ns.replies;
        packet->bState = PKT_STATE_ANSWERED;
    } else if ((packet->bState & 0x0F) != PKT_STATE_FAILED) {
        NotifyIllegalResponseError(packet);
    }
    if (m_pComSys) m_pComSys->NotifyNodeChanged(m_wDriverId, node->m_dwNodeNo);
    return nullptr;
}

// Ends one try of a packet. It is either kept as the port's retry or freed, so callers must not
// touch the packet after this call.
void CScanDrv::FinishPacket(CPortManager* port, DRV_ST_SD3_PACKET* packet) {
    PortScan& ps = ScanOf(port);
    if (ps.outstanding == packet) ps.outstanding = nullptr;
    if ((packet->bState & 0x0F) == PKT_STATE_FAILED) {
        CNode* node = packet->pNode;
        NodeScan& ns = NodeScanOf(node);
        // A Modbus exception is the slave's answer: asking again gives the same one.
        // A host's query through the gateway is not asked again: its master retries itself.
        if (packet->firstError != PKT_ERR_EXCEPTION && packet->bPacketId != PKT_ID_GATEWAY &&
            packet->bRetries < node->m_bRetry) {
            ++packet->bRetries;
            packet->bState = PKT_STATE_BUILT;
            ps.retry = packet;
            return;
        }
        ++ns.errors;
        if (packet->bWrite) {
            ++ns.writesFailed;
            // The rest of a write that failed is not sent either.
            std::erase_if(m_writes, [&](const WriteReq& w) { return w.id == packet->wRequest; });
        }
        const std::int32_t first = packet->firstError;
        const std::uint8_t types[1] = {ARG_INT};
        const void* args[1] = {&first};
        if (m_pComSys) m_pComSys->ReportPacketError(m_wDriverId, node->m_dwNodeNo, PKT_ERR_NODE_FAILED, 1, types, args);
    }
    RemovePacket(packet);
}

// Reads what has arrived on a port. Without a sent request the bytes are dropped, yet they still
// update the receive times; otherwise they are added behind the part of the reply already there.
void CScanDrv::SioReceive(CPortManager* port) {
    if (port->m_bState != PORT_STATE_OPEN || !port->m_hSio || !port->m_pRxBuf) return;
    PortScan& ps = ScanOf(port);
    DRV_ST_SD3_PACKET* p = ps.outstanding;
    std::uint32_t got = 0;
    if (!p || (p->bState & 0x0F) != PKT_STATE_SENT) {
        std::uint8_t scratch[256];
        osSDreadEx(port->m_hSio, scratch, sizeof scratch, &got, 0);
    } else {
        // Both values are unsigned, so the comparison comes first; a plain subtraction would turn
        // a count above the size into a huge room.
        const std::uint32_t room = port->m_wRxSize > port->m_wRxCount ? port->m_wRxSize - port->m_wRxCount : 0;
        if (room == 0) {
            port->m_wRxCount = 0;   // a reply longer than any valid one: start over
            NotifyIllegalResponseError(p);
        } else {
            osSDreadEx(port->m_hSio, port->m_pRxBuf + port->m_wRxCount, room, &got, 0);
            Receive(port, p, got);
            return;
        }
    }
    if (got > 0) {
        port->m_dwRxTick = osTMgetTick();
        port->m_dwRxTime = osUTtime();
    }
    // With 0 bytes this just finishes a packet that has failed, such as one whose reply overran
    // the buffer above.
    if (p) Receive(port, p, 0);
}

// The got bytes must already be in the receive buffer, behind m_wRxCount; this call moves the
// count on. A reply may come in several parts, and as long as no length above 0 is found the bytes
// stay for the next call to add to.
void CScanDrv::Receive(CPortManager* port, DRV_ST_SD3_PACKET* p, std::uint32_t got) {
    if (!p) return;
    if (got > 0) {
        const std::uint32_t room = port->m_wRxSize > port->m_wRxCount ? port->m_wRxSize - port->m_wRxCount : 0;
        port->m_wRxCount = static_cast<std::uint16_t>(port->m_wRxCount + std::min(got, room));
        port->m_dwRxTick = osTMgetTick();
        port->m_dwRxTime = osUTtime();
    }
    if (got > 0 && (p->bState & 0x0F) == PKT_STATE_SENT) {
        const int length = IO_ValidReply(port, p);
        if (length > 0) {
            p->reply.assign(port->m_pRxBuf, port->m_pRxBuf + std::min<int>(length, port->m_wRxSize));
            ProcessReply(p->pNode, p, length, port->m_pRxBuf);
            port->m_wRxCount = 0;
        }
    }
    // Read again here because the check and the processing of the reply may both have changed it.
    // A packet still in the sent state goes on waiting until its deadline.
    const std::uint8_t state = p->bState & 0x0F;
    if (state == PKT_STATE_ANSWERED || state == PKT_STATE_FAILED) FinishPacket(port, p);
}

// Finishes overdue and failed packets before starting new ones. That order frees the port first,
// so a request that timed out can go out again in the same turn.
void CScanDrv::ServeTurn() {
    const std::uint32_t now = osTMgetTick();
    for (CPortManager* port : m_ports) {
        if (port->m_bKind != PORT_KIND_SERIAL) continue;
        PortScan& ps = ScanOf(port);
        DRV_ST_SD3_PACKET* p = ps.outstanding;
        if (p && (p->bState & 0x0F) == PKT_STATE_SENT && osTMtimeDifference(p->dwSendTick, now) > p->dwDeadline) {
            FailPacket(p, PKT_ERR_TIMEOUT, 0, nullptr, nullptr);
            // Part of a late reply must not be taken for the start of the next one.
            port->m_wRxCount = 0;
        }
        if (p && (p->bState & 0x0F) == PKT_STATE_FAILED) FinishPacket(port, p);
    }
    StartPackets();
}
