// XML/HTML escaping of text written into the web pages: '<' '>' '&' '"' (and, on
// request, newline as "<br>") become entities, while a numeric character
// reference already in the text ("&#8364;") passes unchanged, since the stored
// values carry their non-Latin-1 characters in that form.
//
// The escaper only cuts the text into pieces and hands them to a sink; where
// they go (a stream, the web answer being generated) is the writer's business
// (webui/xml_escape_print.h).
#pragma once

#include <cstddef>

// Takes one piece of the escaped text: the first len bytes of piece, then the
// whole of tail (a replacement entity, or ""). Returns the number of characters
// it counts as written.
using XmlEscapeSink = int (*)(void* context, const char* piece, std::size_t len, const char* tail);

// Escapes the text (none is taken as "") into the sink, piece by piece, so that
// a long text is never copied; with br a newline is written as "<br>". Returns
// the sum of the sink's counts.
int XML_escape_write(XmlEscapeSink sink, void* context, const char* text, int br);
