// The proofs of what went onto the card through the file system: the tree
// as the file API gives it (what the system believes it wrote), compared
// with the card read past the cache (RawVolume).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat/fat_proof.h"

namespace tessarin {

// The file-system view of a folder tree, as proof material: every file and
// folder below root (the card's root "E:\" or a saved copy's "Project"),
// each file read through the file API and digested, named in the volume
// as "prefix/a/b" (prefix "" for the volume's root, whose "System Volume
// Information" is Windows' own and left out). Files named in marked
// (relative to root, in any case) must carry marks. What cannot be listed
// or read goes to problems, named by its path.
std::vector<fat::WrittenEntry> DigestTree(const std::string& root, const std::string& prefix,
                                          const std::vector<std::string>& marked, std::uint8_t marks,
                                          std::vector<std::string>& problems);

// Reads the drive past the cache and compares it with entries below
// folder ("" for the whole volume): one sentence per entry that differs,
// named as the operator reads a path on the drive ("E:\NK.BIN: ...").
std::vector<std::string> ProveOnDrive(char driveLetter, const std::string& folder,
                                      const std::vector<fat::WrittenEntry>& entries);

}  // namespace tessarin
