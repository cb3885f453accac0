// Stand-ins for the web configuration UI's services that the runtime core calls
// before the web server is built. Each has its real name and signature, returns
// what keeps its callers working, and logs at debug level that it is not built
// yet; the issue that builds the web server removes them here.
#pragma once

// Formats into a 16,000-byte buffer (a longer text is cut) and appends the text
// to the HTTP response being generated; returns the formatted length.
// Stand-in: there is no response, so the text is formatted and dropped.
int web_server_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
