// Which drives may hold a card: the rule of the drive list, which the
// unattended restore applies too.
#pragma once

#include "card/system_port.h"

namespace tessarin {

// True for a letter A to Z (either case) whose drive is removable or fixed,
// is neither C: nor the drive of the system directory, and does not lie on
// a physical disk that the system directory's drive lies on. Where the
// system cannot tell a drive's disks, the letters alone decide.
bool IsCardDriveCandidate(char letter, SystemPort& system);

// True when the drive is known to share a physical disk with the drive of
// the system directory.
bool SharesTheSystemDisk(char letter, SystemPort& system);

}  // namespace tessarin
