// A stand-in until the prefilter's word lists are in: a text with a digit passes.
#include "listen/prefilter.h"

#include <algorithm>

namespace kvn::listen {

bool Prefilter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool BareCall(std::string_view) {
  return false;
}

std::string PrefilterWhy(std::string_view) {
  return "no_number";
}

bool FollowupWord(std::string_view) {
  return false;
}

std::string Excluded(std::string_view text, const std::vector<std::string>& phrases) {
  for (const auto& p : phrases) {
    if (!p.empty() && text.find(p) != std::string_view::npos) return p;
  }
  return "";
}

}  // namespace kvn::listen
