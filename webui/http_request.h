// The HTTP request parser of the web server as a pure function over the bytes
// received so far: it finds the request line, the header block and the body
// and says whether the request is malformed, needs more bytes, or is complete
// with so many bytes. It never changes the bytes; the server then cuts the
// pieces in place.
//
// Header names are matched whole, at the start of a header line and ignoring
// case, so that a header value holding "Content-Length:" changes nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

enum WsParseOutcome : int {
  WS_PARSE_MALFORMED = -1,  // answer 400 and close
  WS_PARSE_NEED_MORE = 0,   // wait for more bytes (400 once the peer has closed)
  WS_PARSE_COMPLETE = 1,    // `consumed` bytes form the request
};

// Positions are offsets into the parsed bytes.
struct WsRequestView {
  int post;             // 1 POST, 0 GET
  int version_seen;     // 1 once the version was read (minor is then valid)
  int minor;            // 1 when the digit after "HTTP/1." is above '0'
  int no_chunking;      // HTTP/1.0, or no User-Agent line
  int has_ims;          // a GET with an If-Modified-Since line
  std::size_t method_len;  // 3 or 4, the blank behind the method word
  std::size_t uri_off;     // the first '/'
  std::size_t uri_len;     // up to the blank behind it
  std::size_t header_off;  // the lines behind the request line
  std::size_t header_len;  // up to the empty line
  std::size_t header_end;  // the first CR of the "\r\n\r\n"
  std::size_t body_off;
  std::size_t body_len;
  std::size_t ims_off;     // If-Modified-Since value (blanks and tabs skipped)
  std::size_t ims_len;
  std::size_t consumed;    // body_off + body_len when complete
};

// Parses the bytes received so far. `final` means the peer has closed and no
// more will come (a POST without Content-Length then takes everything behind
// the header block). `limit` is the largest buffer the request may need; a
// Content-Length that cannot fit it is malformed at once.
[[nodiscard]] WsParseOutcome ws_parse_request(std::span<const char> data, bool final,
                                              std::size_t limit, WsRequestView* out);

// The value of the first header line of the block whose name is `name`
// (compared ignoring case, the ':' right behind it), with leading blanks and
// tabs skipped, up to the end of that line. False when there is none.
[[nodiscard]] bool ws_header_value(std::string_view block, std::string_view name,
                                   std::string_view* value);
