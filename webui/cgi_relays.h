// The relay pages ("/cgi-bin/cgi_hqrelay?type=device" and "?type=server"):
// the static relays of one kind as an editable table (new, edit, delete),
// with the relays the agents define listed read-only above them. Device
// relays and server relays share the 50 relays of the appliance; server
// relays have no more than their 10 slots. A save that would not store every
// record is refused. Records read from "relays.txt" or "servers.txt" are
// shown read-only: the store's file takes precedence over what a save writes.
#pragma once

struct CgiVariable;
struct RelayMapEntry;

inline constexpr int RELAY_PAGE_TOTAL = 50;
inline constexpr int RELAY_PAGE_SERVER_SLOTS = 10;

// The page handler; always an info page.
void cgi_hqrelay_xmain(CgiVariable* variables);

// The number of relays the kind (0 device, 1 server) may hold beside the
// other kind's count.
[[nodiscard]] int relay_page_capacity(int kind, int other_count);

// A select of the protocols (none: HqRelayGetProtocols); a current protocol
// that is not among them is added as a further option, and 0 returned (else
// non-zero).
int CGI_relay_proto_select(const char* name, int index, const char* current, int flags, const char* extra,
                           const char* const* protocols);

// The idle time-out as the table shows it: "%uh" whole hours, "%u" up to 60
// seconds, "%um" whole minutes, else seconds; empty for 0.
void relay_timeout_text(int seconds, char* out, int size);
// The time-out typed into the form: a non-zero number times 60 with an "m"
// in the text, else times 3600 with an "h".
[[nodiscard]] int relay_timeout_value(const char* text);
// The serial of a new relay: "#%02d" of the smallest number not below first
// and above the number after the last '#' of every serial ("#R" serials count
// as 0).
void relay_new_serial(RelayMapEntry* const* map, int count, int first, char* out, int size);
