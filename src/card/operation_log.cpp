#include "card/operation_log.h"

namespace tessarin {

unsigned ApplyDefaultIcon(unsigned flags) {
  if ((flags & kMbIconMask) != 0) return flags;
  switch (flags & kMbTypeMask) {
    case kMbOk:
    case kMbOkCancel:
      return flags | kMbIconExclamation;
    case kMbYesNo:
    case kMbYesNoCancel:
      return flags | kMbIconQuestion;
    default:
      return flags;
  }
}

std::string ComposeSystemErrorText(const std::string& errorWord, const FailureDescription& description) {
  std::string text = errorWord;
  if (description.code) {
    text += ' ';
    text += std::to_string(static_cast<std::int32_t>(*description.code));
  }
  text += "\n\n";
  text += description.text ? *description.text : std::string("The system has no description of this error.");
  return text;
}

void OperationLog::Log(const std::string& message) { ui_.AddLogLine(system_.MakeTimeStamp() + message); }

void OperationLog::LogNoScroll(const std::string& message) {
  ui_.AddLogLineNoScroll(system_.MakeTimeStamp() + message);
}

int QuietAnswer(unsigned flags) {
  switch (flags & kMbTypeMask) {
    case kMbOk:
      return kIdOk;
    case kMbYesNo:
      return kIdNo;
    default:
      return kIdCancel;
  }
}

int OperationLog::ShowMessageBox(const std::string& text, unsigned flags) {
  if (!quiet_) return ui_.ShowMessageBox(text, ApplyDefaultIcon(flags));
  const int answer = QuietAnswer(flags);
  std::string flat;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      flat += text[i];
    } else if (!flat.empty() && flat.back() != ' ') {
      flat += ' ';
    }
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  const char* button = answer == kIdOk ? "OK" : answer == kIdNo ? "No" : "Cancel";
  Log(std::string(kWarning) + "Message (answered " + button + " without showing it): " + flat);
  return answer;
}

int OperationLog::ShowMessageBoxString(unsigned id, unsigned flags) {
  return ShowMessageBox(resources_.LoadResString(id), flags);
}

void OperationLog::ShowSystemError(const Failure& failure) { ShowSystemError(failure, std::string()); }

void OperationLog::ShowSystemError(const Failure& failure, const std::string& what) {
  if (!failure) return;
  std::string text = ComposeSystemErrorText(resources_.LoadResString(IDS_ERROR), system_.DescribeFailure(failure));
  if (!what.empty()) {
    if (text.back() != '\n') text += '\n';
    text += '\n' + what;
  }
  ui_.StopProgressAnimation();
  ShowMessageBox(text, kMbOk | kMbIconExclamation);
}

}  // namespace tessarin
