// The chat page, its background answers and the chat summary (see
// cgi_chat.h). A post is taken only from the body of a request that carries
// the page nonce; everything shown of the store is escaped, and addresses
// reach an href only percent-escaped, so that no stored text can leave the
// attribute or add markup.
#include "webui/cgi_chat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/lib/charset.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "link/event_log.h"
#include "webui/cgi_html.h"
#include "webui/cgi_page.h"
#include "webui/cgi_vars.h"
#include "webui/http_server.h"
#include "webui/response.h"
#include "webui/xml_escape_print.h"

namespace {

// Size and age in seconds of the store; size 0 when missing or no hook.
long chat_store_size(int* age) {
  *age = 0;
  const HostApi* api = KX_brv_api;
  // A host without the chat hook looks the same as an empty store.
  if (api == nullptr || api->chat.info == nullptr) return 0;
  const long size = api->chat.info(age);
  return size > 0 ? size : 0;
}

}  // namespace

namespace {

constexpr int kLineMax = 4000;
constexpr int kChatEvent = 15;
constexpr const char* kBlanks = "\r\n\t ";

bool web_address(const char* p) { return std::strncmp(p, "http://", 7) == 0 || std::strncmp(p, "https://", 8) == 0; }

// Writes n bytes of text escaped.
void escape_part(const char* text, std::size_t n) {
  // XML_escape_print takes terminated text, so the range is copied out in pieces of at most 255
  // bytes; 600 bytes go out as 255, 255 and 90.
  char piece[256];
  while (n > 0) {
    const std::size_t k = n < sizeof piece - 1 ? n : sizeof piece - 1;
    std::memcpy(piece, text, k);
    piece[k] = '\0';
    (void)XML_escape_print(piece);
    text += k;
    n -= k;
  }
}

// One stored line (its line end included) as HTML.
void dump_line(char* line) {
  const char* address = nullptr;
  bool command = false;
  bool image = false;
  if (std::strncmp(line, "/LINK", 5) == 0) {
    address = line + 5;
    command = true;
  } else if (std::strncmp(line, "/IMAGE", 6) == 0) {
    address = line + 6;
    command = image = true;
  } else {
    address = std::strstr(line, "http://");
    if (address == nullptr) address = std::strstr(line, "https://");
  }
  if (address == nullptr) {
    (void)XML_escape_print(line);
    return;
  }
  // Skips the blanks between a command word and its address. For an address found by strstr this
  // moves nothing.
  const char* start = address + std::strspn(address, kBlanks);
  if (!web_address(start)) {
    // Only a web address becomes a link or an image.
    (void)XML_escape_print(line);
    return;
  }
  // The text in front of an address is kept for ordinary lines; for a command the "/LINK" or
  // "/IMAGE" word is dropped.
  if (!command) escape_part(line, static_cast<std::size_t>(address - line));
  char* end = const_cast<char*>(start) + std::strcspn(start, kBlanks);
  char* label = end + std::strspn(end, " ");
  label[std::strcspn(label, "\r\n")] = '\0';
  *end = '\0';
  if (image) {
    web_server_send_chunk("<img src=\"", -1);
    url_escape_print(start);
    web_server_send_chunk("\" title=\"", -1);
    (void)XML_escape_print(label);
    web_server_send_chunk("\">\n", -1);
    return;
  }
  web_server_send_chunk("<a href=\"", -1);
  url_escape_print(start);
  web_server_send_chunk("\" target=\"_blank\" rel=\"noopener noreferrer\">", -1);
  if (command) {
    (void)XML_escape_print(label[0] != '\0' ? label : start);
    web_server_send_chunk("</a>\n", -1);
  } else {
    (void)XML_escape_print(start);
    // Puts back one space for those skipped between the address and the rest of the line.
    web_server_send_chunk("</a> ", -1);
    (void)XML_escape_print(label);
    web_server_send_chunk("\n", -1);
  }
}

// Appends the post (after its leading white space) to the store; "/CLEAR"
// empties the store first, and alone appends nothing.
void post_message(const char* message, const char* who) {
  const HostApi* api = KX_brv_api;
  if (api == nullptr) return;
  if (std::strncmp(message, "/CLEAR", 6) == 0) {
    if (api->chat.delete_file != nullptr) (void)api->chat.delete_file();
    // A "/CLEAR" followed only by blanks ends here. With more text behind it the whole message is
    // appended to the emptied store, the command word included.
    if (message[6 + std::strspn(message + 6, kBlanks)] == '\0') return;
  }
  if (api->chat.append == nullptr) return;
  char now[32];
  // The stamp is UTC, so stored times do not depend on the host's time zone.
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  (void)gmtime_r(&t, &tm);
  (void)std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &tm);
  (void)api->chat.append(now, who != nullptr && who[0] != '\0' ? who : "Anonymous", message);
}

