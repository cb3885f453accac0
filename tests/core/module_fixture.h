// Shared set-up of tests that run the module's host record over a temporary
// install directory, and reading back what the record's log stored.
#pragma once

#include <string>

#include "core/lib/brv_lib.h"
#include "core/host_record.h"
#include "core/lib/kx_syslog.h"

namespace brv_test {

// Points the configuration and status paths at `dir` and builds the host
// record there; returns what building the record returned (0 on success).
inline int init_module_record(HostApi* record, const std::string& dir) {
  brv_lib_set_config_path(dir.c_str(), nullptr, 0);
  brv_lib_set_status_path(dir.c_str(), nullptr, 0);
  return brv_sdk_initialize(record, nullptr, dir.c_str(), dir.c_str(), dir.c_str());
}

// The record's stored log, debug lines included, one line per entry.
inline std::string stored_log(const HostApi& record) {
  std::string out;
  record.log.dump(
      &out,
      [](void* context, const LogEntry* entry, int /*remaining*/) {
        auto* text = static_cast<std::string*>(context);
        text->append(entry->text, entry->length);
        text->push_back('\n');
        return 0;
      },
      1, 0);
  return out;
}

}  // namespace brv_test
