#include "BuildNumber.h"

#include <cctype>

#include "Log.h"

std::optional<uint32> _parse_build_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  uint64 value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<uint64>(text[i] - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32>(value);
}

uint32 _build_or_zero(const std::string& text) {
  const std::optional<uint32> build = _parse_build_number(text);
  if (!build) Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
  return build.value_or(0);
}
