#include "lx/card/card_eject.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "lx/card/linux_card.h"

namespace fs = std::filesystem;

namespace tessarin::linux_port {
namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The USB device a disk hangs on: the nearest folder above the disk's
// device that carries the USB device's own attributes (an interface such
// as "1-2:1.0" does not). Empty for a disk on no USB device.
fs::path UsbDeviceOf(const fs::path& diskDir) {
  std::error_code ec;
  const fs::path device = fs::canonical(diskDir / "device", ec);
  if (ec) return {};
  for (fs::path p = device; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) return p;
    if (p.filename() == "devices") break;
  }
  return {};
}

// The other disks below the USB device: the other slots of a reader.
std::vector<std::string> OtherDisksOn(const fs::path& usbDevice, const std::string& self, const SystemRoots& roots) {
  std::vector<std::string> others;
  const std::string prefix = usbDevice.string() + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(roots.sysfs) / "block", ec)) {
    const std::string name = entry.path().filename().string();
    if (name == self) continue;
    const fs::path dir = fs::canonical(entry.path(), ec);
    if (!ec && dir.string().starts_with(prefix)) others.push_back("/dev/" + name);
  }
  std::sort(others.begin(), others.end());
  return others;
}

// One SCSI command without data through SG_IO; false with the reason.
bool ScsiCommand(int fd, const unsigned char (&cdb)[6], std::string& why) {
  unsigned char sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmd_len = sizeof cdb;
  io.cmdp = const_cast<unsigned char*>(cdb);
  io.dxfer_direction = SG_DXFER_NONE;
  io.sbp = sense;
  io.mx_sb_len = sizeof sense;
  io.timeout = 10000;  // milliseconds; a reader that answers nothing is not waited for longer
  if (ioctl(fd, SG_IO, &io) != 0) {
    why = std::string("the reader takes no SCSI commands: ") + std::strerror(errno);
    return false;
  }
  if ((io.info & SG_INFO_OK_MASK) == SG_INFO_OK) return true;
  char text[96];
  if (io.sb_len_wr >= 14 && (sense[0] & 0x7F) >= 0x70)
    std::snprintf(text, sizeof text, "the reader refused (sense key %X, ASC %02X, ASCQ %02X)", sense[2] & 0x0F,
                  sense[12], sense[13]);
  else
    std::snprintf(text, sizeof text, "the reader refused (status %02X, host %04X, driver %04X)", io.status,
                  io.host_status, io.driver_status);
  why = text;
  return false;
}

// Writes "1" to a sysfs attribute; false with errno set.
bool WriteOne(const fs::path& attribute) {
  const int fd = open(attribute.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, "1", 1) == 1;
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

}  // namespace

EjectPlan PlanEject(const CardTarget& target, const SystemRoots& roots) {
  EjectPlan plan;
  if (!target.blockDevice) {
    plan.way = EjectWay::Image;
    return plan;
  }
  const std::string name = BlockDeviceName(target.device, roots);
  std::error_code ec;
  const fs::path dir = fs::canonical(fs::path(roots.sysfs) / "class" / "block" / name, ec);
  if (name.empty() || ec) return plan;  // unknown to sysfs: nothing is sent to it
  const bool onUsb = dir.string().find("/usb") != std::string::npos;
  if (StartsWith(name, "loop")) {
    plan.way = EjectWay::Loop;
  } else if (StartsWith(name, "mmcblk") || dir.string().find("/mmc_host/") != std::string::npos) {
    plan.way = EjectWay::CardSlot;
  } else if (StartsWith(name, "sd") && (onUsb || ReadSysText((dir / "removable").string()) == "1")) {
    plan.way = EjectWay::Scsi;
    if (onUsb) {
      if (const fs::path usb = UsbDeviceOf(dir); !usb.empty()) {
        plan.usbDevice = usb.string();
        plan.sharedWith = OtherDisksOn(usb, name, roots);
      }
    }
  }
  return plan;
}

EjectOutcome EjectCard(const CardTarget& target, CardHold& hold, const SystemRoots& roots) {
  const EjectPlan plan = PlanEject(target, roots);
  const std::string& path = target.path;
  if (plan.way == EjectWay::Image) return {false, "The image " + path + " is left as it is."};
  hold.Sync();
  if (hold.fd() >= 0) ioctl(hold.fd(), BLKFLSBUF, 0);
  FlushPartitionCaches(target);
  switch (plan.way) {
    case EjectWay::Loop:
      return {false, path + " is a loop device standing in for an image: it is left attached as it is."};
    case EjectWay::CardSlot:
      return {false, path + " is a card slot, which cannot eject: the card can be removed."};
    case EjectWay::Fixed:
      return {false, path + " is a fixed disk with nothing to eject: it is left in place."};
    default:
      break;
  }
  // The medium may be locked in by whoever used it before: allow its
  // removal, which readers that cannot lock refuse harmlessly.
  std::string why;
  static const unsigned char kAllowRemoval[6] = {0x1E, 0, 0, 0, 0, 0};
  static const unsigned char kEject[6] = {0x1B, 0, 0, 0, 0x02, 0};  // START STOP UNIT, LoEj, Start 0
  if (hold.fd() < 0) {
    return {true, "The card in " + path +
                      " could not be ejected: it is no longer held. It is restored; remove it once nothing uses it."};
  }
  ScsiCommand(hold.fd(), kAllowRemoval, why);
  if (!ScsiCommand(hold.fd(), kEject, why))
    return {true, "The card in " + path + " could not be ejected: " + why +
                      ". It is restored; remove it once nothing uses it."};
  // The reader goes away with its power: our own hold first.
  hold.Release();
  if (plan.usbDevice.empty()) return {false, "The card in " + path + " was ejected: it can be removed."};
  if (!plan.sharedWith.empty()) {
    std::string others;
    for (const std::string& d : plan.sharedWith) others += (others.empty() ? "" : ", ") + d;
    return {false, "The card in " + path + " was ejected: it can be removed. Its reader stays on for " + others +
                       ", on the same reader."};
  }
  const fs::path remove = fs::path(plan.usbDevice) / "remove";
  std::error_code ec;
  if (!fs::exists(remove, ec)) return {false, "The card in " + path + " was ejected: it can be removed."};
  if (!WriteOne(remove))
    return {false, "The card in " + path + " was ejected: it can be removed. Its reader could not be powered off (" +
                       std::string(std::strerror(errno)) + ")."};
  return {false, "The card in " + path + " was ejected and its reader powered off: it can be removed."};
}

}  // namespace tessarin::linux_port
