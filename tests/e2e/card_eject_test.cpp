// The card let go after its restore: when it is ejected at all, how each
// kind of device leaves (from a laid-out sysfs), and a reader that refuses
// the eject.
#include "lx/card/card_eject.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "e2e_support.h"
#include "lx/app/card_restore.h"
#include "lx/app/platform_ports.h"
#include "lx/card/target_resolve.h"
#include "lx/support/run_events.h"

namespace e2e {
namespace {

using namespace tessarin::linux_port;

class CountingEject final : public CardEjectPort {
 public:
  EjectOutcome Eject(const CardTarget& target) override {
    ++calls;
    return {true, "could not eject " + target.path};
  }
  int calls = 0;
};

// Only a block device restored complete leaves its reader: never an image,
// never with --no-eject, never after a restore that did not complete (the
// card is restored again) nor after exit 4 (--put-back needs the card). A
// failed eject is told, and nothing else comes of it.
TEST(Eject, OnlyAfterACompleteRestoreOfABlockDevice) {
  CardTarget device;
  device.path = "/dev/sdb";
  device.blockDevice = true;
  CardTarget image;
  image.path = "/srv/card.img";
  struct Case {
    int status;
    const CardTarget* target;
    bool noEject;
    bool ejected;
  };
  const Case cases[] = {
      {kExitRestored, &device, false, true},  {kExitRestored, &device, true, false},
      {kExitRestored, &image, false, false},  {kExitProjectNotRestored, &device, false, false},
      {kExitFailed, &device, false, false},   {kExitUsage, &device, false, false},
      {kExitDeclined, &device, false, false}, {kExitInterrupted, &device, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status) + " " + c.target->path + (c.noEject ? " --no-eject" : ""));
    EXPECT_EQ(EjectsAfter(c.status, *c.target, c.noEject), c.ejected);
    CountingEject port;
    std::vector<EjectOutcome> told;
    EjectAfterRestore(port, *c.target, c.status, c.noEject, [&](const EjectOutcome& o) { told.push_back(o); });
    EXPECT_EQ(port.calls, c.ejected ? 1 : 0);
    ASSERT_EQ(told.size(), c.ejected ? 1u : 0u);
    if (c.ejected) {
      EXPECT_TRUE(told[0].failed);
      EXPECT_EQ(told[0].text, "could not eject /dev/sdb");
    }
  }
}

// Each kind of device as sysfs shows it: a one-slot USB reader is ejected
// and powered off, a two-slot reader keeps its power for the other slot, a
// SCSI disk with removable media is ejected, the machine's SD slot and
// fixed disks have nothing to eject, a loop device is left attached.
TEST(Eject, EachKindOfDeviceLeavesItsOwnWay) {
  Scratch s;
  FakeSysfs sys(s / "sys");
  SystemRoots roots;
  roots.sysfs = sys.path();
  const std::string pci = "pci0000:00/";
  const std::string usb = pci + "0000:00:14.0/usb1/";
  const fs::path devices = s / "sys" / "devices";
  auto reader = [&](const std::string& port) {
    FakeSysfs::Set(devices / (usb + port), "idVendor", "0bda");
    FakeSysfs::Set(devices / (usb + port), "idProduct", "0158");
    FakeSysfs::Set(devices / (usb + port), "remove", "");
  };
  reader("1-2");
  const fs::path sdb = sys.Disk("sdb", makedev(8, 16), usb + "1-2/1-2:1.0/host6/target6:0:0/6:0:0:0");
  sys.Partition(sdb, "sdb1", makedev(8, 17));
  reader("1-3");
  sys.Disk("sdc", makedev(8, 32), usb + "1-3/1-3:1.0/host7/target7:0:0/7:0:0:0");
  sys.Disk("sdd", makedev(8, 48), usb + "1-3/1-3:1.0/host7/target7:0:0/7:0:0:1");
  const fs::path sde = sys.Disk("sde", makedev(8, 64), pci + "0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0");
  FakeSysfs::Set(sde, "removable", "1");
  const fs::path sda = sys.Disk("sda", makedev(8, 0), pci + "0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0");
  FakeSysfs::Set(sda, "removable", "0");
  sys.Disk("mmcblk0", makedev(179, 0), "platform/soc/mmc_host/mmc0/mmc0:aaaa");
  sys.Disk("loop0", makedev(7, 0), "virtual");

  struct Case {
    const char* name;
    dev_t device;
    bool blockDevice;
    EjectWay way;
    std::string usbDevice;
    std::vector<std::string> sharedWith;
  };
  const Case cases[] = {
      {"one-slot USB reader", makedev(8, 16), true, EjectWay::Scsi, (devices / (usb + "1-2")).string(), {}},
      {"two-slot USB reader", makedev(8, 32), true, EjectWay::Scsi, (devices / (usb + "1-3")).string(), {"/dev/sdd"}},
      {"SCSI disk with removable media", makedev(8, 64), true, EjectWay::Scsi, "", {}},
      {"fixed disk", makedev(8, 0), true, EjectWay::Fixed, "", {}},
      {"SD slot", makedev(179, 0), true, EjectWay::CardSlot, "", {}},
      {"loop device", makedev(7, 0), true, EjectWay::Loop, "", {}},
      {"device sysfs does not know", makedev(8, 200), true, EjectWay::Fixed, "", {}},
      {"image", 0, false, EjectWay::Image, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardTarget target;
    target.blockDevice = c.blockDevice;
    target.device = c.device;
    const EjectPlan plan = PlanEject(target, roots);
    EXPECT_EQ(plan.way, c.way);
    EXPECT_EQ(plan.usbDevice, c.usbDevice.empty() ? "" : fs::canonical(c.usbDevice).string());
    EXPECT_EQ(plan.sharedWith, c.sharedWith);
  }
}

// A reader that takes no eject command (here a loop device that sysfs
// calls a USB reader): the failure is named, the restore called restored,
// and the card still held, powered and attached.
TEST(Eject, AReaderThatRefusesIsNamedAndKeepsTheCard) {
  Scratch s;
  const fs::path card = s / "card.img";
  MakeCard(card, {64, std::nullopt, false});
  const LoopDevice loop(card);
  if (loop.device().empty()) E2E_MACHINE_LACKS() << "no loop device to stand for a card reader: " << loop.error();
  std::string error;
  const auto target = ResolveCardTarget(loop.device(), error);
  ASSERT_TRUE(target) << error;
  const auto hold = CardHold::Take(*target, error);
  ASSERT_TRUE(hold) << error;

  FakeSysfs sys(s / "sys");
  SystemRoots roots;
  roots.sysfs = sys.path();
  const std::string usb = "pci0000:00/0000:00:14.0/usb1/";
  FakeSysfs::Set(s / "sys" / "devices" / (usb + "1-2"), "idVendor", "0bda");
  FakeSysfs::Set(s / "sys" / "devices" / (usb + "1-2"), "idProduct", "0158");
  FakeSysfs::Set(s / "sys" / "devices" / (usb + "1-2"), "remove", "");
  sys.Disk("sdb", target->device, usb + "1-2/1-2:1.0/host6/target6:0:0/6:0:0:0");

  const EjectOutcome outcome = EjectCard(*target, *hold, roots);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.text.rfind("The card in " + loop.device() +
                                   " could not be ejected: the reader takes no SCSI "
                                   "commands: ",
                               0),
            0u)
      << outcome.text;
  EXPECT_NE(outcome.text.find("It is restored; remove it once nothing uses it."), std::string::npos) << outcome.text;
  EXPECT_GE(hold->fd(), 0);
  EXPECT_TRUE(hold->StillTheCard());
  EXPECT_EQ(ReadFileBytes(s / "sys" / "devices" / (usb + "1-2") / "remove"), "\n") << "the reader was not powered off";
}

}  // namespace
}  // namespace e2e
