// A driver plug-in of the build tree loaded through its factories, for the plug-ins' unit
// tests: the file is found next to the test program, and COM_new<cls> / COM_delete<cls> are
// looked up in it. handle stays NULL (and dlerror() says why) when it cannot be loaded.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/drvfw/driver.h"

namespace plugin_test {

struct LoadedPlugin {
    LoadedPlugin(const char* relativePath, const std::string& cls) {
        char exe[PATH_MAX] = {};
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string dir = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("./x");
        dir.resize(dir.rfind('/'));
        handle = dlopen((dir + "/" + relativePath).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        create = reinterpret_cast<DRV_NEW_FN>(dlsym(handle, ("COM_new" + cls).c_str()));
        destroy = reinterpret_cast<DRV_DELETE_FN>(dlsym(handle, ("COM_delete" + cls).c_str()));
    }
    ~LoadedPlugin() {
        if (handle) dlclose(handle);
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;
    void* handle = nullptr;
    DRV_NEW_FN create = nullptr;
    DRV_DELETE_FN destroy = nullptr;
};

// The gateway plug-in, loaded once per test program, and the serial settings its tests give
// the PLC port (9600 bit/s, 8 data bits, no parity, RTU).
inline LoadedPlugin& GatewayPlugin() {
    static LoadedPlugin plugin("Protocol/Drivers/TXB_GWY/TXB_GWY.so", "CTXB_GWY");
    return plugin;
}
inline constexpr const char* kGatewayPort =
    "Speed=0096\r\nLength=2\r\nParity=1\r\nStop=1\r\nFlow=1\r\nSIOType=1\r\nMode=0";

}  // namespace plugin_test
