// The per-user Run value. The tests use a value name of their own beside the
// product's, so that a machine's real autostart entry is never touched.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using windows_detail::toWide;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class WinAutostart : public testing::Test {
 protected:
  void TearDown() override {
    autostartRemove(name_);
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, wname_.c_str());
  }

  // Writes the value behind the backend's back, as another program might.
  void writeRaw(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(::RegSetValueExW(key, wname_.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    ::RegCloseKey(key);
  }

  DWORD storedType() {
    DWORD type = REG_NONE;
    LSTATUS rc =
        ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, wname_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? type : REG_NONE;
  }

  const std::string name_ = "Kelvo智能控制-吧台端（测试 " + std::to_string(processId()) + "）";
  const std::wstring wname_ = *toWide(name_);
};

TEST_F(WinAutostart, RoundTripsChinesePathsWithBlanks) {
  EXPECT_EQ(autostartGet(name_), std::nullopt);
  for (std::string cmd : {std::string("\"C:\\Program Files\\Kelvo\\halvard-counter.exe\""),
                          std::string("\"C:\\Users\\张三\\桌面\\吧台 程序\\halvard-counter.exe\""), std::string(" ")}) {
    ASSERT_TRUE(autostartSet(name_, cmd));
    EXPECT_EQ(autostartGet(name_), cmd);
    EXPECT_EQ(storedType(), static_cast<DWORD>(REG_SZ));
  }
  autostartRemove(name_);
  EXPECT_EQ(autostartGet(name_), std::nullopt);
  autostartRemove(name_);  // removing what is not there is quiet
}

TEST_F(WinAutostart, ValuesOfAnotherTypeAreNotOursAndGetRewritten) {
  const std::wstring text = L"\"C:\\Kelvo\\halvard-counter.exe\"";
  struct Case {
    DWORD type;
    std::vector<BYTE> data;
  };
  const BYTE* textBytes = reinterpret_cast<const BYTE*>(text.c_str());
  const Case cases[] = {
      {REG_EXPAND_SZ, std::vector<BYTE>(textBytes, textBytes + (text.size() + 1) * sizeof(wchar_t))},
      {REG_BINARY, std::vector<BYTE>(textBytes, textBytes + text.size() * sizeof(wchar_t))},
      {REG_DWORD, std::vector<BYTE>{1, 0, 0, 0}},
      {REG_MULTI_SZ, std::vector<BYTE>(textBytes, textBytes + (text.size() + 1) * sizeof(wchar_t))},
  };
  for (const auto& c : cases) {
    writeRaw(c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(autostartGet(name_), std::nullopt) << c.type;
    std::string said = testing::internal::GetCapturedStderr();
    // One diagnostic line saying what was found there.
    EXPECT_NE(said.find(c.type == REG_EXPAND_SZ ? "REG_EXPAND_SZ"
                        : c.type == REG_BINARY  ? "REG_BINARY"
                        : c.type == REG_DWORD   ? "REG_DWORD"
                                                : "REG_MULTI_SZ"),
              std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    // Setting it again makes it a plain string value that reads back.
    ASSERT_TRUE(autostartSet(name_, "\"C:\\Kelvo\\halvard-counter.exe\""));
    EXPECT_EQ(storedType(), static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(autostartGet(name_), "\"C:\\Kelvo\\halvard-counter.exe\"");
  }
}

TEST_F(WinAutostart, StringsStoredWithoutTheirEndAreReadWhole) {
  const std::wstring text = L"\"C:\\吧台\\a.exe\"";
  // No closing NUL, and an odd byte count from a careless writer.
  std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(text.data()),
                          reinterpret_cast<const BYTE*>(text.data()) + text.size() * sizeof(wchar_t));
  writeRaw(REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
  EXPECT_EQ(autostartGet(name_), "\"C:\\吧台\\a.exe\"");
  bytes.push_back(0x41);
  writeRaw(REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
  EXPECT_EQ(autostartGet(name_), "\"C:\\吧台\\a.exe\"");
  // Text after an inner NUL is not part of the string.
  const wchar_t inner[] = L"\"C:\\a.exe\"\0junk";
  writeRaw(REG_SZ, inner, sizeof inner);
  EXPECT_EQ(autostartGet(name_), "\"C:\\a.exe\"");
  // A long value is read in full.
  std::wstring longText(5000, L'长');
  writeRaw(REG_SZ, longText.c_str(), static_cast<DWORD>((longText.size() + 1) * sizeof(wchar_t)));
  auto got = autostartGet(name_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 5000u * 3);
}

TEST_F(WinAutostart, BadNamesAndCommandsAreRefused) {
  // An empty name would be the key's default value, which is nobody's entry.
  EXPECT_FALSE(autostartSet("", "\"C:\\x.exe\""));
  EXPECT_FALSE(autostartSet("\xFF", "\"C:\\x.exe\""));
  EXPECT_FALSE(autostartSet(std::string_view("a\0b", 3), "\"C:\\x.exe\""));
  EXPECT_FALSE(autostartSet(name_, "\"C:\\x\xFF.exe\""));
  EXPECT_FALSE(autostartSet(name_, std::string_view("\"C:\\x.exe\"\0 --evil", 19)));
  EXPECT_EQ(autostartGet(name_), std::nullopt);
  EXPECT_EQ(autostartGet(""), std::nullopt);
  EXPECT_EQ(autostartGet("\xFF"), std::nullopt);
  autostartRemove("");
  autostartRemove("\xFF");
}

}  // namespace
}  // namespace platform