// Logs each line of the post and queues the whole post as one event for the
// central server. Edits the message in place.
void report_message(char* message, const char* who, bool has_who) {
  char* p = message;
  while (*p != '\0') {
    // Each line is terminated in place just long enough to be logged, then the NUL becomes a tab,
    // which leaves the whole post as one line for the event. "a\r\nb" logs "a " and "b" and ends
    // up as "a \tb".
    char* line = p;
    while (*p != '\0' && *p != '\n' && *p != '\r') {
      if (*p == '\t') *p = ' ';
      ++p;
    }
    if (p[0] == '\r' && p[1] == '\n') {
      *p++ = ' ';
    }
    // The character is saved because the NUL written over it would otherwise look like the end of
    // the message.
    const char stop = *p;
    *p = '\0';
    if (line[0] != '\0') KX_syslog(KX_LOG_INFO, "Chat[%s]: %s", who != nullptr ? who : "", line);
    if (stop == '\0') break;
    *p++ = '\t';
  }
  char* text = latin1_to_utf8(message);
  // A post without a "who" field is reported as "admin", whereas a field that is present but empty
  // gives an empty source. Both converted texts belong to this function and are freed below.
  char* source = has_who ? latin1_to_utf8(who != nullptr ? who : "") : nullptr;
  (void)log_event_internal(kChatEvent, has_who ? (source != nullptr ? source : "") : "admin", "%s",
                           text != nullptr ? text : "");
  KX_free(text);
  KX_free(source);
}

// The script relies on curpos being declared before it. Each refresh sends curpos, and the answer
// is split at "<@@>": the HTML before it is appended and the number after it becomes the new
// curpos. An answer with no marker, or with nothing before it, changes nothing. The next request
// is scheduled only after an answer is handled, 2.5 seconds later with focus and 10 seconds
// without.
const char* const kChatScript =
    "var chat_window_open=true;"
    "function updateChatAlert(){try{var t=top.frames[1];if(t&&typeof t.last_chat_len!='undefined')"
    "t.last_chat_len=curpos;}catch(e){}}"
    "function chatFocused(){return document.hasFocus?document.hasFocus():true;}"
    "function startUpdate(){setTimeout(doUpdate,chatFocused()?2500:10000);}"
    "function doUpdate(){loadUrl('/cgi-bin/cgi_chat?refresh='+curpos+(chatFocused()?'&focus=1':''),"
    "updateChat);}"
    "function scrollChat(){var x=document.getElementById('xchat');if(x)x.scrollTop=x.scrollHeight;}"
    "function updateChat(data){if(data){var k=data.indexOf('<@@>');if(k>0){"
    "var c=document.getElementById('chat');c.insertAdjacentHTML('beforeend',data.substring(0,k));"
    "curpos=parseInt(data.substring(k+4),10)||curpos;scrollChat();updateChatAlert();}}startUpdate();}"
    "function readCookie(n){var a=document.cookie.split(';');for(var i=0;i<a.length;i++){"
    "var c=a[i].replace(/^\\s+/,'');if(c.indexOf(n+'=')==0)return decodeURIComponent(c.substring(n.length+1));}"
    "return '';}"
    "function onLoad(){var w=document.getElementById('who');if(w&&w.value==''){w.value=readCookie("
    "'LogChatInitials');if(w.value!='')document.getElementById('msg').focus();}scrollChat();"
    "updateChatAlert();startUpdate();}"
    "function checkSumbit(f){if(f.form)f=f.form;if(f.who.value==''){alert('Please supply your initials');f.who.focus();"
    "return false;}if(f.msg.value.length>16384){alert('Chat message is too big (max 16 KB)');return false;}"
    "f.msg.value=encode_unicode(f.msg.value);f.who.value=encode_unicode(f.who.value);"
    "document.cookie='LogChatInitials='+encodeURIComponent(f.who.value)+'; path=/cgi-bin';return true;}";

}  // namespace

