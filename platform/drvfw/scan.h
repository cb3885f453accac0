// The scanning master of the driver framework: request packets, the per-node scan lists and
// write requests, and the engine that, turn by turn on the driver thread, starts one request per
// ready port (retries first, then writes, then the scan), watches its deadline, hands received
// bytes to the driver's reply check and stores what a valid reply carries. A master driver
// builds the request bytes and checks replies; this base decides what is asked and when.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/drvfw/driver.h"

// One item map entry: an item, the data words that belong to it and a count in item units.
struct DRV_ST_ITEM_MAP {
    TdaAT_Item item;
    std::uint16_t* pData;
    std::uint32_t count;
};

enum : std::uint8_t {
    PKT_STATE_BUILT = 1,
    PKT_STATE_SENT = 3,
    PKT_STATE_TX_FAILED = 4,
    PKT_STATE_ANSWERED = 5,
    PKT_STATE_FAILED = 7,
};

// Packet-error codes the scan master reports through CBaseComSystem::ReportPacketError.
enum : int {
    PKT_ERR_TIMEOUT = 1,      // no complete reply before the deadline
    PKT_ERR_CHECKSUM = 2,
    PKT_ERR_ILLEGAL = 3,      // a reply that is not an answer to the request
    PKT_ERR_EXCEPTION = 4,    // args: exception code, 1 when it is 2 (illegal data address)
    PKT_ERR_NODE_FAILED = 5,  // retries used up; args: the first error code
    PKT_ERR_BUILD = 6,        // the driver could not build the request
    PKT_ERR_TRANSMIT = 7,     // the request did not go out whole
};

enum : std::uint8_t { PKT_ID_GATEWAY = 15 };   // a host's query carried through the gateway

// The kind argument of CreateBlockReadPacket: which blocks a call may build. Kind 2 asks only
// for blocks as long as the block maximum and kind 1 also for blocks that join neighbouring
// entries; a driver passes over the other entries and leaves them to whatever reads scattered
// items in one request. This engine has no such reads, so its scan asks for any block (0).
enum : int { READ_KIND_ANY = 0, READ_KIND_JOINED = 1, READ_KIND_WHOLE = 2 };

struct DRV_ST_SD3_PACKET {
    std::uint8_t bPacketId = 0;       // 15: a gateway packet
    std::uint32_t dwNode = 0;
    CNode* pNode = nullptr;
    std::uint8_t bState = 0;          // low nibble: PKT_STATE_*
    std::vector<std::uint8_t> request;   // the port's send size
    std::uint16_t wRequestLen = 0;
    std::int16_t sExpectLen = 0;
    DRV_ST_ITEM_MAP map{};            // the block this packet reads or writes
    std::vector<std::uint16_t> data;  // map.pData points here
    std::vector<std::uint8_t> reply;  // the valid reply, as the reply check left it
    bool bWrite = false;
    std::uint16_t wRequest = 0xFFFF;  // the write request this packet serves
    std::uint32_t dwSendTick = 0;
    std::uint32_t dwDeadline = 0;     // ms after the send tick
    std::uint8_t bRetries = 0;
    int firstError = 0;
};

class CScanDrv : public CDriver {
public:
    CScanDrv();
    ~CScanDrv() override;
    CScanDrv* AsScanDriver() override { return this; }

    // ---- what the harness asks for (driver thread, through Runtime::Call) --------------------
    // Adds an item run to the node's scan; gives its index or -1.
    int AddScanItem(CNode* node, const TdaAT_Item& item, std::uint32_t count);
    // Queues a write of count item units (WordsPerUnit words each); gives the request id or -1.
    int QueueWrite(CNode* node, const TdaAT_Item& item, std::uint32_t count,
                   const std::vector<std::uint16_t>& words);
    struct ScanItem {
        TdaAT_Item item;
        std::uint32_t count;
        std::vector<std::uint16_t> words;   // DeviceCountToCacheOffset(item, count) / 2
        std::uint32_t updates = 0;          // replies that filled part of it
    };
    struct NodeScan {
        std::vector<ScanItem> items;
        std::uint64_t passes = 0;           // scan passes completed
        std::uint64_t replies = 0;
        std::uint64_t errors = 0;
        std::uint64_t writesDone = 0;
        std::uint64_t writesFailed = 0;
    };
    const NodeScan* GetNodeScan(CNode* node) const;

    // ---- the engine (called by the runtime every driver-thread turn) -------------------------
    void ServeTurn() override;
    void SioReceive(CPortManager* port) override;

    // ---- framework operations a master driver builds on --------------------------------------
    virtual void StartPackets();
    // One ready port's share of the start pass: a retry, else (at the start of a pass) one
    // write or the next node's scan, then the next packet of the pass goes out.
    void StartPortPackets(CPortManager* port);
    virtual int IsReadyToTransmit(CPortManager* port);
    // Start steps of one port; 0 ends the port's steps for this pass.
    virtual int StartRetryPackets(CPortManager* port);
    virtual int StartWritePackets(CPortManager* port);
    virtual int StartScanPackets(CPortManager* port);

    virtual int CreateBlockReadPacket(DRV_ST_SD3_PACKET** out, CNode* node, DRV_ST_ITEM_MAP* map,
                                      std::uint32_t n, std::uint16_t request, int kind);
    virtual int CreateBlockWritePacket(DRV_ST_SD3_PACKET** out, CNode* node, DRV_ST_ITEM_MAP* entry,
                                       std::uint16_t request, int flag);
    virtual int GetBlockMax(CNode*, const TdaAT_Item*) { return 1; }
    virtual int GetBlockWriteMax(CNode*, const TdaAT_Item*, int) { return 1; }
    virtual int GetBlockGap(CNode*, const TdaAT_Item*) { return 0; }
    // 0 (or 8: not writable) with the units left in the device, else 1, 2 or 4.
    virtual int GetDeviceItemProperty(CNode*, const TdaAT_Item*, int, std::uint32_t*) { return 1; }
    virtual int IsSupportAccessSizeWrite(CNode*, const TdaAT_Item*, int) { return 0; }

