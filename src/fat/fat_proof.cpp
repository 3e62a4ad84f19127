#include "fat/fat_proof.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "card/content_digest.h"
#include "fat/fat_names.h"

namespace tessarin::fat {
namespace {

class DigestSink final : public ByteSink {
 public:
  explicit DigestSink(ProofProgress* progress) : progress_(progress) {}
  Failure Write(const std::uint8_t* bytes, std::size_t size) override {
    digest_.Add(bytes, size);
    if (progress_ != nullptr) progress_->Add(size);
    return {};
  }
  // The bytes counted so far.
  std::uint64_t counted() const { return progress_ != nullptr ? digest_.length() : 0; }
  const ContentDigest& digest() const { return digest_; }

 private:
  ProofProgress* progress_;
  ContentDigest digest_;
};

std::string LastPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/Project/a" and "Project/a/" as "Project/a".
std::string Trimmed(std::string path) {
  path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string Hex(std::uint8_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", v);
  return text;
}

// "the card could not be read (error 5)": the platform's code, which
// operators look up, when there is one.
std::string DefaultExplain(const Status& status) {
  std::string text = Describe(status.fault);
  if (status.cause.origin != CodeOrigin::None) text += " (error " + std::to_string(status.cause.code) + ")";
  return text;
}

}  // namespace

std::vector<std::string> ProveEntries(Volume& volume, const std::string& folder,
                                      const std::vector<WrittenEntry>& writtenEntries, ProofProgress* progress,
                                      const ExplainStatus& explainStatus) {
  const ExplainStatus explain = explainStatus ? explainStatus : ExplainStatus(DefaultExplain);
  std::vector<std::string> problems;
  // The folder's tree in one walk, by the name FAT compares: a lookup per
  // entry would read a folder of thousands of names as often.
  const std::string root = Trimmed(folder);
  std::unordered_map<std::string, Entry> onCard;
  const Status walked = volume.Walk(root, [&](const std::string& path, const Entry& e) {
    onCard.emplace(FoldName(root.empty() ? path : root + "/" + path), e);
    return true;
  });
  if (!walked) {
    problems.push_back((root.empty() ? std::string("the card") : root) + ": " + explain(walked));
    return problems;
  }
  if (progress != nullptr) {
    std::uint64_t total = 0;
    for (const WrittenEntry& w : writtenEntries)
      if (!w.folder) total += w.size;
    progress->Begin(total);
  }
  // Read in the order the files lie on the volume, so that a card sees one
  // pass from front to back instead of a seek per file; the findings are
  // told in the order of the entries all the same.
  std::vector<std::uint32_t> firstClusters(writtenEntries.size(), 0);
  for (std::size_t i = 0; i < writtenEntries.size(); ++i)
    if (const auto found = onCard.find(FoldName(Trimmed(writtenEntries[i].path))); found != onCard.end())
      firstClusters[i] = found->second.firstCluster;
  std::vector<std::size_t> order(writtenEntries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return firstClusters[a] < firstClusters[b]; });
  std::vector<std::pair<std::size_t, std::string>> found;  // by entry
  for (const std::size_t index : order) {
    const WrittenEntry& w = writtenEntries[index];
    const auto note = [&](std::string text) { found.emplace_back(index, std::move(text)); };
    // A file not read back counts as done: the bar ends at the whole.
    struct Done {
      ProofProgress* progress;
      std::uint64_t left;
      Done(ProofProgress* p, std::uint64_t l) : progress(p), left(l) {}
      Done(const Done&) = delete;
      Done& operator=(const Done&) = delete;
      ~Done() {
        if (progress != nullptr) progress->Add(left);
      }
    } done(progress, w.folder ? 0 : w.size);
    // Named as the operator reads card paths: "Project/a.txt".
    const std::string path = Trimmed(w.path);
    const auto onCardEntry = onCard.find(FoldName(path));
    if (onCardEntry == onCard.end()) {
      note(path + ": missing on the card");
      continue;
    }
    const Entry& e = onCardEntry->second;
    if (e.name != LastPart(path)) {
      note(path + ": named " + e.name + " on the card");
      continue;
    }
    if (e.IsFolder() != w.folder) {
      note(path + (w.folder ? ": a file on the card, not a folder" : ": a folder on the card"));
      continue;
    }
    if (w.shortName && e.shortName != *w.shortName) {
      note(path + ": short name " + e.shortName + " on the card, " + *w.shortName + " was written");
    }
    if (w.attributes && MarkBits(e.attributes) != *w.attributes) {
      note(path + ": attributes " + Hex(MarkBits(e.attributes)) + " on the card, " + Hex(*w.attributes) +
           " were written");
    }
    if (w.folder) continue;
    if (e.size != w.size) {
      note(path + ": " + std::to_string(e.size) + " bytes on the card, " + std::to_string(w.size) + " were written");
      continue;
    }
    DigestSink digest(progress);
    const Status read = volume.ReadFile(e, digest);
    // What was read of it counts; the rest is counted as done.
    done.left = read ? 0 : w.size - std::min<std::uint64_t>(digest.counted(), w.size);
    if (!read) {
      note(path + ": " + explain(read));
      continue;
    }
    if (digest.digest().Value() != w.digest) note(path + ": its contents differ from what was written");
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, text] : found) problems.push_back(std::move(text));
  return problems;
}

}  // namespace tessarin::fat
