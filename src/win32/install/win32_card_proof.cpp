#include "win32/install/win32_card_proof.h"

#include <memory>
#include <set>

#include "card/content_digest.h"
#include "fat/fat_names.h"
#include "win32/card/raw_volume.h"
#include "win32/install/win32_files.h"

namespace tessarin {
namespace {

std::string WithSlashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string WithBackslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '\\' ? folder + name : folder + '\\' + name;
}

}  // namespace

std::vector<fat::WrittenEntry> DigestTree(const std::string& root, const std::string& prefix,
                                          const std::vector<std::string>& marked, std::uint8_t marks,
                                          std::vector<std::string>& problems) {
  std::vector<fat::WrittenEntry> entries;
  Win32Files files;
  // None when a name below root could not be one component of a path: such
  // a tree is not walked any further.
  const std::optional<std::vector<TreeEntry>> tree = files.ListTree(root);
  if (!tree) {
    problems.push_back(root + ": cannot be listed through the file system");
    return entries;
  }
  std::set<std::string> markedNames;
  for (const std::string& name : marked) markedNames.insert(fat::FoldName(WithSlashes(name)));
  // Windows keeps a folder of its own in a volume's root, which it may
  // write at any time: it is nothing the restore wrote.
  const std::string windowsOwn = fat::FoldName("System Volume Information");
  for (const TreeEntry& e : *tree) {
    const std::string relative = WithSlashes(e.path);
    if (prefix.empty() && fat::FoldName(relative.substr(0, relative.find('/'))) == windowsOwn) continue;
    fat::WrittenEntry written;
    written.path = prefix.empty() ? relative : prefix + "/" + relative;
    written.folder = e.directory;
    if (!e.directory) {
      ContentDigest digest;
      if (!files.ReadFile(Joined(root, e.path),
                          [&](const std::uint8_t* bytes, std::size_t size) { digest.Add(bytes, size); })) {
        problems.push_back(Joined(root, e.path) + ": cannot be read through the file system");
        continue;
      }
      written.size = digest.length();
      written.digest = digest.Value();
      if (markedNames.count(fat::FoldName(relative)) != 0) written.attributes = marks;
    }
    entries.push_back(std::move(written));
  }
  return entries;
}

std::vector<std::string> ProveOnDrive(char driveLetter, const std::string& folder,
                                      const std::vector<fat::WrittenEntry>& entries) {
  const std::string drive = std::string(1, driveLetter) + ":\\";
  std::string why;
  const std::unique_ptr<RawVolume> device = RawVolume::Open(driveLetter, why);
  if (!device) return {drive + ": " + why};
  fat::OpenResult opened = fat::Volume::Open(*device, 0, device->SectorCount());
  if (!opened.volume) {
    std::string text = fat::Describe(opened.status.fault);
    if (opened.status.cause.origin == CodeOrigin::Win32)
      text += " (error " + std::to_string(opened.status.cause.code) + ")";
    return {drive + ": " + text};
  }
  std::vector<std::string> problems = fat::ProveEntries(*opened.volume, folder, entries);
  // "Project/a.txt: ..." as the operator reads it on the drive.
  for (std::string& problem : problems) {
    const std::size_t colon = problem.find(": ");
    if (colon == std::string::npos) continue;
    const std::string path = problem.substr(0, colon);
    problem = (path == "the card" ? drive : drive + WithBackslashes(path)) + problem.substr(colon);
  }
  return problems;
}

}  // namespace tessarin
