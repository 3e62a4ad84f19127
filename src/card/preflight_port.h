// What the checks before the first write ask the platform: facts about the
// card's disk, the installer archive, the formatter and the folder that
// takes the saved copy. Only questions: nothing here changes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessarin {

// The installer archive of the kind, as the platform would start it.
struct ArchiveFacts {
  bool present = false;         // something of that name is where the platform looks
  std::string path;             // where it was found (or looked for first, when absent)
  bool isFile = false;          // a file, not a folder
  bool readable = false;        // read through, from its first byte to its last
  std::uint64_t size = 0;       // its size in bytes, when it is a file
  std::string whyNotStartable;  // why the platform could not start it (not a program of its kind); empty when it can
};

// An entry of the card's root as a listing gives it.
struct CardRootName {
  std::string name;       // the long name, or the short name where there is none
  std::string shortName;  // the 8.3 name, "PROJECT"; empty when the listing gives none
  bool folder = false;
};

class PreflightPort {
 public:
  virtual ~PreflightPort() = default;

  // The size in bytes of the volume the formatter will make on the card's
  // drive (the partition's length); none when the platform cannot tell.
  virtual std::optional<std::uint64_t> VolumeBytes(const std::string& driveEntry) = 0;

  // The heads the formatter will record in the boot sector: the card
  // reader's geometry; none when it cannot be told.
  virtual std::optional<unsigned> DiskHeads(const std::string& driveEntry) = 0;

  // The archive of this file name where the platform's start of a program
  // would find it.
  virtual ArchiveFacts InspectArchive(const std::string& fileName) = 0;

  // The formatter the restore will run, when it is there; none when it is
  // missing. where gets the place it was looked for.
  virtual bool FormatterPresent(std::string* where) = 0;

  // The free bytes the user may write in a local folder; none when they
  // cannot be told.
  virtual std::optional<std::uint64_t> FreeBytes(const std::string& folder) = 0;

  // Every entry of the card's root folder, with its short name where the
  // volume keeps one apart; none when the root cannot be listed.
  virtual std::optional<std::vector<CardRootName>> CardRoot(const std::string& driveEntry) = 0;

  // The longest path of a local file the file work takes, in characters,
  // without its terminating NUL.
  virtual std::size_t MaxPathLength() const = 0;
};

}  // namespace tessarin
