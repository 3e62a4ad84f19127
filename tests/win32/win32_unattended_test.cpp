// The unattended restore over the Windows ports, as far as Wine's devices
// go, and past that with the card's disk named by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "install/project_folder.h"
#include "restore/unattended_restore.h"
#include "test_helpers.h"
#include "win32_world.h"

namespace tessarin::test {
namespace {

// Wine answers no disk extents, so here the answer names disk 7, whose
// device is the suite's disk image "R::"; everything else is the system's.
class NamedDiskDeviceApi : public Win32DeviceApi {
 public:
  std::vector<std::string> opened;
  unsigned slept = 0;

  DeviceHandle Open(const std::string& path) override {
    opened.push_back(path);
    return Win32DeviceApi::Open(path == "\\\\.\\PhysicalDrive7" ? "\\\\.\\R:" : path);
  }
  bool GetVolumeDiskExtents(DeviceHandle, DiskExtents& extents) override {
    extents = DiskExtents{1, 7};
    return true;
  }
  void Sleep(unsigned milliseconds) override { slept += milliseconds; }
};

std::string ReadSector(const std::string& device) {
  Win32DeviceApi api;
  const DeviceHandle h = api.Open(device);
  if (h == kInvalidHandle) return {};
  std::uint8_t* bytes = api.AllocateSector();
  std::uint32_t moved = 0;
  const bool ok = api.Read(h, bytes, kSectorSize, moved);
  std::string sector(reinterpret_cast<const char*>(bytes), ok ? moved : 0);
  api.FreeSector(bytes);
  api.Close(h);
  return sector;
}

void WriteSector(const std::string& device, const std::string& sector) {
  Win32DeviceApi api;
  const DeviceHandle h = api.Open(device);
  std::uint8_t* bytes = api.AllocateSector();
  std::memcpy(bytes, sector.data(), kSectorSize);
  std::uint32_t moved = 0;
  api.Write(h, bytes, kSectorSize, moved);
  api.FreeSector(bytes);
  api.Close(h);
}

std::string Resource(unsigned id) {
  const ImageLoad image = Win32Resources().LoadBootImage(id);
  return std::string(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size());
}

// A device read whole, in pieces as raw reads take them; empty when it
// cannot be opened.
std::string ReadDevice(const std::string& device) {
  Win32DeviceApi api;
  const DeviceHandle h = api.Open(device);
  if (h == kInvalidHandle) return {};
  void* piece = VirtualAlloc(nullptr, 64 * 1024, MEM_COMMIT, PAGE_READWRITE);
  std::string bytes;
  DWORD moved = 0;
  while (ReadFile(Win32DeviceApi::ToHandle(h), piece, 64 * 1024, &moved, nullptr) && moved > 0)
    bytes.append(static_cast<const char*>(piece), moved);
  VirtualFree(piece, 0, MEM_RELEASE);
  api.Close(h);
  return bytes;
}

// FORMAT where the restore starts it: the suite's stand-in, for as long as
// the object lives.
class ScopedFormatProgram {
 public:
  ScopedFormatProgram() : path_(*Win32Format::FormatProgramPath()) {
    EXPECT_TRUE(CopyFileA((ProgramFolder() + "\\format_double.exe").c_str(), path_.c_str(), FALSE));
  }
  ~ScopedFormatProgram() { DeleteFileA(path_.c_str()); }
  ScopedFormatProgram(const ScopedFormatProgram&) = delete;
  ScopedFormatProgram& operator=(const ScopedFormatProgram&) = delete;

