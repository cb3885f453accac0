// XML/HTML escaping of text written into the web pages: '<' '>' '&' '"' (and, on
// request, newline as "<br>") become entities, while a numeric character
// reference already in the text ("&#8364;") passes unchanged, since the stored
// values carry their non-Latin-1 characters in that form.
#pragma once

#include <cstdarg>
#include <cstdio>

// Writes the text escaped; with br a newline is written as "<br>". Output to the
// task's standard output goes into the web page being generated (through
// web_server_printf); output to any other stream is written to it. Returns the
// number of characters written to streams other than the standard output.
int XML_escape_fprint(std::FILE* stream, const char* text, int br);

// XML_escape_fprint to the page being generated, without br.
int XML_escape_print(const char* text);

// Formats into tracked memory, writes the text escaped without br and frees it.
// Nothing is written (result 0) when the text cannot be formatted.
int XML_escape_vfprintf(std::FILE* stream, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int XML_escape_fprintf(std::FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
