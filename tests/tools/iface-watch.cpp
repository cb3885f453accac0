// A process around the interface code for tests: a host record with the real
// enumerator (or the fixture file named by BRV_IFACE_FIXTURE), the parameter
// store in memory, and line commands on stdin. Log lines and status exports
// are printed as they happen; every command ends with a line "done".
//
//   param NAME VALUE   set a setting (VALUE may be empty)
//   serial             SYSSerialNo: "serial TEXT", or "serial-terminated"
//   check              KX_ipchange_changed without address: "ipchange R"
//   tick ADDR          KX_ipchange_changed with ADDR as the local address
//   hosting            "hosting ADDR hostip=HOSTIP"
//   table              dump_interfaces of the accepted table
//   signals            "signals HEX" posted to the main loop, then cleared
//   quit
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <string>

#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/net/ifaces.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/status.h"
#include "core/test_hooks.h"
#include "tests/tools/tool_usage.h"

namespace {

void print_log(int level, const char* format, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::printf("log %d %s\n", level, buf);
  std::fflush(stdout);
}

void print_status(int colour, int code, const char*, const char* text) {
  std::printf("status %d %d %s\n", colour, code, text);
  std::fflush(stdout);
}

}  // namespace

constexpr const char* kUsage =
    "usage: iface-watch   (commands on stdin: param NAME VALUE | serial | check | tick ADDR |\n"
    "                      hosting | table | signals | quit)\n";

int main(int argc, char** argv) {
  if (argc > 1) {
    return tool_usage::asks_help(argv[1]) ? tool_usage::show(kUsage, true)
                                          : tool_usage::unknown_option("iface-watch", argv[1], kUsage);
  }
  static HostApi api{};
  api.log.entry = print_log;
  api.platform.export_status = print_status;
  brv_status_initialize(&api.status);
  brv_ifaces_initialize(&api.ifaces);
  KX_brv_api = &api;
  hq_driver_lend_hooks();
  KX_init_config(nullptr);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("param ", 0) == 0) {
      const std::string rest = line.substr(6);
      const std::size_t sp = rest.find(' ');
      const std::string name = rest.substr(0, sp);
      const std::string value = sp == std::string::npos ? "" : rest.substr(sp + 1);
      set_param(lookup_param(name.c_str()), value.c_str());
    } else if (line == "serial") {
      const char* s = SYSSerialNo(nullptr, nullptr);
      if (s != nullptr) {
        std::printf("serial %s\n", s);
      } else {
        std::printf("serial-terminated\n");
      }
    } else if (line == "check") {
      std::printf("ipchange %d\n", KX_ipchange_changed(nullptr, 0));
    } else if (line.rfind("tick ", 0) == 0) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(4567);
      inet_pton(AF_INET, line.c_str() + 5, &sa.sin_addr);
      std::printf("ipchange %d\n",
                  KX_ipchange_changed(reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
    } else if (line == "hosting") {
      std::printf("hosting %s hostip=%s\n", hosting_ip_str(), get_param(PARAM_HOSTIP));
    } else if (line == "table") {
      dump_interfaces(&ifaceIPInfo);
    } else if (line == "signals") {
      std::printf("signals %x\n", hq_query_signals(1, 0xFFFFFFFFu));
      hq_driver_test_clear_flags();
    } else if (line == "quit") {
      break;
    }
    std::printf("done\n");
    std::fflush(stdout);
  }
  KX_brv_api = nullptr;
  return 0;
}
