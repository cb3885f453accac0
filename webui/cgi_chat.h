// The chat page's route ("/cgi-bin/cgi_chat"): a shared scratchpad of local
// and remote users kept in the chat store. It answers the store's size for
// the poller of the top frame, the text added since an offset for an open
// page, and the page itself with an optional post ("/CLEAR" empties the
// store); and it gives the summary the setup assistant shows.
#pragma once

#include <cstddef>

struct CgiVariable;

// Handles one request of the chat route (the nonce gate has passed).
void cgi_chat_xmain(CgiVariable* variables);

// Writes the store from that offset as HTML (addresses as links, "/LINK"
// and "/IMAGE" lines as links and images); the offset reached, 0 when the
// store cannot be opened.
long dump_chat_history(long offset);

// Writes every character from '!' to '~' unchanged except those of
// "?&=%#;,+<>\\\"'", which like every other byte are written as "%xx".
void url_escape_print(const char* text);

// The summary of the chat store ("Just updated", "Updated 5 minutes ago"),
// at most size - 1 characters; the store's size, 0 when it is empty or
// missing (the buffer is then empty).
long cgi_chat_get_info(char* buffer, std::size_t size);
