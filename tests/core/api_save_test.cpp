// The configuration import of the web API when the settings cannot be
// written: the client gets an error status with a short reason instead of a
// 200 for a change the next start would lose, the file stays whole, and the
// change is taken back in memory too: the next GET does not show it and the
// next save does not write it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/test_hooks.h"
#include "tests/webui/web_fixture.h"

namespace {

using web_test::Answer;
using web_test::parse_answer;

class ApiSaveTest : public web_test::WebTest {
 protected:
  Answer post_config(const std::string& body) {
    return parse_answer(forward("POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)
                            .bytes);
  }
  std::string config_text() const { return brv_test::read_file(dir_.file("brv.txt")); }
  std::string get_config() { return get("/api/config").body; }
};

TEST_F(ApiSaveTest, SettingsThatCannotBeWrittenAreAnError) {
  set_param(PARAM_SERVER, "hq.example");
  ASSERT_EQ(flush_config(0), 0);
  const std::string before = config_text();
  hq_driver_test_clear_flags();

  vx_sys_fail(VX_SYS_FWRITE, ENOSPC, 0, -1);
  Answer a = post_config("{\"Name\": \"Not on disk\", \"AccessLevel\": \"3\"}");
  vx_sys_reset();
  EXPECT_EQ(a.status.rfind("HTTP/1.1 500 ", 0), 0u) << a.status;
  EXPECT_NE(a.body.find("could not be saved"), std::string::npos) << a.body;
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(hq_driver_test_flags() & (1u << 22), 0u) << "no reload of the old file";

  // Nothing of it is in force: the object read back has the old values, and
  // the next, unrelated save writes only its own change.
  const std::string shown = get_config();
  EXPECT_EQ(shown.find("Not on disk"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("AccessLevel"), std::string::npos) << shown;
  Answer b = post_config("{\"Domain\": \"d1\"}");
  EXPECT_EQ(b.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(config_text(), "Server=hq.example\nDomain=d1\n");
}

}  // namespace
