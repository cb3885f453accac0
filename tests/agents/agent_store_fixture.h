// Shared set-up of the agent record and manager tests: an empty parameter
// store with its log captured, the working directory in a temporary directory
// (where "agents.txt" is looked for), and a known appliance serial.
#pragma once

#include <string>
#include <vector>

#include "agents/agent_records.h"
#include "core/lib/kx_strings.h"
#include "core/store/params.h"
#include "link/acm_connect.h"
#include "tests/core/config_fixture.h"

namespace brv_test {

inline constexpr char kApplianceSerial[] = "0A1B2C123456-S2";

class AgentStoreTest : public ConfigInDirTest {
 protected:
  void SetUp() override {
    ConfigInDirTest::SetUp();
    saved_info_ = hq_driver_info;
    zstrncpy(hq_driver_info.serial_base, kApplianceSerial, sizeof hq_driver_info.serial_base);
    hq_driver_info.serial_base_length = static_cast<int>(sizeof kApplianceSerial - 1);
  }
  void TearDown() override {
    hq_driver_info = saved_info_;
    ConfigInDirTest::TearDown();
  }

  // Stores record lines in Agent1, Agent2, ... and empties the rest.
  static void store_slots(const std::vector<std::string>& lines) {
    for (int i = PARAM_AGENT_FIRST; i <= PARAM_AGENT_LAST; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - PARAM_AGENT_FIRST);
      set_param(i, k < lines.size() ? lines[k].c_str() : "");
    }
  }
  static std::string slot(int n) { return get_param(PARAM_AGENT_FIRST + n - 1); }

  DriverInfo saved_info_{};
};

}  // namespace brv_test
