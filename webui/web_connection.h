// The context of one web connection, shared by the HTTP server and the
// response writer: a multiplexed socket or a forwarding session of the central
// server, its request buffer and the pieces of the answer being written.
// Connections are pooled and reused; none is freed before the server stops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/net/ios.h"

struct dynbuf;

// Bytes of the per-connection output buffer that gathers small writes.
inline constexpr std::size_t WS_OUTPUT_BUFFER = 4096;

// A growable byte buffer of the answer in tracked memory.
struct WsBuffer {
  char* data;             // none until the first byte
  std::size_t length;     // bytes in use
  std::size_t allocated;  // bytes of the block
};

// Where the bytes of an answer go while it is being written.
enum WsResponseState : int {
  WS_RESP_HEADER = 0,       // header lines of the handler
  WS_RESP_HEADER_DONE = 1,  // status known, no body byte yet
  WS_RESP_COLLECT = 2,      // body gathered for a Content-Length answer
  WS_RESP_CHUNKED = 3,      // body sent as chunks while written
  WS_RESP_FINISH = 4,       // the answer is being finished
};

struct WebConnection {
  SocketRecord rec;          // first: the multiplexer's handle of the connection
  void* session;             // forwarding session; none for a socket connection
  unsigned char out[WS_OUTPUT_BUFFER];
  std::size_t out_fill;
  WebConnection* pool_next;
  WsBuffer status_line;
  WsBuffer headers;
  WsBuffer body;
  int resp_state;            // WsResponseState
  int status_code;
  int http_minor;            // 1: "HTTP/1.1" in the status line
  int keep_alive;
  int no_chunking;
  int post;
  dynbuf* request;           // limit 32768; kept through the pool, data freed per request
  // Kept beside the fields above: 1 while the connection sits in the pool (a
  // second hand-back is refused), and 1 while one of its requests is handled.
  int pooled;
  int handling;
  // Socket connections: the kernel tick of the last traffic (bytes read, an
  // answer finished or drained), for the idle time-out and for choosing the
  // quietest connection when the server is full.
  std::uint32_t last_active;
};

IOS_ASSERT_RECORD_FIRST(WebConnection, rec);
