// The restore that runs from the command line ("/DRIVE:E") without the
// operator: no question, nothing disabled, no clip.
#pragma once

#include <optional>
#include <string>

#include "restore/restore_context.h"
#include "restore/restore_sequence.h"

namespace tessarin {

// The drive entry named by the first "/DRIVE:" in the argument text (any
// case, anywhere), with the letter upper-cased; none when the option is
// absent. When the option ends the text the entry is "[--]".
std::optional<std::string> FindUnattendedDrive(const std::string& arguments);

// "/QUIET" as a word of its own, in any case: the unattended restore then
// shows no box (see OperationLog::SetQuiet).
inline constexpr const char* kQuietOption = "/QUIET";
bool FindQuietOption(const std::string& arguments);

// The dialog's restore without its question, controls or clip: the checks
// before the first write (a drive the drive list would leave out, a card
// that would need an answer, everything the dialog checks before its
// question), the project folder saved and bound to the card, the card
// steps, the project folder put back. A drive entry without a letter A to Z
// is refused with string 104 (NoDrive).
RestoreResult RunUnattendedRestore(RestoreContext& ctx, std::string driveEntry);

}  // namespace tessarin
