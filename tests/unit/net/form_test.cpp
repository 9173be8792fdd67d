#include "net/form.h"

#include <gtest/gtest.h>

namespace net {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const Form& f) {
  Fields out;
  for (const auto& x : f.fields) out.emplace_back(x.name, x.value);
  return out;
}

TEST(Form, UrlEncodedDecodesAndSkipsWhatDoesNotDecode) {
  struct Case {
    std::string text;
    Fields want;
  } cases[] = {
      {"no=12&host=pc+12&g=%E4%B8%AD", {{"no", "12"}, {"host", "pc 12"}, {"g", "\xE4\xB8\xAD"}}},
      {"g&no=1", {{"g", ""}, {"no", "1"}}},  // a name without "=" is a field with an empty value
      {"&&no=1&", {{"no", "1"}}},
      {"bad=%zz&no=%4&ok=%41", {{"ok", "A"}}},  // broken escapes drop their pair only
      {"a=1;b=2&no=3", {{"no", "3"}}},          // ";" is not a separator and spoils its pair
      {"no=1&no=2", {{"no", "1"}, {"no", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto f = parseUrlEncoded(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(fieldsOf(*f), c.want) << c.text;
  }
  auto repeated = parseUrlEncoded("no=1&no=2");
  EXPECT_EQ(repeated->value("no"), "1");
  EXPECT_FALSE(repeated->has("host"));
}

TEST(Form, TooManyFieldsFailTheForm) {
  std::string text;
  for (int i = 0; i < 11; ++i) text += "f" + std::to_string(i) + "=x&";
  EXPECT_TRUE(parseUrlEncoded(text, {.maxFields = 11}));
  auto f = parseUrlEncoded(text, {.maxFields = 10});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, base::ErrKind::TooLarge);
}

std::string part(std::string_view head, std::string_view body, std::string_view nl = "\r\n") {
  return "--XyZ" + std::string(nl) + std::string(head) + std::string(nl) + std::string(nl) + std::string(body) +
         std::string(nl);
}

TEST(Form, MultipartKeepsValueFieldsAndDropsFiles) {
  std::string body = "preamble to ignore\r\n" +
                     part("Content-Disposition: form-data; name=\"no\"", "12") +
                     part("content-disposition: form-data; name=host\r\nContent-Type: text/plain", "line1\r\nline2") +
                     part("Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"", std::string(1000, 'Z')) +
                     part("Content-Disposition: form-data; name=\"q\\\"x\"", "--XyZnot-a-delimiter") +
                     part("Content-Disposition: attachment; name=\"att\"", "skipped") +
                     part("Content-Disposition: form-data; name=\"g\"", "") + "--XyZ--\r\nepilogue";
  auto f = parseMultipart(body, "XyZ");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(fieldsOf(*f), (Fields{{"no", "12"}, {"host", "line1\r\nline2"}, {"q\"x", "--XyZnot-a-delimiter"}, {"g", ""}}));

  // Bare line feeds are accepted as well.
  std::string lf = part("Content-Disposition: form-data; name=\"no\"", "7", "\n") + "--XyZ--\n";
  auto g = parseMultipart(lf, "XyZ");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->value("no"), "7");
}

TEST(Form, BrokenMultipartFails) {
  const std::string ok = part("Content-Disposition: form-data; name=\"no\"", "1");
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"no delimiter", "Content-Disposition: form-data; name=\"no\"\r\n\r\n1"},
      {"no closing delimiter", ok},
      {"headers never end", "--XyZ\r\nContent-Disposition: form-data; name=\"no\"\r\n"},
      {"header without colon", "--XyZ\r\nnonsense\r\n\r\n1\r\n--XyZ--"},
      {"continuation first", "--XyZ\r\n folded\r\n\r\n1\r\n--XyZ--"},
      {"delimiter glued to text", "--XyZjunk\r\n\r\n"},
      {"huge part header", "--XyZ\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n1\r\n--XyZ--"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseMultipart(c.body, "XyZ")) << c.what;
  EXPECT_FALSE(parseMultipart(ok + "--XyZ--", "")) << "empty boundary";
  EXPECT_FALSE(parseMultipart(ok + "--XyZ--", std::string(71, 'b'))) << "boundary too long";
}

TEST(Form, BodyFormOnlyForWritingMethodsAndFormTypes) {
  struct Case {
    std::string method, ctype, body;
    bool ok;
    std::string no;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", "no=5", true, "5"},
      {"PUT", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "no=5", true, "5"},
      {"PATCH", "application/x-www-form-urlencoded", "no=5", true, "5"},
      {"GET", "application/x-www-form-urlencoded", "no=5", true, ""},
      {"DELETE", "application/x-www-form-urlencoded", "no=5", true, ""},
      {"POST", "", "no=5", true, ""},
      {"POST", "text/plain", "no=5", true, ""},
      {"POST", "application/json", R"({"no":"5"})", true, ""},
      {"POST", "multipart/form-data; boundary=\"XyZ\"", part("Content-Disposition: form-data; name=no", "5") + "--XyZ--",
       true, "5"},
      {"POST", "multipart/form-data", "--XyZ--", false, ""},
      {"POST", "multipart/form-data; boundary=XyZ", "garbage", false, ""},
  };
  for (const auto& c : cases) {
    auto f = parseBodyForm(c.method, c.ctype, c.body);
    ASSERT_EQ(bool(f), c.ok) << c.method << " " << c.ctype;
    if (f) EXPECT_EQ(f->value("no"), c.no) << c.method << " " << c.ctype;
  }
}

TEST(Form, HeaderParams) {
  HeaderParams p;
  ASSERT_TRUE(parseHeaderParams(R"(Form-Data; Name="a;b"; filename=x.bin)", p));
  EXPECT_EQ(p.type, "form-data");
  EXPECT_EQ(*p.get("name"), "a;b");
  EXPECT_EQ(*p.get("filename"), "x.bin");
  for (const char* bad : {"form-data; name=\"open", "form-data; name", "form-data; name=a; name=b", "form-data; =x",
                          "form-data; name=a b"})
    EXPECT_FALSE(parseHeaderParams(bad, p)) << bad;
}

}  // namespace
}  // namespace net