void url_escape_print(const char* text) {
  static const char kSpecial[] = "?&=%#;,+<>\\\"'";
  char out[256];
  std::size_t n = 0;
  // Bytes are read as unsigned so that those from 0x80 up print as two hex digits instead of a
  // sign-extended value. A null text prints nothing.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p != nullptr && *p != 0; ++p) {
    // Reserves four bytes: three for an escape such as "%22" and one for the NUL that snprintf
    // adds. At n = 253 the buffer is sent first.
    if (n + 4 > sizeof out) {
      web_server_send_chunk(out, static_cast<int>(n));
      n = 0;
    }
    if (*p >= '!' && *p <= '~' && std::strchr(kSpecial, *p) == nullptr) {
      out[n++] = static_cast<char>(*p);
    } else {
      n += static_cast<std::size_t>(std::snprintf(out + n, sizeof out - n, "%%%02x", *p));
    }
  }
  if (n > 0) web_server_send_chunk(out, static_cast<int>(n));
}

long dump_chat_history(long offset) {
  const HostApi* api = KX_brv_api;
  // All three hooks are checked before opening, so a stream that was opened can also be read and
  // closed.
  if (api == nullptr || api->chat.open == nullptr || api->chat.read_line == nullptr || api->chat.close == nullptr) {
    return 0;
  }
  std::FILE* stream = api->chat.open(offset);
  if (stream == nullptr) return 0;
  // If this allocation fails no lines are shown, but the stream is still closed below.
  char* line = static_cast<char*>(KX_malloc(kLineMax + 1));
  if (line != nullptr) {
    while (api->chat.read_line(stream, line, kLineMax + 1) == 1) dump_line(line);
    KX_free(line);
  }
  // The result of close is the position reached, which callers use as the offset of the next dump.
  return api->chat.close(stream);
}

