// The "/api" endpoints of the web server with which local programs read the
// log and the status, read and write the configuration as one JSON object and
// ask for a reset, a factory reset, a reboot or a reconnect. They take no nonce (their clients do not
// hold one); configuration writes need the pages' save permission, and on
// local sockets a request that a browser sent on behalf of a foreign page is
// refused.
#pragma once

struct CgiVariable;

// Answers one "/api" request; the path is the request variable "URI", the
// method "Method", a POST body the variable "body".
void cgi_api(CgiVariable* variables);
