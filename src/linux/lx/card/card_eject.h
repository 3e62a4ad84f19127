// Letting the card go once it is restored: everything flushed, then out of
// its reader where the reader can eject it, and the reader powered off
// where the kernel allows it, so that the operator can pull the card at
// once. An image, and a loop device standing in for one, stay as they are.
#pragma once

#include <string>
#include <vector>

#include "lx/card/block_devices.h"
#include "lx/card/card_hold.h"
#include "lx/card/card_target.h"

namespace tessarin::linux_port {

enum class EjectWay {
  Image,     // an image file: nothing to eject
  Loop,      // a loop device: an image's stand-in, left attached
  CardSlot,  // an SD/MMC slot (mmcblk): no eject command; the card can be pulled
  Scsi,      // a SCSI disk of a USB reader or with removable media: START STOP UNIT with LoEj
  Fixed,     // any other disk (ATA, NVMe, virtio): it stays in place
};

struct EjectPlan {
  EjectWay way = EjectWay::Fixed;
  // The USB device of the reader (its sysfs folder), whose "remove"
  // attribute powers it off; empty when the disk is on no USB reader.
  std::string usbDevice;
  // The reader's other disks (another slot of a multi-slot reader): while
  // there is one, the reader keeps its power, for another card may be in
  // it, being restored.
  std::vector<std::string> sharedWith;
};

// How the card leaves, from sysfs (roots.sysfs).
EjectPlan PlanEject(const CardTarget& target, const SystemRoots& roots);

// What came of it, for the log: one sentence; failed when the card could
// not be ejected (the restore stays complete all the same).
struct EjectOutcome {
  bool failed = false;
  std::string text;
};

// Flushes the card (fsync, the kernel's buffers of the disk and its
// partitions), ejects it through the hold's descriptor (no other program
// can mount it in between), lets the hold go, and powers the reader off
// when it holds no other disk.
EjectOutcome EjectCard(const CardTarget& target, CardHold& hold, const SystemRoots& roots);

}  // namespace tessarin::linux_port
