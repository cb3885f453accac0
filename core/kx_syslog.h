// The system log entry points that all of the agent module reports through.
#pragma once

#include <cstdarg>

void KX_syslog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void KX_vsyslog(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
