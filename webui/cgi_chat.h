// The chat page's route ("/cgi-bin/cgi_chat"): the store's size for the
// poller of the top frame, and the summary the setup assistant shows. The
// page itself (history, posting, clearing) comes with the chat page; until
// then its route answers that the page is not available.
#pragma once

#include <cstddef>

struct CgiVariable;

// Handles one request of the chat route (the nonce gate has passed).
void cgi_chat_xmain(CgiVariable* variables);

// The summary of the chat store ("Just updated", "Updated 5 minutes ago"),
// at most size - 1 characters; the store's size, 0 when it is empty or
// missing (the buffer is then empty).
long cgi_chat_get_info(char* buffer, std::size_t size);
