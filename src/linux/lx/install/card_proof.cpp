#include "lx/install/card_proof.h"

#include <optional>

#include "lx/card/card_fat.h"
#include "lx/install/counted_bytes.h"

namespace tessarin::linux_port {
namespace {

// The proof's progress as the step's bar.
class ProgressBar final : public fat::ProofProgress {
 public:
  explicit ProgressBar(StepProgress& progress) : progress_(progress) {}
  void Begin(std::uint64_t total) override { count_.emplace(progress_, total); }
  void Add(std::uint64_t bytes) override {
    if (count_) count_->Add(bytes);
  }

 private:
  StepProgress& progress_;
  std::optional<ByteCount> count_;
};

}  // namespace

std::vector<std::string> ProveEntries(fat::Volume& volume, const std::string& folder,
                                      const std::vector<WrittenEntry>& written, StepProgress* progress) {
  const fat::ExplainStatus explain = [](const fat::Status& status) { return Explain(status); };
  if (progress == nullptr) return fat::ProveEntries(volume, folder, written, nullptr, explain);
  ProgressBar bar(*progress);
  return fat::ProveEntries(volume, folder, written, &bar, explain);
}

}  // namespace tessarin::linux_port
