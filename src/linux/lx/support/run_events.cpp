#include "lx/support/run_events.h"

#include <string_view>

namespace tessarin::linux_port {
namespace {

constexpr std::string_view kLevels[][2] = {{"::Info:: ", "info"}, {"::Warning:: ", "warning"}, {"::Error:: ", "error"}};

}  // namespace

LogLineParts SplitLogLine(const std::string& line) {
  LogLineParts parts;
  const std::size_t at = line.find("::");
  if (at == std::string::npos) {
    parts.text = line;
    return parts;
  }
  parts.time = line.substr(0, at);
  const std::string_view rest = std::string_view(line).substr(at);
  for (const auto& [prefix, level] : kLevels) {
    if (rest.substr(0, prefix.size()) == prefix) {
      parts.level = level;
      parts.text = rest.substr(prefix.size());
      return parts;
    }
  }
  parts.text = rest;
  return parts;
}

const char* ResultName(int status) {
  switch (status) {
    case kExitRestored:
      return "restored";
    case kExitRefused:
      return "refused";
    case kExitDeclined:
      return "declined";
    case kExitProjectNotRestored:
      return "project-not-restored";
    case kExitInterrupted:
      return "stopped";
    default:
      return "failed";
  }
}

}  // namespace tessarin::linux_port
