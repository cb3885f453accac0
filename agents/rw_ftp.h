// FTP control-line rewriting for relayed FTP sessions: the PORT, EPRT and 227
// lines name an address and port for the data connection, which the far side
// cannot reach unchanged, so the relay puts its own addresses in. Two layers:
// the line layer (parse and rebuild one line, pure functions, and the line
// assembler that splits a relay's byte stream into lines, keeps a partial line
// per direction and falls back to pass-through) serves both the dynamic relays
// of remote-user sessions and the static relays; the dynamic relays' rewriter
// (`ftp_handler`) sits on top and reaches its sockets and its session only
// through the operation table the relay gives it.
//
// Everything runs in the module task; a state record belongs to one relay.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// One line
// ---------------------------------------------------------------------------

// A line holds at most this many bytes with its line feed; a longer one sends
// the relay into pass-through.
inline constexpr std::size_t FTP_LINE_MAX = 2048;
// Only lines of this many bytes (line feed included) are looked at for rewriting.
inline constexpr std::size_t FTP_REWRITE_MIN = 10;
inline constexpr std::size_t FTP_REWRITE_MAX = 100;
// A rewritten line longer than this is not used: the line passes unchanged.
inline constexpr std::size_t FTP_NEW_LINE_MAX = 255;

enum class FtpLineKind : std::uint8_t { none, port, eprt, pasv };

// What ftp_parse_address_line found in a line. Positions are byte offsets in
// the line.
struct FtpAddressLine {
  FtpLineKind kind = FtpLineKind::none;
  std::uint32_t address = 0;  // network order
  std::uint16_t port = 0;     // host order, 1-65535
  char delimiter = 0;         // EPRT
  std::size_t head = 0;       // 227: bytes up to and including '('
  std::size_t tail = 0;       // 227: first byte after ')'; EPRT: first byte after the port's delimiter
};

// True when the whole line (with its line feed) is one to rewrite: 10 to 100
// bytes, beginning "PORT " or "EPRT " in any case or "227 " exactly, with
// fields that parse: PORT h1,h2,h3,h4,p1,p2 up to the line end (a CR before
// the line feed allowed); 227 the same six numbers between '(' and ')'; EPRT
// <d>1<d>dotted address<d>port<d> with any delimiter. Every number is 0-255
// and the port 1-65535; anything else leaves the line alone.
[[nodiscard]] bool ftp_parse_address_line(const char* line, std::size_t length, FtpAddressLine* out);

// Builds the line with the address (network order) and port put in: PORT
// "PORT %lu,%lu,%lu,%lu,%u,%u\r\n"; 227 the old text up to '(', the six numbers,
// ')' and the old text after it; EPRT "EPRT " d "1" d address d port d and the
// old text after that. The new length, or 0 when it would be longer than
// FTP_NEW_LINE_MAX or than room (nothing past room is written).
[[nodiscard]] std::size_t ftp_build_address_line(const char* line, std::size_t length, const FtpAddressLine& parsed,
                                                 std::uint32_t address, std::uint16_t port, char* out,
                                                 std::size_t room);

// How much of a line may be logged: a line beginning "PASS" (any case) shows
// its first 4 characters only; other lines without their line end.
[[nodiscard]] std::size_t ftp_loggable_length(const char* line, std::size_t length);

// ---------------------------------------------------------------------------
// Line assembler
// ---------------------------------------------------------------------------

// Directions: toward the device is what the remote side sent.
inline constexpr int FTP_FROM_DEVICE = 0;
inline constexpr int FTP_TOWARD_DEVICE = 1;

// A partial line held until its line feed arrives; the buffer (FTP_LINE_MAX
// bytes, tracked memory) is taken on first need and kept until ftp_lines_free.
struct FtpHeldLine {
  char* bytes = nullptr;
  std::uint16_t length = 0;
};

struct FtpLineState {
  FtpHeldLine held[2];           // indexed by direction
  std::uint8_t passthrough = 0;  // once set, every byte passes unchanged for good
};

// Results of an address-line hook besides 0 (go on) and a failure (> 0).
inline constexpr int FTP_TOOK_REST = -1;  // the hook kept the rest of the block itself

struct FtpLineHooks {
  // Passes bytes of a direction on unchanged; 0 or the failure.
  int (*pass)(void* context, int direction, const char* data, std::size_t length);
  // An address line (parsed) of a direction, with the rest of the block behind
  // it. The hook passes the line on itself, rewritten or not. Returns 0, a
  // failure (> 0, which ends the feed), or FTP_TOOK_REST when it has taken the
  // rest of the block as well (the feed ends with 0).
  int (*address_line)(void* context, int direction, const char* line, std::size_t length, const FtpAddressLine& parsed,
                      const char* rest, std::size_t rest_length);
  // Optional: every whole line, already cut to what may be logged.
  void (*log_line)(void* context, int direction, const char* text, std::size_t length);
};