 private:
  std::string path_;
};

// Every refusal before the first write leaves the card's volume and disk
// byte for byte as they were, and its project folder too.
TEST(Win32Unattended, RefusalsBeforeTheFirstWriteChangeNothing) {
  enum class Archive { None, Program, Text };
  const struct {
    const char* name;
    const char* drive;
    bool formatter;
    Archive archive;
    RestoreResult result;
    std::string box;
  } cases[] = {
      {"a drive the drive list leaves out", "[-C-]", true, Archive::Program, RestoreResult::Refused,
       "Drive C: cannot be restored."},
      {"no letter", "[--]", true, Archive::Program, RestoreResult::NoDrive, "You must specify a destination drive."},
      {"no FORMAT", "[-Q-]", false, Archive::Program, RestoreResult::Refused, "FORMAT cannot be found ("},
      {"no installer archive", "[-Q-]", true, Archive::None, RestoreResult::Refused,
       "The installer archive wincesys.exe cannot be installed: it is not there ("},
      {"an archive that is no program", "[-Q-]", true, Archive::Text, RestoreResult::Refused,
       "The installer archive wincesys.exe cannot be installed: it is not a Windows program ("},
      // The test drive's volume holds 32 MB; Wine calls the drive fixed.
      {"a card below the size window", "[-Q-]", true, Archive::Program, RestoreResult::Refused,
       "Tessarin only supports disk sizes between 64MB and 4GB.\n\nDrive Q:, a fixed drive, holds 32 MB."},
  };
  const std::string card = std::string(1, kTestDriveLetter) + ":\\";
  RemoveTree(card + "Project");
  ASSERT_TRUE(CreateDirectoryA((card + "Project").c_str(), nullptr));
  WriteFileText(card + "Project\\main.prj", "the panel's work");
  const std::string volume = ReadDevice("\\\\.\\Q:");
  const std::string disk = ReadDevice("\\\\.\\R:");
  ASSERT_GT(volume.size(), 1'000'000u) << "the suite's fixture links q:: and r:: to images";
  ASSERT_GT(disk.size(), 1'000'000u);

  const SystemKind savedKind = g_nSystemKind;
  g_nSystemKind = SystemKind::WinCE;
  for (const auto& c : cases) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ""));
      ScratchFolder work("refusal");
      ScopedCurrentDirectory cd(work.path());
      if (c.archive == Archive::Program) {
        ASSERT_TRUE(
            CopyFileA((ProgramFolder() + "\\test_installer.exe").c_str(), (work / "wincesys.exe").c_str(), FALSE));
      }
      if (c.archive == Archive::Text) WriteFileText(work / "wincesys.exe", "PK\x03\x04 not a program");
      std::optional<ScopedFormatProgram> format;
      if (c.formatter) format.emplace();

      Win32World world;
      world.ctx.SetSystemKind(SystemKind::WinCE);
      world.ctx.log.SetQuiet(quiet);
      world.cardLog.SetQuiet(quiet);
      EXPECT_EQ(RunUnattendedRestore(world.ctx, c.drive), c.result);
      std::string shown;
      if (quiet) {
        EXPECT_TRUE(world.ui.boxes.empty());
        ASSERT_FALSE(world.ui.lines.empty());
        shown = world.ui.lines.back();
        const std::string said = "Message (answered OK without showing it): ";
        ASSERT_NE(shown.find(said), std::string::npos) << shown;
        shown = shown.substr(shown.find(said) + said.size());
        std::string flat = c.box;
        for (std::size_t at = flat.find("\n\n"); at != std::string::npos; at = flat.find("\n\n"))
          flat.replace(at, 2, " ");
        EXPECT_EQ(shown.substr(0, flat.size()), flat) << shown;
      } else {
        ASSERT_EQ(world.ui.boxes.size(), 1u);
        shown = world.ui.boxes[0].text;
        EXPECT_EQ(shown.substr(0, c.box.size()), c.box) << shown;
        EXPECT_EQ(world.ui.boxes[0].flags, 0x30u);
      }
      if (c.result == RestoreResult::Refused) {
        EXPECT_NE(shown.find("Nothing has been changed."), std::string::npos);
      }
      EXPECT_EQ(world.card.handles().volumeHandle, kNoHandle);
      EXPECT_EQ(world.card.handles().diskHandle, kNoHandle);
      EXPECT_TRUE(ReadDevice("\\\\.\\Q:") == volume) << "the card's volume changed";
      EXPECT_TRUE(ReadDevice("\\\\.\\R:") == disk) << "the card's disk changed";
      EXPECT_EQ(ReadFileText(card + "Project\\main.prj"), "the panel's work");
    }
  }
  g_nSystemKind = savedKind;
  RemoveTree(card + "Project");
}

// Wine makes no card reader: the test drive stands for one.
class CardReaderSystem : public Win32System {
 public:
  DriveType DriveTypeOf(char letter) override {
    return letter == kTestDriveLetter ? DriveType::Removable : Win32System::DriveTypeOf(letter);
  }
};

