#include "card/drive_rules.h"

#include "card/card_types.h"

namespace tessarin {

bool SharesTheSystemDisk(char letter, SystemPort& system) {
  const char systemDrive = ToUpperAscii(system.SystemDriveLetter());
  if (systemDrive < 'A' || systemDrive > 'Z') return false;
  const auto systemDisks = system.DiskNumbersOf(systemDrive);
  const auto disks = system.DiskNumbersOf(ToUpperAscii(letter));
  if (!systemDisks || !disks) return false;
  for (const std::uint32_t disk : *disks)
    for (const std::uint32_t own : *systemDisks)
      if (disk == own) return true;
  return false;
}

bool IsCardDriveCandidate(char letter, SystemPort& system) {
  const char upper = ToUpperAscii(letter);
  if (upper < 'A' || upper > 'Z') return false;
  const DriveType type = system.DriveTypeOf(upper);
  if (type != DriveType::Removable && type != DriveType::Fixed) return false;
  if (upper == ToUpperAscii(system.SystemDriveLetter())) return false;
  if (upper == 'C') return false;
  return !SharesTheSystemDisk(upper, system);
}

}  // namespace tessarin
