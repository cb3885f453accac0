// The agents page ("/cgi-bin/cgi_hqplug"): the table of every configured
// device agent, its save, new and delete, and the parameter page of one agent
// built from the parameters its device profile defines. Passwords never reach
// the browser: a password field holds a mask of '*', the argument text of the
// list shows masks in place of "pass=" values and scrambled "~...~" tokens,
// and a mask that comes back unchanged keeps the stored text behind it.
#pragma once

struct CgiVariable;
struct AgentParameterItem;
struct TvxServiceItem;

// Handles one request of the agents route (the nonce gate has passed).
void cgi_hqplug_xmain(CgiVariable* variables);

// The value getter of a parameter-page submission: the request's "parm_%d";
// none when absent. The context is the page's, set while a submission is
// loaded (none: no mask is resolved).
const char* cgi_hqplug_value(int index, AgentParameterItem* item, TvxServiceItem* service,
                             void* context);

// The argument text with every "pass=" value (any case) and every scrambled
// "~...~" token replaced by '*' (one per character, at most 32), into out
// (size bytes, always terminated).
void cgi_hqplug_mask_cfg(const char* cfg, char* out, int size);

// The submitted argument text with each masked word that equals the masked
// form of a word of the stored text given back that stored word; into out
// (size bytes, always terminated).
void cgi_hqplug_unmask_cfg(const char* submitted, const char* stored, char* out, int size);
