#include "restore/put_back_option.h"

#include <gtest/gtest.h>

namespace tessarin {
namespace {

TEST(FindPutBackOption, TakesTheSavedCopysFolderHoweverItIsWritten) {
  const struct {
    const char* arguments;
    std::optional<std::string> folder;
  } cases[] = {
      {"", std::nullopt},
      {"/DRIVE:E", std::nullopt},
      {"/PUTBACK", std::nullopt},
      {"/DRIVE:E /PUTBACK:C:\\Temp\\QV3", "C:\\Temp\\QV3"},
      {"/putback:C:\\Temp\\QV3 /DRIVE:E", "C:\\Temp\\QV3"},
      {"/PUTBACK:\"C:\\Documents and Settings\\op\\Temp\\QV3\" /DRIVE:E", "C:\\Documents and Settings\\op\\Temp\\QV3"},
      // the folder the log names, or with its closing backslash
      {"/PUTBACK:\"C:\\Temp\\QV3\\Project\"", "C:\\Temp\\QV3"},
      {"/PUTBACK:C:\\Temp\\QV3\\project\\", "C:\\Temp\\QV3"},
      {"/PUTBACK:C:\\Temp\\QV3\\\\", "C:\\Temp\\QV3"},
      {"/PUTBACK:C:\\Temp\\QV3/", "C:\\Temp\\QV3"},
      {"/PUTBACK:\"C:\\Temp\\QV3", "C:\\Temp\\QV3"},  // no closing quote
      {"/PUTBACK:C:\\", "C:\\"},
      {"/PUTBACK:", ""},
      {"/PUTBACK:\"\" /DRIVE:E", ""},
      {"/PUTBACK: /DRIVE:E", ""},
      {"/PUTBACK:\\Project", "\\Project"},  // nothing before it to be its copy
  };
  for (const auto& c : cases) EXPECT_EQ(FindPutBackOption(c.arguments), c.folder) << c.arguments;
}

// The same reading for the copy set aside; each option finds only its own.
TEST(FindSetAsideOption, TakesTheSavedCopysFolderHoweverItIsWritten) {
  const struct {
    const char* arguments;
    std::optional<std::string> setAside, putBack;
  } cases[] = {
      {"/DRIVE:E /PUTBACK:C:\\Temp\\QV3", std::nullopt, "C:\\Temp\\QV3"},
      {"/DRIVE:E /setaside:\"C:\\Temp\\QV3\\Project\"", "C:\\Temp\\QV3", std::nullopt},
      {"/SETASIDE:C:\\Temp\\QV3\\ /PUTBACK:C:\\Temp\\QV4", "C:\\Temp\\QV3", "C:\\Temp\\QV4"},
      {"/SETASIDE: /DRIVE:E", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindSetAsideOption(c.arguments), c.setAside) << c.arguments;
    EXPECT_EQ(FindPutBackOption(c.arguments), c.putBack) << c.arguments;
  }
}

TEST(PutBackCommandLine, NamesTheDriveAndTheQuotedFolder) {
  EXPECT_EQ(PutBackCommandLine("Tessarin.exe", 'e', "C:\\Temp\\QV3"),
            "Tessarin.exe /DRIVE:E /PUTBACK:\"C:\\Temp\\QV3\"");
  EXPECT_EQ(SetAsideCommandLine("Tessarin.exe", 'e', "C:\\Temp\\QV3"),
            "Tessarin.exe /DRIVE:E /SETASIDE:\"C:\\Temp\\QV3\"");
}

}  // namespace
}  // namespace tessarin