    virtual int BLD_BlockReadCmd(CNode*, DRV_ST_SD3_PACKET*, int, std::uint16_t) { return 0; }
    virtual int BLD_WriteCmd(CNode*, DRV_ST_SD3_PACKET*, std::uint16_t) { return 0; }
    virtual int BLD_BitWriteCmd(CNode*, DRV_ST_SD3_PACKET*, std::uint16_t) { return 0; }
    // Reply length once a valid reply is complete in the port's receive buffer, else 0.
    virtual int IO_ValidReply(CPortManager*, DRV_ST_SD3_PACKET*) { return 0; }
    virtual int PacketDataToRawData(DRV_ST_SD3_PACKET*) { return 0; }
    virtual int PrepareRxBuffer(CPortManager*, DRV_ST_SD3_PACKET*) { return 1; }
    // Stores a reply (length -1: none) and gives the next packet of the chain (none here).
    virtual DRV_ST_SD3_PACKET* ProcessReply(CNode* node, DRV_ST_SD3_PACKET* packet, int length,
                                            const std::uint8_t* data);
    // count bytes were placed after the port's received bytes for the outstanding packet:
    // counts them, hands a complete reply to ProcessReply and finishes the packet once it is
    // answered or failed.
    void Receive(CPortManager* port, DRV_ST_SD3_PACKET* packet, std::uint32_t count);
    virtual int Transmit(DRV_ST_SD3_PACKET* packet, CPortManager* port, int flag);
    int IO_Transmit(CPortManager* port, CNode* node, DRV_ST_SD3_PACKET* packet);

    // Item arithmetic the engine merges and cuts blocks with. The defaults count addresses of
    // the same device code; a driver answers them with its address services.
    virtual int CompareItems(CNode* node, const TdaAT_Item& a, const TdaAT_Item& b, std::int64_t* dist);
    virtual int ItemFromOffset(CNode* node, const TdaAT_Item& item, std::int32_t offset, TdaAT_Item* out);
    // 16-bit words one item unit takes in the cache (2 for 32-bit devices).
    virtual std::uint32_t WordsPerUnit(const TdaAT_Item&) { return 1; }
    std::uint32_t DeviceCountToCacheOffset(const TdaAT_Item& item, std::uint32_t count) {
        return 2 * WordsPerUnit(item) * count;
    }

    // Packets.
    DRV_ST_SD3_PACKET* CreatePacket(CNode* node);
    // The read packet of one block: the request built by BLD_BlockReadCmd and a zeroed data
    // buffer for the reply. 1 with *out; 0 when it cannot be built (reported as coming from
    // source, the packet gone and a given request failed).
    int BuildReadPacket(DRV_ST_SD3_PACKET** out, CNode* node, const TdaAT_Item& start,
                        std::uint32_t length, std::uint16_t request, const char* source);
    void RemovePacket(DRV_ST_SD3_PACKET* packet);
    void SetErrorAsyncItem(DRV_ST_SD3_PACKET* packet, std::uint16_t request);

    // Notifications of the reply checks: each reports and fails the outstanding packet.
    void NotifyCheckSumError(DRV_ST_SD3_PACKET* packet);
    void NotifyErrorResponse(DRV_ST_SD3_PACKET* packet, int code, bool illegalAddress, bool flag);
    void NotifyIllegalResponseError(DRV_ST_SD3_PACKET* packet);
    // Reports a packet's error with argc arguments (each a const void* as ReportPacketError
    // takes them) and fails the packet.
    void NotifyPacketError(DRV_ST_SD3_PACKET* packet, int message, int argc, const std::uint8_t* types, ...);
    virtual void NotifyPacketError_va(DRV_ST_SD3_PACKET* packet, int message, int argc,
                                      const std::uint8_t* types, va_list args);

protected:
    struct WriteReq {
        std::uint16_t id;
        CNode* node;
        DRV_ST_ITEM_MAP entry;
        std::vector<std::uint16_t> words;
        bool failed = false;
    };
    struct PortScan {
        std::deque<DRV_ST_SD3_PACKET*> chain;   // packets of the pass still to send
        DRV_ST_SD3_PACKET* outstanding = nullptr;
        DRV_ST_SD3_PACKET* retry = nullptr;
        std::size_t nextNode = 0;               // round robin over the port's nodes
    };
    PortScan& ScanOf(CPortManager* port);
    NodeScan& NodeScanOf(CNode* node);
    void FailPacket(DRV_ST_SD3_PACKET* packet, int code, int argc, const std::uint8_t* types,
                    const void* const* args);
    void FinishPacket(CPortManager* port, DRV_ST_SD3_PACKET* packet);
    void StoreBlock(DRV_ST_SD3_PACKET* packet);
    // Writes the request and makes the packet the port's outstanding one, with its deadline.
    int SendPacket(DRV_ST_SD3_PACKET* packet, CPortManager* port);
    bool SendNext(CPortManager* port);

private:
    std::vector<std::unique_ptr<DRV_ST_SD3_PACKET>> m_packets;
    std::vector<std::pair<CPortManager*, PortScan>> m_portScans;
    std::vector<std::pair<CNode*, NodeScan>> m_nodeScans;
    std::deque<WriteReq> m_writes;
    std::uint16_t m_nextRequest = 1;
};
