// Shared set-up of the web server tests: a host record whose log lines are
// captured, a parameter store over a temporary configuration directory, and a
// recording forwarding session, so that whole requests can be fed through
// web_server_tvx_input and their answers read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/lib/brv_lib.h"
#include "core/store/config_file.h"
#include "core/lib/host_api.h"
#include "core/net/ios.h"
#include "core/store/params.h"
#include "core/store/test_hooks.h"
#include "core/store_links.h"
#include "link/link.h"
#include "link/test_hooks.h"
#include "platform/vx/vx.h"
#include "tests/support/test_support.h"
#include "webui/cgi_tmp.h"
#include "webui/http_server.h"

namespace web_test {

using brv_test::captured_log;
using brv_test::LogLine;

// What one forwarding session received: the answer bytes, and how often its
// stream was ended.
struct Session {
  std::string bytes;
  int ends = 0;
  std::vector<int> pieces;  // lengths of the deliveries, in order
};

inline std::map<void*, Session>& sessions() {
  static std::map<void*, Session> s;
  return s;
}

inline int record_forward(void* session, const void* data, int length) {
  Session& s = sessions()[session];
  if (length == 0) {
    ++s.ends;
  } else if (length > 0) {
    s.bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
    s.pieces.push_back(length);
  }
  return 0;
}

// A parsed answer: status line, header block (lines without the blank line),
// and the body with the framing removed.
struct Answer {
  std::string status;
  std::string headers;
  std::string body;
  bool chunked = false;
  bool complete = false;
};

inline Answer parse_answer(const std::string& raw) {
  Answer a;
  std::size_t eol = raw.find("\r\n");
  std::size_t end = raw.find("\r\n\r\n");
  if (eol == std::string::npos || end == std::string::npos) return a;
  a.status = raw.substr(0, eol);
  a.headers = raw.substr(eol + 2, end - eol);
  std::string rest = raw.substr(end + 4);
  a.chunked = a.headers.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
  if (a.chunked) {
    std::size_t p = 0;
    for (;;) {
      std::size_t le = rest.find("\r\n", p);
      if (le == std::string::npos) return a;
      std::size_t n = std::stoul(rest.substr(p, le - p), nullptr, 16);
      if (n == 0) {
        a.complete = rest.compare(le, 4, "\r\n\r\n") == 0 && le + 4 == rest.size();
        return a;
      }
      a.body += rest.substr(le + 2, n);
      p = le + 2 + n + 2;
    }
  }
  std::size_t cl = a.headers.find("Content-Length: ");
  if (cl != std::string::npos) {
    std::size_t n = std::stoul(a.headers.substr(cl + 16));
    a.body = rest.substr(0, n);
    a.complete = rest.size() == n;
  }
  return a;
}

inline bool has_line(const std::string& headers, const std::string& line) {
  return headers.find(line + "\r\n") != std::string::npos;
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx_sys_reset();
    KX_params_test_reset();
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = brv_test::capture_log_entry;
    brv_lib_set_config_path(dir_.path().c_str(), ".", 0);
    ASSERT_EQ(brv_config_initialize(&api_.config), 0);
    KX_brv_api = &api_;
    brv_register_store_hooks();
    ASSERT_EQ(KX_init_config(nullptr), 0);
    captured_log().clear();
    sessions().clear();
    link_test_set_tvx_sink(record_forward);
    KX_debug_level = 0;
  }

  void TearDown() override {
    link_test_set_tvx_sink(nullptr);
    StopTinyWebServer();
    IoSocketReset();
    cgi_free_tmp();
    KX_debug_level = 0;
    vx_sys_reset();
    KX_params_test_reset();
    brv_config_destroy(&api_.config);
    KX_brv_api = nullptr;
  }

  // Feeds the request through a fresh forwarding session in the given pieces
  // (all at once when none) and returns what the session received.
  Session& forward(const std::string& request, std::vector<std::size_t> cuts = {}) {
    void* handle = &session_tags_[next_tag_++ % kTags];
    sessions().erase(handle);
    WebConnection* c = web_server_tvx_connect(handle);
    EXPECT_NE(c, nullptr);
    std::size_t pos = 0;
    cuts.push_back(request.size());
    for (std::size_t cut : cuts) {
      web_server_tvx_input(c, request.data() + pos, static_cast<int>(cut - pos));
      pos = cut;
    }
    last_connection_ = c;
    return sessions()[handle];
  }

  Answer get(const std::string& path, const std::string& extra = "") {
    return parse_answer(forward("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n" +
                                extra + "Connection: close\r\n\r\n")
                            .bytes);
  }

  int logged(const std::string& text) const { return brv_test::count_log_holding(text); }

  std::string all_log() const {
    std::string s;
    for (const LogLine& l : captured_log()) s += l.text + "\n";
    return s;
  }

  static constexpr int kTags = 64;
  char session_tags_[kTags] = {};
  int next_tag_ = 0;
  WebConnection* last_connection_ = nullptr;
  brv_test::TempDir dir_;
  HostApi api_{};
};

}  // namespace web_test
