#include "restore/put_back_option.h"

#include "card/card_types.h"

namespace tessarin {

namespace {

// The folder of a saved copy named by the first option (upper case,
// with its colon) in the argument text.
std::optional<std::string> FindFolderOption(const std::string& arguments, const std::string& option) {
  std::string upper = arguments;
  for (char& c : upper) c = ToUpperAscii(c);
  const std::size_t at = upper.find(option);
  if (at == std::string::npos) return std::nullopt;
  std::size_t from = at + option.size();
  std::string folder;
  if (from < arguments.size() && arguments[from] == '"') {
    ++from;
    const std::size_t end = arguments.find('"', from);
    folder = arguments.substr(from, end == std::string::npos ? std::string::npos : end - from);
  } else {
    const std::size_t end = arguments.find_first_of(" \t", from);
    folder = arguments.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
  auto dropClosingSeparators = [&folder] {
    // "C:\" keeps its backslash: the root is no saved copy, and stays as named.
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  };
  dropClosingSeparators();
  static const std::string kProject = "\\PROJECT";
  if (folder.size() > kProject.size()) {
    std::string tail = folder.substr(folder.size() - kProject.size());
    for (char& c : tail) c = ToUpperAscii(c == '/' ? '\\' : c);
    if (tail == kProject) {
      folder.erase(folder.size() - kProject.size());
      dropClosingSeparators();
    }
  }
  return folder;
}

}  // namespace

std::optional<std::string> FindPutBackOption(const std::string& arguments) {
  return FindFolderOption(arguments, "/PUTBACK:");
}

std::optional<std::string> FindSetAsideOption(const std::string& arguments) {
  return FindFolderOption(arguments, "/SETASIDE:");
}

std::string PutBackCommandLine(const std::string& program, char driveLetter, const std::string& folder) {
  return program + " /DRIVE:" + ToUpperAscii(driveLetter) + " /PUTBACK:\"" + folder + "\"";
}

std::string SetAsideCommandLine(const std::string& program, char driveLetter, const std::string& folder) {
  return program + " /DRIVE:" + ToUpperAscii(driveLetter) + " /SETASIDE:\"" + folder + "\"";
}

}  // namespace tessarin
