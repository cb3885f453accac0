// The dispatcher of the small pages and the machine interfaces of the web
// server: the routes "api", "icon", "control", "config", "status" and "log"
// arrive here with their route key.
#pragma once

struct CgiVariable;

// Dispatches one request of those routes (POST flag as parsed).
void cgi_tiny_main(CgiVariable* variables, const char* key, int post);
