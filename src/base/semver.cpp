/*
 * Reads a version text into three non-negative numbers and compares two versions part by part,
 * ordering any malformed text below a well-formed one.
 */
#include "base/semver.h"

#include <charconv>
#include <vector>

#include "base/numbers.h"

namespace kvn {

std::optional<std::array<long long, 3>> ParseSemver(std::string_view v) {
  v = TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos) break;
    parts.push_back(v.substr(0, dot));
    v.remove_prefix(dot + 1);
  }
  parts.push_back(v);
  std::array<long long, 3> out{0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = TrimSpace(parts[i]);
    if (p.empty()) return std::nullopt;
    auto r = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || out[i] < 0) return std::nullopt;
  }
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = ParseSemver(a);
  auto pb = ParseSemver(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  for (int i = 0; i < 3; ++i) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace kvn