TEST(Win32Unattended, RunsEveryStepOnceTheDiskIsNamed) {
  const std::string volume = "\\\\.\\Q:";
  const std::string disk = "\\\\.\\R:";
  const std::string card = std::string(1, kTestDriveLetter) + ":\\";
  const std::string formatted = ReadSector(volume);
  const std::string mbrBefore = ReadSector(disk);
  ASSERT_EQ(formatted.size(), kSectorSize) << "the suite's fixture links q:: and r:: to images";
  ASSERT_EQ(mbrBefore.size(), kSectorSize);

  // The card's project folder, which FORMAT's stand-in deletes with
  // everything else on the drive.
  RemoveTree(card + "Project");
  ASSERT_TRUE(CreateDirectoryA((card + "Project").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((card + "Project\\screens").c_str(), nullptr));
  WriteFileText(card + "Project\\main.prj", "the panel's work");
  WriteFileText(card + "Project\\screens\\s1.txt", std::string(70000, 's'));

  ScratchFolder work("unattended");
  ScopedCurrentDirectory cd(work.path());
  ASSERT_TRUE(CopyFileA((ProgramFolder() + "\\test_installer.exe").c_str(), (work / "dossys.exe").c_str(), FALSE));
  ScopedEnv installerFiles("TESSARIN_INSTALLER_FILES", "io.sys;msdos.sys;drvspace.bin");
  ScopedEnv installerLog("TESSARIN_INSTALLER_LOG", work / "installer.log");
  const std::string formatProgram = *Win32Format::FormatProgramPath();
  ASSERT_TRUE(CopyFileA((ProgramFolder() + "\\format_double.exe").c_str(), formatProgram.c_str(), FALSE));
  ScopedEnv formatMode("TESSARIN_FORMAT_MODE", "enters:1:0");
  ScopedEnv formatLog("TESSARIN_FORMAT_LOG", work / "format.log");
  ScopedEnv formatEmpties("TESSARIN_FORMAT_EMPTIES", std::string(1, kTestDriveLetter) + ":");

  const SystemKind savedKind = g_nSystemKind;
  g_nSystemKind = SystemKind::Dos;
  {
    // FORMAT is waited for, not timed: the search and the waits end as soon
    // as its window is there and it has ended.
    BasicWin32World<NamedDiskDeviceApi, CardReaderSystem> world(false, FormatTimings{300, 20, 30, 1000});
    world.ctx.SetSystemKind(SystemKind::Dos);
    const RestoreResult result = RunUnattendedRestore(world.ctx, "[-Q-]");
    const DWORD formatId = world.format.LastRun().processId;
    EXPECT_EQ(result, RestoreResult::Completed);
    for (const auto& box : world.ui.boxes) ADD_FAILURE() << "box: " << box.text;
    std::string log;
    for (const std::string& line : world.ui.lines) log += line + "\n";
    std::string formatJournal;
    for (const std::string& line : ReadLines(work / "format.log")) formatJournal += line + "\n";
    EXPECT_TRUE(world.format.LastRun().ended) << "window found " << world.format.LastRun().windowFound << ", "
                                              << world.format.LastRun().entersPosted << " Enters posted\n"
                                              << formatJournal << log;
    for (const std::string& opened : world.device.opened)
      EXPECT_TRUE(opened == volume || opened == "\\\\.\\PhysicalDrive7") << opened;
    EXPECT_GE(world.device.slept, 2 * HandleCard::kLockDelayMs) << "held once before formatting, once after";
    EXPECT_NE(log.find("::Info:: Restoring Project Folder."), std::string::npos) << log;
    EXPECT_EQ(world.card.handles().volumeHandle, kNoHandle) << "released";
    // The formatter's program file can go once its process has ended (the
    // wait's deadline only ends a hang).
    if (const HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, formatId)) {
      TerminateProcess(p, 0);
      EXPECT_EQ(WaitForSingleObject(p, 180000), WAIT_OBJECT_0);
      CloseHandle(p);
    }
  }
  g_nSystemKind = savedKind;
  DeleteFileA(formatProgram.c_str());

  // The master boot code over the disk's first sector, the partition table
  // kept and its first entry active.
  const std::string mbr = ReadSector(disk);
  ASSERT_EQ(mbr.size(), kSectorSize);
  EXPECT_EQ(mbr.substr(0, kMbrCodeSize), Resource(IDR_MBR_CODE));
  EXPECT_EQ(static_cast<unsigned char>(mbr[446]), 0x80);
  EXPECT_EQ(mbr.substr(447), mbrBefore.substr(447));
  EXPECT_NE(mbr.substr(kMbrDiskSignature, 4), mbrBefore.substr(kMbrDiskSignature, 4))
      << "the card carries the mark of its saved copy";

  // The template with the card's own BPB.
  const std::string boot = ReadSector(volume);
  const std::string bootTemplate = Resource(IDR_FAT32_BOOT);
  ASSERT_EQ(boot.size(), kSectorSize);
  EXPECT_EQ(boot.substr(0, 11), bootTemplate.substr(0, 11));
  EXPECT_EQ(boot.substr(11, 51), formatted.substr(11, 51));
  EXPECT_EQ(boot.substr(62), bootTemplate.substr(62));

  // The project folder back on the card as it was, its saved copy gone.
  EXPECT_EQ(ReadFileText(card + "Project\\main.prj"), "the panel's work");
  EXPECT_EQ(ReadFileText(card + "Project\\screens\\s1.txt"), std::string(70000, 's'));
  EXPECT_TRUE(g_strSavedProjectFolder.empty());
  RemoveTree(card + "Project");

  // The system files of the kind, marked.
  for (const char* name : {"io.sys", "msdos.sys", "drvspace.bin"}) {
    EXPECT_EQ(GetFileAttributesA((card + name).c_str()), 0x27u) << name;
    RemoveTree(card + name);
  }
  WriteSector(volume, formatted);
  WriteSector(disk, mbrBefore);
}

