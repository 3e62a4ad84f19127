// A self-extracting installer archive that runs under Wine: this program
// with a zip archive of stored entries appended (bsdtar's zip with
// compression "store"). It extracts every entry, in the archive's order,
// below the target folder given as "-o<folder>" or after "-auto", and
// ends with 0 when every entry was written, 1 otherwise, 2 on a command
// line or archive it cannot use. Names that would leave the target (an
// absolute name, a drive, "..") are refused. TESSARIN_SFX_HOLD_AFTER=N
// makes it wait without end after its N-th file (a test stops it there).
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool ReadSelf(std::vector<std::uint8_t>& bytes) {
  char module[MAX_PATH] = {};
  if (GetModuleFileNameA(nullptr, module, sizeof module) == 0) return false;
  const HANDLE h = CreateFileA(module, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(h, &size) != 0 && size.QuadPart < (1LL << 30);
  if (ok) {
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    ok = ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) != 0 && got == bytes.size();
  }
  CloseHandle(h);
  return ok;
}

bool SafeName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool WriteWhole(const std::string& path, const std::uint8_t* data, std::uint32_t size) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, data, size, &written, nullptr) != 0 && written == size;
  return CloseHandle(h) != 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-o", 0) == 0) target = arg.substr(2);
    if (arg == "-auto" && i + 1 < argc) target = argv[++i];
  }
  if (target.empty()) return 2;
  if (target.back() != '\\') target += '\\';

  std::vector<std::uint8_t> self;
  if (!ReadSelf(self) || self.size() < 22) return 2;
  // The end-of-central-directory record, searched from the end.
  std::size_t eocd = self.size() - 22;
  while (eocd > 0 && Le32(&self[eocd]) != 0x06054b50) --eocd;
  if (Le32(&self[eocd]) != 0x06054b50) return 2;
  const std::uint16_t count = Le16(&self[eocd + 10]);
  const std::uint32_t dirSize = Le32(&self[eocd + 12]);
  if (dirSize > eocd) return 2;
  // The archive starts where its central directory says, counted from
  // the archive's own first byte, which follows this program.
  const std::size_t dirAt = eocd - dirSize;
  const std::size_t base = dirAt - Le32(&self[eocd + 16]);

  const long holdAfter =
      std::strtol(std::getenv("TESSARIN_SFX_HOLD_AFTER") ? std::getenv("TESSARIN_SFX_HOLD_AFTER") : "-1", nullptr, 10);
  long files = 0;
  std::size_t at = dirAt;
  int status = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (at + 46 > eocd || Le32(&self[at]) != 0x02014b50) return 2;
    const std::uint16_t method = Le16(&self[at + 10]);
    const std::uint32_t size = Le32(&self[at + 24]);
    const std::uint16_t nameLength = Le16(&self[at + 28]);
    const std::uint16_t extra = Le16(&self[at + 30]);
    const std::uint16_t comment = Le16(&self[at + 32]);
    const std::size_t local = base + Le32(&self[at + 42]);
    if (at + 46 + nameLength > eocd) return 2;
    std::string name(reinterpret_cast<const char*>(&self[at + 46]), nameLength);
    at += 46 + nameLength + extra + comment;
    if (!SafeName(name)) return 2;
    for (char& c : name)
      if (c == '/') c = '\\';
    if (name.back() == '\\') {
      name.pop_back();
      if (!CreateDirectoryA((target + name).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) status = 1;
      continue;
    }
    if (method != 0 || local + 30 > eocd || Le32(&self[local]) != 0x04034b50) return 2;
    const std::size_t data = local + 30 + Le16(&self[local + 26]) + Le16(&self[local + 28]);
    if (data + size > eocd) return 2;
    if (!WriteWhole(target + name, &self[data], size)) status = 1;
    if (++files == holdAfter) Sleep(INFINITE);
  }
  return status;
}
