#include "card/run_record.h"

#include "card/card_types.h"

namespace tessarin {

std::string OneLogFileLine(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\\':
        line += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          line += "\\x";
          line += kHex[byte >> 4];
          line += kHex[byte & 0xF];
        } else {
          line += c;
        }
    }
  }
  return line;
}

void RecordingOperator::Record(const std::string& line) {
  if (file_ == nullptr) return;
  const std::string text = OneLogFileLine(line);
  const std::lock_guard<std::mutex> hold(lock_);
  if (!file_->AppendLine(text)) fileIntact_ = false;
}

int RecordingOperator::ShowMessageBox(const std::string& text, unsigned flags) {
  std::string shown = text;
  if (facts_) {
    const std::string facts = facts_();
    if (!facts.empty()) shown += "\n\n" + facts;
  }
  Record("[box] " + shown);
  const int answer = inner_.ShowMessageBox(shown, flags);
  if ((flags & kMbTypeMask) != kMbOk) {
    Record(std::string("[answer] ") + (answer == kIdYes      ? "Yes"
                                       : answer == kIdNo     ? "No"
                                       : answer == kIdOk     ? "OK"
                                       : answer == kIdCancel ? "Cancel"
                                                             : std::to_string(answer)));
  }
  return answer;
}

void RecordingOperator::AddLogLine(const std::string& line) {
  Record(line);
  inner_.AddLogLine(line);
}

void RecordingOperator::AddLogLineNoScroll(const std::string& line) {
  Record(line);
  inner_.AddLogLineNoScroll(line);
}

}  // namespace tessarin
