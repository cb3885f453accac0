// What mbhost and mbedit share: the usage error, the escapes of setting texts written on one
// line, and finding a driver plug-in's factory functions by its class name.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "platform/drvfw/driver.h"

namespace plugin_host {

// An option the program does not know (or an extra argument) is named with the usage, exit
// status 2, before anything is loaded: taken as a file name it would load or create the wrong one.
inline int UsageError(const char* program, const char* usage, const std::string& argument) {
    if (!argument.empty()) std::fprintf(stderr, "%s: unexpected argument %s\n", program, argument.c_str());
    std::fputs(usage, stderr);
    return 2;
}

// "\r", "\n", "\t" stand for those characters, "\" before any other character for that one.
inline std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out.push_back(c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// COM_new<class> and COM_delete<class> of the loaded plug-in; with no class given, the first of
// the known driver classes that it exports. false when there is none.
inline bool FindFactory(void* lib, const std::string& cls, DRV_NEW_FN* make, DRV_DELETE_FN* destroy) {
    static const char* const kClasses[] = {"CTXB_RESP", "CTXB_GWY"};
    for (const char* known : kClasses) {
        const std::string c = cls.empty() ? std::string(known) : cls;
        *make = reinterpret_cast<DRV_NEW_FN>(dlsym(lib, ("COM_new" + c).c_str()));
        *destroy = reinterpret_cast<DRV_DELETE_FN>(dlsym(lib, ("COM_delete" + c).c_str()));
        if (*make && *destroy) return true;
        if (!cls.empty()) break;
    }
    return false;
}

}  // namespace plugin_host
