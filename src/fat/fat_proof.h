// Proof that a volume holds what was written to it: each file's bytes are
// digested as they are written, and afterwards the volume, read again from
// the medium, is compared entry by entry with what was written (its name,
// short name, size, contents and attributes). Card readers that drop or
// garble writes without an error, and cards that wear out, are found here
// rather than on the panel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fat/fat_volume.h"

namespace tessarin::fat {

// What one entry must look like on the volume.
struct WrittenEntry {
  std::string path;  // in the volume, "Project/a.txt"
  bool folder = false;
  std::uint64_t size = 0;
  std::uint64_t digest = 0;
  // Checked only when set: the short name the entry was given, and its
  // read-only, hidden, system and archive bits.
  std::optional<std::string> shortName;
  std::optional<std::uint8_t> attributes;
};

// Hears how much of the proof is done: the bytes to read back, once,
// then the bytes as they are read (a file not read back counts as done).
class ProofProgress {
 public:
  virtual ~ProofProgress() = default;
  virtual void Begin(std::uint64_t total) = 0;
  virtual void Add(std::uint64_t bytes) = 0;
};

// Compares the entries below a folder of the volume ("" for the whole
// volume) with what was written there: one sentence per entry that
// differs ("NK.BIN: its contents differ ..."), none when every one is as
// written. The volume should have been opened from the medium, past any
// cache of the system's. explain words a failed read as the platform
// words it; by default the fault and the platform's code.
using ExplainStatus = std::function<std::string(const Status&)>;
std::vector<std::string> ProveEntries(Volume& volume, const std::string& folder,
                                      const std::vector<WrittenEntry>& written, ProofProgress* progress = nullptr,
                                      const ExplainStatus& explain = {});

// The read-only, hidden, system and archive bits of an entry.
inline std::uint8_t MarkBits(std::uint8_t attributes) {
  return attributes & (kReadOnly | kHidden | kSystem | kArchive);
}

}  // namespace tessarin::fat