// FORMAT that ends with an error: the boot records are not written over
// the old volume, nothing is installed, and the project folder waits on
// this PC, named in the log, for the next restore of this card.
TEST(Win32Unattended, AFailedFormatStopsBeforeTheBootRecordsAndTheProjectWaits) {
  const std::string card = std::string(1, kTestDriveLetter) + ":\\";
  const std::string volume = ReadDevice("\\\\.\\Q:");
  const std::string mbrBefore = ReadSector("\\\\.\\R:");
  ASSERT_GT(volume.size(), 1'000'000u) << "the suite's fixture links q:: and r:: to images";
  RemoveTree(card + "Project");
  ASSERT_TRUE(CreateDirectoryA((card + "Project").c_str(), nullptr));
  WriteFileText(card + "Project\\main.prj", "the panel's work");  // a folder of one file

  ScratchFolder work("unattended_format");
  ScopedCurrentDirectory cd(work.path());
  ASSERT_TRUE(CopyFileA((ProgramFolder() + "\\test_installer.exe").c_str(), (work / "dossys.exe").c_str(), FALSE));
  ScopedEnv installerLog("TESSARIN_INSTALLER_LOG", work / "installer.log");
  const ScopedFormatProgram format;
  ScopedEnv formatMode("TESSARIN_FORMAT_MODE", "enters:1:4");
  const SystemKind savedKind = g_nSystemKind;
  g_nSystemKind = SystemKind::Dos;
  std::string saved;
  {
    BasicWin32World<NamedDiskDeviceApi, CardReaderSystem> world(false, FormatTimings{300, 20, 30, 1000});
    world.ctx.SetSystemKind(SystemKind::Dos);
    world.ctx.log.SetQuiet(true);
    world.cardLog.SetQuiet(true);
    EXPECT_EQ(RunUnattendedRestore(world.ctx, "[-Q-]"), RestoreResult::Failed);
    EXPECT_TRUE(world.ui.boxes.empty());
    ASSERT_FALSE(world.ui.lines.empty());
    saved = g_strSavedProjectFolder;
    std::string log;
    for (const std::string& line : world.ui.lines) log += line + "\n";
    EXPECT_NE(log.find("::Warning:: The Project Folder is saved in " + saved + "\\Project\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Message (answered OK without showing it): Failed to Format the Drive."), std::string::npos);
  }
  g_nSystemKind = savedKind;
  EXPECT_FALSE(IsFile(work / "installer.log")) << "nothing installed";
  EXPECT_TRUE(ReadDevice("\\\\.\\Q:") == volume) << "the volume's boot sector was written";
  const std::string mbr = ReadSector("\\\\.\\R:");
  EXPECT_EQ(mbr.substr(0, kMbrDiskSignature), mbrBefore.substr(0, kMbrDiskSignature)) << "boot code written";
  EXPECT_EQ(mbr.substr(kMbrDiskSignature + 4), mbrBefore.substr(kMbrDiskSignature + 4));
  EXPECT_EQ(ReadFileText(saved + "\\Project\\main.prj"), "the panel's work");
  EXPECT_EQ(ReadFileText(card + "Project\\main.prj"), "the panel's work") << "and still on the card";
  RemoveTree(saved);
  g_strSavedProjectFolder.clear();
  RemoveTree(card + "Project");
  WriteSector("\\\\.\\R:", mbrBefore);
}

}  // namespace
}  // namespace tessarin::test
