// The proof of written entries against a volume in memory: what was
// written found as written, and each way a card can give back something
// else named by its entry.
#include "fat/fat_proof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "card/content_digest.h"
#include "fat_format.h"
#include "shared/byte_streams.h"

namespace tessarin::fat {
namespace {

using test::FatLayout;
using test::SparseDevice;
using test::TextSource;

struct Written {
  const char* path;
  std::string content;  // a folder when the path ends with '/'
  std::uint8_t attributes = kArchive;
};

class Progress final : public ProofProgress {
 public:
  void Begin(std::uint64_t t) override { total = t; }
  void Add(std::uint64_t bytes) override { done += bytes; }
  std::uint64_t total = 0, done = 0;
};

TEST(ProveEntries, NamesEveryEntryTheVolumeGivesBackOtherwise) {
  const std::string big(3000, 'b');
  const std::vector<Written> tree = {
      {"BLDR", "loader", kReadOnly | kHidden | kSystem | kArchive},
      {"Project/", ""},
      {"Project/a.txt", "panel a"},
      {"Project/sub/", ""},
      {"Project/sub/b.bin", big},
  };
  struct Case {
    const char* name;
    std::function<void(Volume&, SparseDevice&, const FatLayout&)> spoil;
    std::vector<std::string> problems;
    const char* folder = "";
  } cases[] = {
      {"as written", nullptr, {}},
      {"a byte changed",
       [](Volume& v, SparseDevice& d, const FatLayout& l) {
         const std::uint64_t at = l.Cluster(v.Find("Project/sub/b.bin").value.firstCluster);
         SparseDevice::Sector s = d.Get(at);
         s[100] ^= 1;
         d.Put(at, s);
       },
       {"Project/sub/b.bin: its contents differ from what was written"}},
      {"a mark lost",
       [](Volume& v, SparseDevice&, const FatLayout&) { ASSERT_TRUE(v.SetAttributes("BLDR", kArchive).ok()); },
       {"BLDR: attributes 20 on the card, 27 were written"}},
      {"a file gone",
       [](Volume& v, SparseDevice&, const FatLayout&) { ASSERT_TRUE(v.Remove("Project/a.txt").ok()); },
       {"Project/a.txt: missing on the card"}},
      {"a file of another length",
       [](Volume& v, SparseDevice&, const FatLayout&) {
         TextSource longer("panel a, longer");
         ASSERT_TRUE(v.WriteFile("Project/a.txt", longer).ok());
       },
       {"Project/a.txt: 15 bytes on the card, 7 were written"}},
      {"a folder in a file's place",
       [](Volume& v, SparseDevice&, const FatLayout&) {
         ASSERT_TRUE(v.Remove("Project/a.txt").ok());
         ASSERT_TRUE(v.MakeFolders("Project/a.txt").ok());
       },
       {"Project/a.txt: a folder on the card"}},
      {"a file that cannot be read",
       [](Volume& v, SparseDevice& d, const FatLayout& l) {
         d.unreadableFrom = d.unreadableTo = l.Cluster(v.Find("Project/sub/b.bin").value.firstCluster);
       },
       {"Project/sub/b.bin: the card could not be read (error 5)"}},
      {"one folder proven, the rest not looked at",
       [](Volume& v, SparseDevice&, const FatLayout&) { ASSERT_TRUE(v.Remove("BLDR").ok()); },
       {},
       "Project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseDevice device(40'000);
    const FatLayout layout = test::FormatVolume(device, FatType::Fat16, 0, 40'000);
    OpenOptions options;
    options.writable = true;
    OpenResult opened = Volume::Open(device, 0, layout.sectors, options);
    ASSERT_TRUE(opened.volume);
    Volume& v = *opened.volume;
    std::vector<WrittenEntry> written;
    std::uint64_t bytes = 0;
    for (const Written& w : tree) {
      std::string path = w.path;
      const bool folder = path.back() == '/';
      if (folder) path.pop_back();
      CreateOptions create;
      create.attributes = w.attributes;
      if (folder) {
        ASSERT_TRUE(v.MakeFolders(path).ok());
      } else {
        TextSource source(w.content);
        ASSERT_TRUE(v.WriteFile(path, source, create).ok());
      }
      // Below the folder proven only.
      if (!std::string(c.folder).empty() && path.rfind(std::string(c.folder) + "/", 0) != 0) continue;
      bytes += w.content.size();
      const auto* data = reinterpret_cast<const std::uint8_t*>(w.content.data());
      written.push_back({path, folder, w.content.size(), DigestOf(data, w.content.size()), std::nullopt,
                         w.attributes != kArchive ? std::optional<std::uint8_t>(w.attributes) : std::nullopt});
    }
    ASSERT_TRUE(v.Flush().ok());
    if (c.spoil) c.spoil(v, device, layout);
    ASSERT_TRUE(v.Flush().ok());

    // Read again from the device, as a proof reads a card.
    OpenResult again = Volume::Open(device, 0, layout.sectors);
    ASSERT_TRUE(again.volume);
    Progress progress;
    EXPECT_EQ(ProveEntries(*again.volume, c.folder, written, &progress), c.problems);
    // The bar ends at the whole, whatever could not be read.
    EXPECT_EQ(progress.total, bytes);
    EXPECT_EQ(progress.done, bytes);
  }
}

// Reads as they reach the device, by first sector.
class ReadLog final : public SectorDevice {
 public:
  explicit ReadLog(SparseDevice& device) : device_(device) {}
  std::uint64_t SectorCount() const override { return device_.SectorCount(); }
  Failure ReadSectors(std::uint64_t lba, std::uint32_t count, std::uint8_t* bytes) override {
    reads.emplace_back(lba, count);
    return device_.ReadSectors(lba, count, bytes);
  }
  Failure WriteSectors(std::uint64_t lba, std::uint32_t count, const std::uint8_t* bytes) override {
    return device_.WriteSectors(lba, count, bytes);
  }
  Failure Flush() override { return device_.Flush(); }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;  // first sector, count

 private:
  SparseDevice& device_;
};

// The files are read back front to back on the volume in one pass,
// whatever order the entries come in, the small gaps between them read
// along rather than sought over; what differs is still told in the
// entries' order.
TEST(ProveEntries, ReadsInVolumeOrderAndTellsInEntryOrder) {
  SparseDevice device(40'000);
  const FatLayout layout = test::FormatVolume(device, FatType::Fat16, 0, 40'000);
  std::vector<WrittenEntry> written;
  {
    OpenOptions options;
    options.writable = true;
    OpenResult opened = Volume::Open(device, 0, layout.sectors, options);
    ASSERT_TRUE(opened.volume);
    for (int i = 0; i < 40; ++i) {
      const std::string content(1000 + i * 37, static_cast<char>('a' + i % 26));
      TextSource source(content);
      const std::string path = "f" + std::to_string(i) + ".bin";
      ASSERT_TRUE(opened.volume->WriteFile(path, source).ok());
      const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
      written.push_back({path, false, content.size(), DigestOf(data, content.size()), std::nullopt, std::nullopt});
    }
    // Every fourth file gone: gaps of a few clusters between the others.
    for (std::size_t i = 0; i < written.size(); i += 4) ASSERT_TRUE(opened.volume->Remove(written[i].path).ok());
    ASSERT_TRUE(opened.volume->Flush().ok());
  }
  // Entries from the last written to the first, two of them spoilt.
  std::erase_if(written, [i = 0](const WrittenEntry&) mutable { return i++ % 4 == 0; });
  std::reverse(written.begin(), written.end());
  written[3].digest ^= 1;
  written[20].digest ^= 1;
  ReadLog log(device);
  OpenResult again = Volume::Open(log, 0, layout.sectors);
  ASSERT_TRUE(again.volume);
  const std::uint64_t dataFrom = layout.Cluster(2);
  log.reads.clear();
  EXPECT_EQ(ProveEntries(*again.volume, "", written),
            (std::vector<std::string>{written[3].path + ": its contents differ from what was written",
                                      written[20].path + ": its contents differ from what was written"}));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> data;
  for (const auto& read : log.reads)
    if (read.first >= dataFrom) data.push_back(read);
  ASSERT_FALSE(data.empty());
  for (std::size_t i = 1; i < data.size(); ++i)
    EXPECT_EQ(data[i].first, data[i - 1].first + data[i - 1].second) << "read " << i << " seeks";
}

}  // namespace
}  // namespace tessarin::fat
