// The CODESYS serial-gateway tunnel of a relay: device bytes are cut into
// chunks (acknowledgement frames, data frames, telnet commands and the bytes
// between them) that travel to the remote user one per message with a kind
// byte in front; the device's data frames are acknowledged locally within a
// window of 10, so that the slow round trip through the central server does
// not throttle the device, and the remote user's own acknowledgements of
// those frames are swallowed. The relay reaches the device and the remote user
// only through the operation table it gives at set-up.
//
// Everything runs in the module task; a tunnel belongs to one relay.
#pragma once

#include <cstddef>
#include <cstdint>

// Chunk kinds: the first byte of every chunk.
inline constexpr std::uint8_t CODESYS_TO_DEVICE = 0;
inline constexpr std::uint8_t CODESYS_ACK = 1;
inline constexpr std::uint8_t CODESYS_DATA = 2;       // length + 2 at most 127
inline constexpr std::uint8_t CODESYS_DATA_LONG = 3;  // length + 2 above 127
inline constexpr std::uint8_t CODESYS_OTHER = 4;
inline constexpr std::uint8_t CODESYS_TELNET = 5;

// Session states.
inline constexpr std::uint8_t CODESYS_STATE_M = 0;
inline constexpr std::uint8_t CODESYS_STATE_A = 1;  // acknowledging locally
inline constexpr std::uint8_t CODESYS_STATE_H = 2;  // window full, a block held
inline constexpr std::uint8_t CODESYS_STATE_D = 3;
inline constexpr std::uint8_t CODESYS_STATE_S = 4;  // start
inline constexpr std::uint8_t CODESYS_STATE_T = 5;  // throttled: remote chunks held until the device acknowledges

inline constexpr std::size_t CODESYS_BUFFER = 1000;
inline constexpr int CODESYS_RING = 10;
inline constexpr int CODESYS_WINDOW = 10;
// Bounds of the queue of held remote-user chunks: a device that never
// acknowledges must not make the queue grow without end.
inline constexpr std::size_t CODESYS_HOLD_MAX_BYTES = 64 * 1024;
inline constexpr int CODESYS_HOLD_MAX_CHUNKS = 64;

// What the relay does for the tunnel; each returns 0 or a failure (non-zero).
struct CodesysOps {
  // Writes bytes to the device socket.
  int (*to_device)(void* relay, const std::uint8_t* data, std::size_t length);
  // Sends one chunk (kind byte first) to the remote user as one message.
  int (*to_remote)(void* relay, const std::uint8_t* chunk, std::size_t length);
};

struct CodesysHeldChunk {
  CodesysHeldChunk* next;
  std::uint8_t kind;
  std::uint16_t block;
  std::uint32_t length;  // bytes behind the record, kind byte not included
};

struct CodesysTunnel {
  const CodesysOps* ops = nullptr;
  void* relay = nullptr;
  std::uint8_t state = CODESYS_STATE_S;
  std::int32_t frame_start = -1;    // buffer position of the current frame's first sync byte
  std::uint8_t kind = 0;            // chunk kind of the buffered bytes
  std::uint32_t frame_length2 = 0;  // frame length + 2
  std::uint32_t count = 0;          // frame bytes after the header so far
  std::uint16_t block = 0;          // of the current frame
  std::uint8_t parser = 0;          // frame parser state 0-11
  std::uint8_t debug = 0;
  std::uint8_t* buffer = nullptr;  // CODESYS_BUFFER bytes, tracked memory
  std::uint16_t used = 0;
  // Telnet escape: 0 none, 1 after 0xFF, 2 waiting for the option byte, 3 in a
  // sub-negotiation; where the escape began and the run of 0xFF inside one.
  std::uint16_t telnet = 0;
  std::uint16_t telnet_start = 0;
  std::uint16_t telnet_ff_run = 0;
  std::uint16_t ring[CODESYS_RING] = {};
  std::int32_t ring_read = 0;
  std::int32_t ring_write = 0;
  std::int32_t outstanding = 0;
  std::uint16_t held_block = 0;
  std::int32_t window = CODESYS_WINDOW;
  std::uint16_t throttle_ack = 0;  // the device acknowledgement expected in state 5
  CodesysHeldChunk* held_head = nullptr;
  CodesysHeldChunk* held_tail = nullptr;
  std::int32_t held_count = 0;
  std::size_t held_bytes = 0;
};

// Sets up a tunnel for a relay: 1, or 0 when the buffer cannot be allocated
// (the relay then goes without it). The session state starts at 4.
[[nodiscard]] int codesys_init(CodesysTunnel* tunnel, bool debug, const CodesysOps* ops, void* relay);

// Frees the buffer and the held chunks; the tunnel may be set up again.
void codesys_reset(CodesysTunnel* tunnel);

// Device bytes: cut into chunks, sent to the remote user, device data frames
// acknowledged locally as the state allows. 0 or the failure of a send or write.
[[nodiscard]] int codesys_handler_from_serial(CodesysTunnel* tunnel, const std::uint8_t* data, std::size_t length);

// One chunk of the remote user (kind byte first): forwarded to the device
// without its kind byte, held, or swallowed, as the state says. 0 or the
// failure of a write.
[[nodiscard]] int codesys_handler_to_serial(CodesysTunnel* tunnel, const std::uint8_t* chunk, std::size_t length);

// The block number in a chunk's bytes 4 and 5 (after its kind byte), a
// doubled 0xFF counting once; 0 when the chunk is shorter.
[[nodiscard]] std::uint16_t codesys_chunk_block(const std::uint8_t* bytes, std::size_t length);

// Debug letters of states and kinds.
[[nodiscard]] char codesys_state_letter(std::uint8_t state);
[[nodiscard]] char codesys_kind_letter(std::uint8_t kind);
