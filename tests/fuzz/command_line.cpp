// The command line as main hands it over: the words are parsed into the parameters and
// nothing is run. Words are separated by NUL bytes.
#include <cstring>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "CommandLine.h"
#include "FuzzInput.h"
#include "Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  std::vector<std::string> words{"Updater"};
  while (in.Left() > 0 && words.size() < 64) words.push_back(in.Piece(0));
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  static CLI_Display display;
  Parameters parameters{};
  const int rc = _get_params(display, static_cast<int>(words.size()), argv.data(), &parameters);
  FUZZ_CHECK(rc == 0 || rc == 1);
  // The log mask a word chose stays with this run only.
  Log::DeactivatePackage(0xFFFFFFFFu);

  // The number readers on the words themselves.
  for (size_t i = 1; i < words.size(); i++) {
    char* end = nullptr;
    const char* text = words[i].c_str();
    _get_hex_arg(text, &end);
    if (end != nullptr) FUZZ_CHECK(end == text + std::strlen(text));
    end = nullptr;
    _get_int_arg(text, &end);
    if (end != nullptr) FUZZ_CHECK(end == text + std::strlen(text));
  }
  return 0;
}
