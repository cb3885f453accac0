// Proxy auto-discovery for multi-connect: the proxy auto-configuration script
// named by the ProxyAddress setting is fetched with a plain HTTP GET on a
// non-blocking socket of the multiplexer, and its string literals are scanned
// for "PROXY host:port" entries, which go to a callback one by one. The
// script is only scanned, never run. One fetch exists at a time.
#pragma once

struct SocketRecord;

// (entry "host:port" or none at the end, port, capabilities) -> 1 stop, 0 go
// on, negative: the fetch ended with nothing left to do (reported to the
// multiplexer as a broken link). The entry text may be changed in place.
using HqProxyFoundFn = int (*)(char* text, int port, int capabilities);

// Capabilities given with every entry: TLS to 443 and TLS over HTTP to 80.
inline constexpr int WPAD_PROXY_CAPABILITIES = 3;
inline constexpr int WPAD_BUFFER_SIZE = 32000;
inline constexpr int WPAD_REPLY_MAX = WPAD_BUFFER_SIZE - 1;

// Starts a fetch from the active setup's ProxyAddress (a leading '^' asks for
// the scan's debug lines): 1 started, 0 nothing to fetch or it could not start.
int find_web_proxies(HqProxyFoundFn callback);
// Starts a fetch from url ("http://" is needed unless force is set); a
// running fetch is stopped first. 1 under way, else 0.
int start_wpad(const char* url, HqProxyFoundFn callback, int force);
// The fetch's ready callback: 0, or 1 when the final report asked for it.
int wpad_ios_ready(SocketRecord* record, int connect_result);
// Ends a running fetch (nothing is reported).
void stop_wpad();

// Scans a script (length bytes, or up to a NUL byte) and reports its
// entries: 1 when a report asked to stop, else 0 (end of the text, or an
// unterminated comment or string).
int wpad_scan_script(const char* text, int length, HqProxyFoundFn callback, int verbose);