// Feeds one block of one direction: held bytes first, then whole lines
// (unchanged runs go out together through pass, address lines through
// address_line), the rest held. 2048 bytes without a line feed, or no memory
// for a held line, switch to pass-through: what was gathered and the rest go
// out unchanged, and the other direction's held bytes go out to that direction
// at once. Returns 0 or the first failure of a hook.
[[nodiscard]] int ftp_lines_feed(FtpLineState* state, int direction, const char* data, std::size_t length,
                                 const FtpLineHooks& hooks, void* context);

// Switches to pass-through now, passing held bytes of both directions on.
[[nodiscard]] int ftp_lines_passthrough(FtpLineState* state, const FtpLineHooks& hooks, void* context);

// Frees the held-line buffers (the relay's close).
void ftp_lines_free(FtpLineState* state);

// ---------------------------------------------------------------------------
// One-shot data listener of a dynamic relay
// ---------------------------------------------------------------------------

// What a relay needs to open the listener that a rewritten PORT or EPRT line
// toward the device points at. The relay opens it on bind_address with a port
// of the system's choice, reports announced_port instead of the real one when
// a connection comes, and takes only a connection from allowed_peer: any other
// peer is closed and leaves the listener waiting for the device.
struct FtpDataListenerRequest {
  std::uint32_t bind_address = 0;    // network order: the appliance's device-side address
  std::uint32_t allowed_peer = 0;    // network order: the device
  std::uint16_t announced_port = 0;  // host order: the port the remote side named
};

// True when a connection from peer_address (network order) is the one the
// listener waits for.
[[nodiscard]] bool ftp_data_listener_accepts(const FtpDataListenerRequest& request, std::uint32_t peer_address);

// Payload of the data-port request that asks the remote-user client to accept
// data connections on a port: {2, 0, port as 16-bit little-endian}.
inline constexpr std::size_t FTP_DATA_PORT_PAYLOAD = 4;
void ftp_data_port_payload(std::uint16_t port, std::uint8_t out[FTP_DATA_PORT_PAYLOAD]);

// ---------------------------------------------------------------------------
// The dynamic relays' rewriter
// ---------------------------------------------------------------------------

// What the relay does for the rewriter; each returns 0 or a failure (> 0).
struct FtpRelayOps {
  // Writes to the device socket (ios_write).
  int (*to_device)(void* relay, const char* data, std::size_t length);
  // Sends to the remote user (the relay's data send).
  int (*to_remote)(void* relay, const char* data, std::size_t length);
  // Toward the device on a relay made from an `ftp` profile line: opens the
  // one-shot data listener (a server-relay listener of the session) and
  // returns its local port, 0 when none could be made.
  std::uint16_t (*open_data_listener)(void* relay, const FtpDataListenerRequest& request);
  // From the device: the device named a data port in a rewritten line (kind
  // says which line) that the remote side will connect to: the relay allows it
  // for the device and asks a client of protocol version 4 or higher to accept
  // data connections on it (the data-port request). 0 or the send's failure.
  int (*data_port_announced)(void* relay, std::uint16_t port, FtpLineKind kind);
};

// The FTP state of one dynamic relay, cleared at open with ftp_rewriter_init.
struct FtpRewriter {
  FtpLineState lines;
  const FtpRelayOps* ops = nullptr;
  void* relay = nullptr;
  int device_fd = -1;
  std::uint32_t own_address = 0;       // network order, learned from the device socket on first use
  std::uint32_t device_address = 0;    // network order, the device: the only peer a data listener takes
  std::uint32_t external_address = 0;  // network order, how the remote side knows the device; 0 none
  std::uint8_t started = 0;
  std::uint8_t listeners = 0;  // the relay was made from an `ftp` profile line
  std::uint8_t debug = 0;
};

// Sets up the state: device_fd is the relay's connected device socket (its
// local address is learned on first use), external_address the agent relay's
// remote address (0 when none), listeners whether lines toward the device get
// a data listener, debug the relay's verbose flag.
void ftp_rewriter_init(FtpRewriter* rw, const FtpRelayOps* ops, void* relay, int device_fd,
                       std::uint32_t device_address, std::uint32_t external_address, bool listeners, bool debug);

// Rewrites and passes on one block of relay data. Returns 0, or the non-zero
// result of a failed write or send (the relay then closes).
[[nodiscard]] int ftp_handler(FtpRewriter* rw, const char* data, std::size_t length, int toward_device);

// Frees what the state holds (the relay's close); the state may be set up again.
void ftp_rewriter_free(FtpRewriter* rw);
