#include "restore/unattended_restore.h"

#include <string_view>

#include "card/card_types.h"

namespace tessarin {

std::optional<std::string> FindUnattendedDrive(const std::string& arguments) {
  static const std::string kOption = "/DRIVE:";
  if (arguments.empty()) return std::nullopt;
  std::string upper = arguments;
  for (char& c : upper) c = ToUpperAscii(c);
  const std::size_t at = upper.find(kOption);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t letterAt = at + kOption.size();
  return MakeDriveEntry(letterAt < upper.size() ? upper[letterAt] : '\0');
}

bool FindQuietOption(const std::string& arguments) {
  std::string upper = arguments;
  for (char& c : upper) c = ToUpperAscii(c);
  for (std::size_t at = upper.find(kQuietOption); at != std::string::npos; at = upper.find(kQuietOption, at + 1)) {
    const std::size_t end = at + std::string_view(kQuietOption).size();
    const bool startsWord = at == 0 || upper[at - 1] == ' ' || upper[at - 1] == '\t';
    const bool endsWord = end == upper.size() || upper[end] == ' ' || upper[end] == '\t';
    if (startsWord && endsWord) return true;
  }
  return false;
}

RestoreResult RunUnattendedRestore(RestoreContext& ctx, std::string driveEntry) {
  ctx.NoteCardUnchanged();
  ctx.m_strDrive = driveEntry;
  const char letter = DriveLetter(ctx.m_strDrive);
  const bool isLetter = ctx.m_strDrive.size() == 5 && ToUpperAscii(letter) >= 'A' && ToUpperAscii(letter) <= 'Z';
  if (!isLetter) {
    ctx.log.ShowMessageBoxString(IDS_NO_DESTINATION, kMbOk | kMbIconExclamation);
    return RestoreResult::NoDrive;
  }
  // The project folder is kept as the dialog keeps it: saved, bound to the
  // card, put back, or left waiting and named.
  ctx.m_bPreserveProject = true;
  return RestoreWithoutOperator(ctx);
}

}  // namespace tessarin
