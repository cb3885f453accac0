// Writing XML-escaped text into the web page being generated or into a stream.
// The page handlers write their pages to the task's standard output, so output
// to the standard output goes into the current web answer; the escaping itself
// is core/lib/xml_escape.h.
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
