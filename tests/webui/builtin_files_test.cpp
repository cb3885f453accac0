// The built-in file table (names, types, the NUL behind each file, image
// sizes from the file headers, what the pages rely on in the frame set,
// script library and style sheet) and the template language of the help text.
#include "webui/builtin_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/webui/web_fixture.h"
#include "webui/response.h"

namespace {

using web_test::parse_answer;

// Takes exactly the table's length in bytes instead of stopping at a NUL, so binary content comes
// out whole. The pointer is used unchecked: a null row ends the test program, not just the one
// check.
std::string content(const BuiltinFile* row) {
  return std::string(reinterpret_cast<const char*>(row->data), row->length);
}

// Passes no fallback name, so an unknown name gives a null row. The expectation only records the
// failure and the null is still returned, so a caller that must not go on with it asserts again.
const BuiltinFile* row(const char* name) {
  const BuiltinFile* r = find_fixed_page(name, nullptr);
  EXPECT_NE(r, nullptr) << name;
  return r;
}

// PNG stores its numbers with the high byte first: 00 00 03 03 is 3 * 256 + 3 = 771. Widening
// before the shift keeps a first byte of 0x80 or more out of the sign bit of an int.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Pins the order as well as the contents, since expected[] is compared index by index. A file
// added, dropped or moved in the table needs the same change here and in the two places that use
// 37.
TEST(BuiltinFiles, TableOrderTypesAndTerminators) {
  const struct {
    const char* name;
    int mime;
  } expected[] = {
      {"style.css", 8},     {"jslib.js", 7},      {"index.html", 0},   {"help.html", 0},
      {"terms.html", 0},    {"model.png", 3},     {"topleft.png", 3},  {"toplfill.png", 3},
      {"toprfill.png", 3},  {"topright.png", 3},  {"watermark.png", 3}, {"wastebin.gif", 2},
      {"properties.gif", 2}, {"devrelay.png", 3}, {"srvrelay.png", 3}, {"oxlogpull.png", 3},
      {"oxlogpush.png", 3}, {"appl.gif", 2},      {"as00.gif", 2},     {"as01.gif", 2},
      {"as02.gif", 2},      {"as10.gif", 2},      {"as11.gif", 2},     {"as12.gif", 2},
      {"as20.gif", 2},      {"as21.gif", 2},      {"as22.gif", 2},     {"as30.gif", 2},
      {"as40.gif", 2},      {"attn.gif", 2},      {"xml.gif", 2},      {"refresh.gif", 2},
      {"progress.gif", 2},  {"favicon.ico", 4},   {"robots.txt", 1},   {"credits.html", 0},
      {"lic-30a06bf58ff9848d89dab6044b1de0ca.txt", 1},
  };
  // Has to stop the test on a mismatch, because the loop below indexes expected[] with the table's
  // own count and a longer table would read past its end.
  ASSERT_EQ(web_page_count, 37);
  for (int i = 0; i < web_page_count; ++i) {
    const BuiltinFile& r = web_page_data[i];
    EXPECT_STREQ(r.name, expected[i].name) << i;
    EXPECT_EQ(r.mime, expected[i].mime) << r.name;
    EXPECT_GT(r.length, 0u) << r.name;
    // The byte at index length lies just behind the counted content. It must exist and be zero,
    // and it is not part of the length.
    EXPECT_EQ(r.data[r.length], 0) << r.name;
  }
  // One more row follows the counted ones, and its null name marks the end of the table.
  EXPECT_EQ(web_page_data[37].name, nullptr);
  // Names are compared with their case, so the capitals match nothing, and without a fallback the
  // result is null.
  EXPECT_EQ(find_fixed_page("STYLE.CSS", nullptr), nullptr);
  // Compares pointers: the fallback has to give the very row of the table, not a copy of it.
  EXPECT_EQ(find_fixed_page("nosuchfile", "index.html"), row("index.html"));
}

TEST(BuiltinFiles, ImageSizesMatchTheirRoles) {
  const struct {
    const char* name;
    std::uint32_t w, h;
  } sizes[] = {
      {"model.png", 771, 52},     {"topleft.png", 16, 52},    {"toplfill.png", 1, 52},
      {"toprfill.png", 1, 52},    {"topright.png", 16, 52},   {"watermark.png", 1, 1},
      {"devrelay.png", 741, 99},  {"srvrelay.png", 741, 99},  {"oxlogpull.png", 358, 140},
      {"oxlogpush.png", 358, 140}, {"wastebin.gif", 16, 16},  {"properties.gif", 18, 16},
      {"appl.gif", 16, 16},       {"as00.gif", 8, 16},        {"as40.gif", 8, 16},
      {"attn.gif", 16, 16},       {"xml.gif", 16, 16},        {"refresh.gif", 15, 15},
      {"progress.gif", 150, 13},
  };
  for (const auto& s : sizes) {
    const BuiltinFile* r = row(s.name);
    ASSERT_NE(r, nullptr);
    const unsigned char* d = r->data;
    // Rows that are not PNG are read as GIF, so a file of a third type in sizes[] would fail at
    // the GIF signature.
    if (r->mime == WEB_MIME_PNG) {
      // The 16 bytes are the 8-byte signature, the chunk length 13 and the chunk name IHDR. Only
      // when they match do offsets 16 and 20 hold the width and the height, hence the assertion.
      ASSERT_EQ(std::memcmp(d, "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), 0) << s.name;
      EXPECT_EQ(be32(d + 16), s.w) << s.name;
      EXPECT_EQ(be32(d + 20), s.h) << s.name;
    } else {
      ASSERT_EQ(std::memcmp(d, "GIF89a", 6), 0) << s.name;
      // GIF puts its sizes right behind the 6-byte signature with the low byte first: a width of
      // 150 is 96 00 in hex, read as 0x96 + 0 * 256.
      EXPECT_EQ(d[6] | (d[7] << 8), static_cast<int>(s.w)) << s.name;
      EXPECT_EQ(d[8] | (d[9] << 8), static_cast<int>(s.h)) << s.name;
    }
  }
  // The lamps all come as GIFs of the same size.
  for (const char* code : {"01", "02", "10", "11", "12", "20", "21", "22", "30"}) {
    // The joined name is a temporary that lives until the end of this statement. That is enough,
    // as the row that comes back belongs to the table.
    const BuiltinFile* r = row((std::string("as") + code + ".gif").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->data[6], 8);
  }
  // The icon holds 16, 32, 48 and 256 pixels (256 is written as 0).
  const unsigned char* ico = row("favicon.ico")->data;
  // An icon file has type 1 at offset 2 and its image count at offset 4. Both are asserted before
  // the loop reads four directory entries.
  ASSERT_EQ(ico[2] | (ico[3] << 8), 1);
  ASSERT_EQ(ico[4] | (ico[5] << 8), 4);
  const int dims[] = {16, 32, 48, 0};
  // Directory entries take 16 bytes each and start behind the 6-byte header, with the width in the
  // first byte, so the offsets read are 6, 22, 38 and 54.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ico[6 + 16 * i], dims[i]) << i;
}

TEST(BuiltinFiles, WhatThePagesRelyOn) {
  const std::string index = content(row("index.html"));
  for (const char* piece :
       {"<title>Brevant</title>", "href=\"/style.css\"", "href=\"/favicon.ico\"", "rows=\"52,20,16,*\"",
        "cols=\"*,771,*\"", "src=\"/menu?logo=b\"", "src=\"/menu?logo=t\" name=\"toplogo\"",
        "src=\"/menu?logo=w\"", "src=\"/menu\" name=\"topmenu\"", "src=\"/menu?About\" name=\"submenu\"",
        "src=\"/menu?info=Browser\" name=\"content\" scrolling=\"auto\"", "<noframes>"}) {
    // Plain text search: the quotes, the spacing and the order of attributes in a piece must be
    // just as the page writes them.
    EXPECT_NE(index.find(piece), std::string::npos) << piece;
  }
  const std::string js = content(row("jslib.js"));
  for (const char* name :
       {"noncify", "activateContent", "reloadContent", "helpWindow", "loadUrl", "loadTVX",
        "rebootProbe", "rebootCallback", "ckobj", "ckform", "tafocus", "submitProcessForm", "dconfirm",
        "expandCollapse", "dragStart", "dragDo", "dragEnd", "displayLoadingMsg", "hideLoadingMsg",
        "encode_unicode", "decode_unicode"}) {
    // The word in front finds the definition and not a call, and the bracket behind keeps a longer
    // name with the same beginning from passing.
    EXPECT_NE(js.find(std::string("function ") + name + "("), std::string::npos) << name;
  }
  for (const char* text : {"var nonce = \"\"", "var reboot_initiated", "Thu, 01 Jan 1970 00:00:00 GMT",
                           "\"ima_help\"", "width=790,height=575", "Are you sure you want to delete this "}) {
    EXPECT_NE(js.find(text), std::string::npos) << text;
  }
  const std::string css = content(row("style.css"));
  for (const char* cls :
       {"body.info", "body.xmp", "body.topmenu", "body.submenu", "table.info", "table.list", "tr.header",
        "tr.spacer", "tr.generic", "tr.generic_alt", "tr.active", "tr.active_alt", "tr.error",
        "tr.error_alt", "tr.userdisabled", "tr.userdisabled_alt", "tr.new", "td.header", "td.match",
        "td.target", "td.nowrap", ".button", ".ulink", ".rdonly", ".unused"}) {
    EXPECT_NE(css.find(cls), std::string::npos) << cls;
  }
  // Compared as a whole with its last line feed. The include row of the Directives test spells out
  // the same text, so the two change together.
  EXPECT_EQ(content(row("robots.txt")), "User-agent: *\nDisallow: /\n");
  const std::string credits = content(row("credits.html"));
  EXPECT_NE(credits.find("2002.01.10"), std::string::npos);
  EXPECT_NE(credits.find("/lic-30a06bf58ff9848d89dab6044b1de0ca.txt"), std::string::npos);
  EXPECT_NE(content(row("terms.html")).find("Kastell Automation"), std::string::npos);
}

class TemplateTest : public web_test::WebTest {
 protected:
  // Runs the text through the template code as if it were a built-in page. The row made here only
  // points into the text, which must therefore outlive patch_file_send; c_str() also supplies the
  // NUL that the table keeps behind each file.
  std::string render(const std::string& text) {
    BuiltinFile file{"test.html", reinterpret_cast<const unsigned char*>(text.c_str()),
                     static_cast<std::uint32_t>(text.size()), 0};
    WebConnection* c = web_server_tvx_connect(&tag_);
    c->http_minor = 1;
    c->no_chunking = 1;
    // patch_file_send is given no connection, so the current one must be set before it runs. It is
    // unset again before the close, so that the global does not go on naming a closed connection.
    web_server_set_current(c);
    web_server_header_done(200);
    patch_file_send(&file);
    finalize_ws_response(c);
    web_server_set_current(nullptr);
    web_server_tvx_close(c);
    std::string body = parse_answer(web_test::sessions()[&tag_].bytes).body;
    // The next render uses the same tag as its key, so bytes left here would mix with its answer.
    web_test::sessions().clear();
    return body;
  }
  // Only the address counts, as the key of the forwarded session.
  char tag_ = 0;
};

// A directive counts only right behind a line feed and is removed up to its own line feed, which
// stays: "a", an IF line and "A" give "a", an empty line and "A". ELSE flips between copying and
// skipping even with no IF before it, and while skipping neither includes nor the year are
// written.
TEST_F(TemplateTest, Directives) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", "no directives", "no directives"},
      {"year", "(c) @YEAR@ x", "(c) 2022 x"},
      {"single at", "mail@example", "mail@example"},
      {"if else end", "a\n@@IF:anything\nA\n@@ELSE\nB\n@@END\nz", "a\n\nA\n\nz"},
      {"ends inside else", "a\n@@IF:x\nA\n@@ELSE\nB", "a\n\nA\n"},
      {"else toggles", "a\n@@ELSE\nB\n@@ELSE\nC", "a\n\nC"},
      {"at the very start", "@@END\nx", "@@END\nx"},
      {"not after a line feed", "a @@END\nx", "a @@END\nx"},
      {"include", "<\n@@INCLUDE:robots.txt\n>", "<\nUser-agent: *\nDisallow: /\n\n>"},
      {"include unknown", "<\n@@INCLUDE:nothing.txt\n>", "<\n\n>"},
      {"include while skipping", "a\n@@ELSE\n@@INCLUDE:robots.txt\n@@END\nb", "a\n\nb"},
      {"unknown directive", "a\n@@WHATEVER\nb", "a\n\nb"},
      {"year while skipping", "a\n@@ELSE\n@YEAR@\n@@END\nb", "a\n\nb"},
      {"directive at the end", "a\n@@END", "a\n"},
  };
  // The row that ends while still skipping is followed by one that expects its first "a", so the
  // skipping must not carry over from one render to the next.
  for (const auto& r : rows) EXPECT_EQ(render(r.in), r.out) << r.name;
}

TEST_F(TemplateTest, LongDirectiveIsCutInTheLog) {
  KX_debug_level = 6;
  const std::string name(100, 'n');
  EXPECT_EQ(render("a\n@@INCLUDE:" + name + "\nb"), "a\n\nb");
  // The log keeps 79 characters behind the two at signs: 8 for "INCLUDE:" and 71 of the 100
  // letters.
  std::string shown = "test.html: @@INCLUDE:" + std::string(71, 'n');
  EXPECT_EQ(logged(shown), 1);
  // Needed beside the line above, which an uncut name would satisfy as well.
  EXPECT_EQ(logged(shown + "n"), 0);
}

TEST_F(TemplateTest, HelpIncludesTheTerms) {
  const std::string help = render(content(row("help.html")));
  const std::string terms = content(row("terms.html"));
  // The line feeds around the terms are the one before the directive and the one that ended it.
  // The terms must appear unchanged, so they can hold no directive or year mark of their own.
  EXPECT_NE(help.find("<a name=\"terms\"></a>\n" + terms + "\n<p class=\"top\">"), std::string::npos);
  EXPECT_EQ(help.find("\n@@"), std::string::npos);
  EXPECT_EQ(help.find("@YEAR@"), std::string::npos);
  EXPECT_NE(help.find("&copy; 2022 Kastell Automation"), std::string::npos);
  EXPECT_NE(help.find("loopback address only"), std::string::npos);
  EXPECT_EQ(help.find("appliance's own address"), std::string::npos);
  // One anchor for each help section the pages name.
  for (const char* section : {"contents", "corrano.status", "status.system", "log.chat"}) {
    EXPECT_NE(help.find(std::string("<a name=\"") + section + "\">"), std::string::npos) << section;
  }
}

}  // namespace
