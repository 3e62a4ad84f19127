// "/PUTBACK:folder" on the Windows program's command line: a saved Project
// Folder the technician puts on the card restored, in place of the card's
// own (a clone, a replacement card). "/SETASIDE:folder": the copy saved
// from this card that cannot be put back (damaged) is kept where it is,
// never put back by itself, and the card is restored with the Project
// Folder it holds now.
#pragma once

#include <optional>
#include <string>

namespace tessarin {

// The folder named by the first "/PUTBACK:" in the argument text (any
// case, anywhere): in double quotes, or up to the next blank. The saved
// copy's QV folder, however the technician wrote it: a closing backslash
// and a last "\Project" (the folder the log names) are dropped. Empty when
// the option names nothing; none when it is absent.
std::optional<std::string> FindPutBackOption(const std::string& arguments);

// The same for "/SETASIDE:".
std::optional<std::string> FindSetAsideOption(const std::string& arguments);

// The command that puts the saved copy in folder on the card in the drive:
// `Tessarin.exe /DRIVE:E /PUTBACK:"C:\...\QV3"`.
std::string PutBackCommandLine(const std::string& program, char driveLetter, const std::string& folder);

// The command that sets the saved copy in folder aside and restores the
// card in the drive with its Project Folder as it is now:
// `Tessarin.exe /DRIVE:E /SETASIDE:"C:\...\QV3"`.
std::string SetAsideCommandLine(const std::string& program, char driveLetter, const std::string& folder);

}  // namespace tessarin
