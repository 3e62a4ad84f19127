#include "lx/support/run_events.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace tessarin::linux_port {
namespace {

constexpr std::string_view kLevels[][2] = {{"::Info:: ", "info"}, {"::Warning:: ", "warning"}, {"::Error:: ", "error"}};

}  // namespace

std::string NewRunId() {
  std::uint8_t b[16] = {};
  std::size_t got = 0;
  while (got < sizeof b) {
    // Blocks only until the kernel's pool is first filled at boot.
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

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