void cgi_chat_xmain(CgiVariable* variables) {
  if (CGI_var_get("poll", variables) != nullptr) {
    int age = 0;
    CGI_Header(CGI_PAGE_TEXT);
    (void)web_server_printf("%ld", chat_store_size(&age));
    CGI_Footer();
    return;
  }
  if (const char* refresh = CGI_var_getvalue("refresh", variables); refresh != nullptr) {
    // Text that is not a number gives 0, which dumps the history from its start.
    const long from = std::strtol(refresh, nullptr, 10);
    CGI_Header(CGI_PAGE_TEXT);
    const long reached = dump_chat_history(from);
    // The marker is sent only when the position moved. From 1200 to 1260 the answer is the new
    // lines followed by "<@@>1260"; with nothing new it carries no marker and the browser keeps
    // its position.
    if (reached != from) (void)web_server_printf("<@@>%ld", reached);
    CGI_Footer();
    return;
  }
  constexpr std::uint32_t kPosted = CGI_SRC_BODY | CGI_NONCE_BODY;
  char* message = const_cast<char*>(CGI_var_getvalue_from("msg", variables, kPosted));
  // The variable itself is kept, not just its value, so that report_message can tell a missing
  // field from an empty one.
  const CgiVariable* who_var = CGI_var_get_from("who", variables, kPosted);
  const char* who = who_var != nullptr ? who_var->value : nullptr;
  // A post of blanks only becomes empty here and is neither stored nor reported.
  if (message != nullptr) message += std::strspn(message, kBlanks);
  // Stored before the page is written, so the history dumped below already contains the new post.
  if (message != nullptr && message[0] != '\0') post_message(message, who);

  CGI_Header(CGI_PAGE_INFO | CGI_HDR_ONLOAD, "onLoad();");
  CGI_help_section(variables, "%s", "log.chat");
  f_HEADER("Chat / Scratchpad");
  CGI_start_form_submit(nullptr, "/cgi-bin/cgi_chat", "checkSumbit(this)");
  CGI_start_table(nullptr, "width=\"100%\"");
  web_server_send_chunk(
      "<tr><td><div id=\"xchat\" style=\"border: 1px solid black; height: 300px; width: 600px; overflow-x:hidden; "
      "overflow-y:visible;\"><pre id=\"chat\" style=\"white-space: pre-wrap; word-wrap: break-word;\">",
      -1);
  // Handed to the script further down, so the first refresh asks only for what was added after
  // this dump.
  const long curpos = dump_chat_history(0);
  web_server_send_chunk(
      "</pre></div></td></tr><tr><td><p>Your initials: <input name=\"who\" id=\"who\" type=\"text\" size=\"10\" "
      "value=\"",
      -1);
  // Looked up without the kPosted restriction, since it only prefills the input field and is not
  // used as the author of a post.
  const char* shown_who = CGI_var_getvalue("who", variables);
  if (shown_who != nullptr) (void)XML_escape_print(shown_who);
  web_server_send_chunk(
      "\"></td></tr><tr><td><p>Enter your message here. Click on Send to submit:</td></tr><tr><td>", -1);
  CGI_textarea("msg", -1, 65, 4, 0, "");
  web_server_send_chunk("</td></tr><tr><td>", -1);
  // The returned value is put back after the buttons, so the changed spacing stays local to them.
  const int spacing = CGI_set_button_spacing(2);
  CGI_submit_button("Send", "send", -1, 0);
  if (CGI_var_get("back", variables) != nullptr) {
    CGI_js_button("Close", "closew", "%s",
                  "if (document.getElementById('msg').value == '' || confirm('Really close window?')) { "
                  "window.opener=self; window.close(); }");
  }
  (void)CGI_set_button_spacing(spacing);
  web_server_send_chunk("</td></tr>", -1);
  CGI_end_table();
  CGI_end_form(nullptr);
  CGI_focus(shown_who != nullptr && shown_who[0] != '\0' ? "msg" : "who");
  CGI_start_script();
  (void)web_server_printf("var curpos=%ld;", curpos);
  web_server_send_chunk(kChatScript, -1);
  CGI_end_script();
  CGI_Footer();

  // Runs last because it edits the message in place; post_message needs the text with its line
  // ends intact.
  if (message != nullptr && message[0] != '\0') report_message(message, who, who_var != nullptr);
}

long cgi_chat_get_info(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  int age = 0;
  const long length = chat_store_size(&age);
  if (length == 0) return 0;
  // A negative age, as from a store stamped in the future, counts as just updated.
  if (age < 0) age = 0;
  if (age < 30) {
    std::snprintf(buffer, size, "Just updated");
    return length;
  }
  // Each unit is kept until its count is large enough that rounding down loses little: 119 minutes
  // stays in minutes and 120 becomes "2 hours"; 48 hours stays and 49 becomes "2 days".
  const int minutes = age / 60;
  const int days = age / 86400;
  const char* unit;
  int n;
  if (age < 60) {
    unit = "second";
    n = age;
  } else if (minutes < 120) {
    unit = "minute";
    n = minutes;
  } else if (minutes / 60 <= 48) {
    unit = "hour";
    n = minutes / 60;
  } else if (days <= 92) {
    unit = "day";
    n = days;
  } else if (days / 30 <= 24) {
    // Months count as 30 days and years as 360, so 93 days reads "3 months" and 750 days, being 25
    // months, reads "2 years".
    unit = "month";
    n = days / 30;
  } else {
    unit = "year";
    n = days / 360;
  }
  // With these limits a count of 1 occurs only for minutes, at ages from 60 to 119 seconds.
  std::snprintf(buffer, size, "Updated %d %s%s ago", n, unit, n == 1 ? "" : "s");
  return length;
}
