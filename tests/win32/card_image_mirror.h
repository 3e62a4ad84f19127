// Under Wine the test drive's files (the folder "q:") and its raw volume
// (the image "q::") are apart, where on a real card they are one. What the
// installer leaves in the folder is put into the image through the FAT
// layer, so that the proofs that read the volume past the cache find what
// a card would hold; a test may spoil what goes into the image, as a card
// reader that loses or garbles writes would.
#pragma once

#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "card/installer_port.h"
#include "fat/fat_volume.h"
#include "win32/install/win32_files.h"
#include "win32/install/win32_installer.h"

namespace tessarin::test {

// The drive's volume as a writable sector device.
class DriveImage final : public fat::SectorDevice {
 public:
  explicit DriveImage(char letter) {
    const std::string path = std::string("\\\\.\\") + letter + ':';
    handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    std::uint8_t boot[512];
    if (handle_ != INVALID_HANDLE_VALUE && !ReadSectors(0, 1, boot)) {
      const std::uint32_t small = boot[19] | boot[20] << 8;
      const std::uint32_t large =
          boot[32] | boot[33] << 8 | boot[34] << 16 | static_cast<std::uint32_t>(boot[35]) << 24;
      sectors_ = small != 0 ? small : large;
    }
  }
  ~DriveImage() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  DriveImage(const DriveImage&) = delete;
  DriveImage& operator=(const DriveImage&) = delete;

  std::uint64_t SectorCount() const override { return sectors_; }
  Failure ReadSectors(std::uint64_t lba, std::uint32_t count, std::uint8_t* bytes) override {
    DWORD moved = 0;
    if (!Seek(lba) || !::ReadFile(handle_, bytes, count * 512, &moved, nullptr) || moved != count * 512)
      return Failure::Own(FailureKind::Read);
    return {};
  }
  Failure WriteSectors(std::uint64_t lba, std::uint32_t count, const std::uint8_t* bytes) override {
    DWORD moved = 0;
    if (!Seek(lba) || !::WriteFile(handle_, bytes, count * 512, &moved, nullptr) || moved != count * 512)
      return Failure::Own(FailureKind::Write);
    return {};
  }
  Failure Flush() override { return {}; }

 private:
  bool Seek(std::uint64_t lba) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(lba * 512);
    return SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) != 0;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::uint64_t sectors_ = 0;
};

// How one file goes into the image: its bytes and marks may be changed.
using Spoil = std::function<void(const std::string& path, std::string& bytes, std::uint8_t& attributes)>;

// Copies a folder of the drive into its image ("Project" or "" for every
// file in the root), files with the archive bit or, when named in marked,
// the system files' marks; removes what it put there when it goes.
class ImageMirror {
 public:
  explicit ImageMirror(char letter) : letter_(letter) {}
  ~ImageMirror() { Clear(); }
  ImageMirror(const ImageMirror&) = delete;
  ImageMirror& operator=(const ImageMirror&) = delete;

  bool Mirror(const std::string& folder, const std::set<std::string>& marked = {}, const Spoil& spoil = {}) {
    DriveImage image(letter_);
    fat::OpenResult opened = fat::Volume::Open(image, 0, image.SectorCount(), fat::OpenOptions{true, {}});
    if (!opened.volume) return false;
    fat::Volume& v = *opened.volume;
    const std::string root = std::string(1, letter_) + ":\\" + folder;
    Win32Files files;
    const auto tree = files.ListTree(root);
    if (!tree) return false;
    if (!folder.empty()) {
      if (!v.MakeFolders(folder).ok()) return false;
      made_.insert(folder);
    }
    for (const TreeEntry& e : *tree) {
      std::string path = folder.empty() ? e.path : folder + "/" + e.path;
      for (char& c : path)
        if (c == '\\') c = '/';
      if (folder.empty()) made_.insert(path.substr(0, path.find('/')));
      if (e.directory) {
        if (!v.MakeFolders(path).ok()) return false;
        continue;
      }
      std::string bytes;
      files.ReadFile(root + (folder.empty() ? "" : "\\") + e.path,
                     [&](const std::uint8_t* b, std::size_t n) { bytes.append(reinterpret_cast<const char*>(b), n); });
      std::uint8_t attributes = marked.count(e.path) != 0 ? 0x27 : 0x20;
      if (spoil) spoil(e.path, bytes, attributes);
      Source source(bytes);
      fat::CreateOptions options;
      options.attributes = attributes;
      if (!v.WriteFile(path, source, options).ok()) return false;
    }
    return v.Flush().ok();
  }

  void Clear() {
    if (made_.empty()) return;
    DriveImage image(letter_);
    fat::OpenResult opened = fat::Volume::Open(image, 0, image.SectorCount(), fat::OpenOptions{true, {}});
    if (!opened.volume) return;
    for (const std::string& name : made_) opened.volume->RemoveTree(name);
    opened.volume->Flush();
    made_.clear();
  }

 private:
  class Source final : public fat::ByteSource {
   public:
    explicit Source(const std::string& bytes) : bytes_(bytes) {}
    Chunk Read(std::uint8_t* buffer, std::size_t size) override {
      const std::size_t n = std::min(size, bytes_.size() - at_);
      std::memcpy(buffer, bytes_.data() + at_, n);
      at_ += n;
      return {n, {}};
    }

   private:
    const std::string& bytes_;
    std::size_t at_ = 0;
  };

  char letter_;
  std::set<std::string> made_;
};

// The installer, and after a run that ended well what it left in the
// drive's root put into the image, the system files with their marks.
class MirroringInstaller final : public InstallerPort {
 public:
  Win32Installer real;
  Spoil spoil;

  InstallerOutcome RunInstaller(const InstallerCommand& command) override {
    const InstallerOutcome outcome = real.RunInstaller(command);
    if (outcome.started && outcome.exitCode == 0) {
      mirror_ = std::make_unique<ImageMirror>(command.driveLetter);
      std::set<std::string> marked(command.firstFiles.begin(), command.firstFiles.end());
      mirrored_ = mirror_->Mirror("", marked, spoil);
    }
    return outcome;
  }
  bool ProveInstallation(const InstallerCommand& command, const std::vector<std::string>& systemFiles,
                         std::uint32_t attributes, std::vector<std::string>& problems) override {
    return real.ProveInstallation(command, systemFiles, attributes, problems);
  }
  bool mirrored() const { return mirrored_; }
  // Takes out of the image what the last run put there.
  void Clear() { mirror_.reset(); }

 private:
  std::unique_ptr<ImageMirror> mirror_;
  bool mirrored_ = false;
};

// The file work, and after a copy into a folder of a drive's root
// ("q:\\Project") that folder put into the drive's image.
class MirroringFiles final : public Win32Files {
 public:
  Spoil spoil;

  bool CopyFolderTree(const std::string& source, const std::string& target) override {
    if (!Win32Files::CopyFolderTree(source, target)) return false;
    if (target.size() > 3 && target[1] == ':' && target[2] == '\\' && target.find('\\', 3) == std::string::npos) {
      mirrors_.push_back(std::make_unique<ImageMirror>(target[0]));
      mirrors_.back()->Mirror(target.substr(3), {}, spoil);
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<ImageMirror>> mirrors_;
};

}  // namespace tessarin::test
