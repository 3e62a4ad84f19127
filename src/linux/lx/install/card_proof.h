// Proof that the card holds what the restore wrote to it: each file's
// bytes are digested as they go onto the card, and after the step the card
// is read again, past the kernel's cache, and every file compared with
// what was written (fat/fat_proof.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/content_digest.h"
#include "fat/fat_proof.h"
#include "fat/fat_volume.h"
#include "lx/support/step_progress.h"

namespace tessarin::linux_port {

// A source whose bytes are digested on their way through.
class DigestingSource final : public fat::ByteSource {
 public:
  explicit DigestingSource(fat::ByteSource& inner) : inner_(inner) {}
  Chunk Read(std::uint8_t* buffer, std::size_t size) override {
    const Chunk chunk = inner_.Read(buffer, size);
    if (!chunk.failure) digest_.Add(buffer, chunk.bytes);
    return chunk;
  }
  const ContentDigest& digest() const { return digest_; }

 private:
  fat::ByteSource& inner_;
  ContentDigest digest_;
};

using WrittenEntry = fat::WrittenEntry;

// The volume's entries below folder compared with what was written there,
// as fat::ProveEntries does, with the failures worded as the Linux program
// words them. The volume should have been opened from the medium
// (CardFat::Open with fromMedium). progress, when given, hears the bytes
// read back of the whole.
std::vector<std::string> ProveEntries(fat::Volume& volume, const std::string& folder,
                                      const std::vector<WrittenEntry>& written, StepProgress* progress = nullptr);

// The read-only, hidden, system and archive bits of an entry.
inline std::uint8_t CardAttributes(std::uint8_t attributes) { return fat::MarkBits(attributes); }

}  // namespace tessarin::linux_port
