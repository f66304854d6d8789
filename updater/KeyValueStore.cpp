#include "KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Log.h"
#include "ReplacementFile.h"
#include "qFile.h"

namespace {

const size_t kLineBuffer = 2048;

std::string _key(const char* key) { return key ? key : ""; }

bool _space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string _trim_end(const std::string& s) {
  size_t end = s.size();
  while (end > 0 && _space(s[end - 1])) --end;
  return s.substr(0, end);
}

// Text that Load reads back unchanged when it stands between "=" and a line end, or
// before the "=": no line feed or NUL inside, no white space at either end. A carriage
// return inside the text reads back as it is (only a line feed ends a line), so an entry
// read from a file holding one is written again rather than lost; at either end it is
// white space.
bool _reads_back(const std::string& text, bool isKey) {
  for (char c : text) {
    if (c == '\0' || c == '\n' || (isKey && c == '=')) return false;
  }
  return text.empty() || (!_space(text.front()) && !_space(text.back()));
}

// A key that begins with "#" is written after one blank, as Load reads " #k=v" as
// the key "#k"; without it the line would read back as a comment.
std::string _written_key(const std::string& key) { return !key.empty() && key[0] == '#' ? " " + key : key; }

// Whether Save can write the entry as a line that Load reads back as the same entry:
// at least 3 characters, within the line buffer.
bool _savable(const std::string& key, const std::string& value) {
  const size_t line = _written_key(key).size() + value.size() + 2;  // "=" and "\n"
  return _reads_back(key, true) && _reads_back(value, false) && line >= 3 && line < kLineBuffer;
}

}  // namespace

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

KeyValueStore::KeyValueStore(const char* p) {
  if (p) Load(p);
}

std::string KeyValueStore::TimeStamp() {
  time_t now = time(nullptr);
  struct tm local {};
  char text[64] = "";
  if (localtime_r(&now, &local)) strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return text;
}

void KeyValueStore::Load(const char* p) {
  if (!p) return;
  qFile* file = qFile_Open(p, qFileModeRead);
  if (!file) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", p, errno);
    Add(KEY_CREATED_TIME, TimeStamp());
    Save(p);
  }
  path = p;
  dirty = false;
  char line[kLineBuffer];
  size_t length = 0;
  // A line too long for the buffer is skipped piece by piece; the lines after it are
  // read as usual, so a later Save keeps their keys.
  bool skipping = false;
  for (;;) {
    const qErr rc = file ? qFile_ReadLine(file, line, sizeof line, &length) : qErrEOF;
    if (rc == qErrOverrun) {
      if (!skipping)
        Log::log(DEBUG_Attributes, "Attibutes: skipping a line longer than %zu characters in '%s'\n",
                 kLineBuffer - 1, p);
      skipping = true;
      continue;
    }
    if (rc != qErrNone) break;
    if (skipping) {
      skipping = false;  // the line's last piece
      continue;
    }
    ParseLine(line, length);
  }
  if (file) qFile_Close(&file);
}

void KeyValueStore::ParseLine(const char* line, size_t length) {
  if (length < 3 || line[0] == '#') return;
  std::string text(line, length);
  // A NUL cuts the key or value short when written again, so that it could replace
  // another key: such a line is not text and is left out.
  if (text.find('\0') != std::string::npos) {
    Log::log(DEBUG_Attributes, "Attibutes: skipping a line holding a NUL byte in '%s'\n", path.c_str());
    return;
  }
  size_t start = 0;
  while (start < text.size() && _space(text[start])) ++start;
  size_t equals = text.find('=', start);
  if (equals == std::string::npos) return;  // no reading of its own: ignored
  size_t valueStart = equals + 1;
  while (valueStart < text.size() && _space(text[valueStart])) ++valueStart;
  std::string key = _trim_end(text.substr(start, equals - start));
  std::string value = _trim_end(text.substr(valueStart));
  // Only what Save can write again is an entry ("  =" would give an empty key and value,
  // which no line can hold), so a save and reload gives back what was read.
  if (!_savable(key, value)) {
    Log::log(DEBUG_Attributes, "Attibutes: skipping a line that does not read back in '%s'\n", path.c_str());
    return;
  }
  entries[std::move(key)] = std::move(value);
}

void KeyValueStore::Save(const char* p) {
  if (p) {
    path = p;
  } else if (path.empty()) {
    path = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             path.c_str());
  }
  if (dirty) Add(KEY_UPDATED_TIME, TimeStamp());
  ReplacementFile out(path.c_str());
  bool ok = out.Handle() != nullptr;
  for (auto it = entries.begin(); ok && it != entries.end(); ++it) {
    if (!_savable(it->first, it->second)) {
      Log::log(DEBUG_Attributes, "Attibutes: not saving key [%s]: it would not read back\n",
               it->first.c_str());
      continue;
    }
    ok = qFile_Printf(out.Handle(), "%s=%s\n", _written_key(it->first).c_str(), it->second.c_str()) ==
         qErrNone;
  }
  if (ok) ok = out.Commit();
  if (!ok) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             path.c_str(), errno);
    return;
  }
  dirty = false;
}

const char* KeyValueStore::operator[](const char* key) const {
  auto it = entries.find(_key(key));
  return it == entries.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* def) const {
  const char* value = (*this)[key];
  if (value) return value;
  return def ? def : "";
}

const char* KeyValueStore::NumberText(const char* key) {
  auto found = entries.try_emplace(_key(key));
  const std::string& value = found.first->second;
  return value.empty() ? nullptr : value.c_str();
}

int KeyValueStore::GetInt(const char* key, int def) {
  const char* text = NumberText(key);
  return text ? atoi(text) : def;
}

uint32 KeyValueStore::GetHex(const char* key, uint32 def) {
  const char* text = NumberText(key);
  return text ? uint32(strtol(text, nullptr, 16)) : def;
}

bool KeyValueStore::GetBOOL(const char* key, bool def) {
  const char* text = NumberText(key);
  return text ? atoi(text) != 0 : def;
}

double KeyValueStore::GetDouble(const char* key, double def) {
  const char* text = NumberText(key);
  return text ? atof(text) : def;
}

bool KeyValueStore::Add(const char* key, const char* text) {
  std::string next = text ? text : "";
  if (!_savable(_key(key), next)) {
    Log::log(DEBUG_Attributes, "Attibutes: refusing key [%s]: it would not read back\n", _key(key).c_str());
    return false;
  }
  std::string& value = entries[_key(key)];
  if (value != next) {
    value = next;
    dirty = true;
  }
  return true;
}

bool KeyValueStore::Add(const char* key, const std::string& text) { return Add(key, text.c_str()); }

bool KeyValueStore::Add(const char* key, int n) { return Add(key, std::to_string(n)); }

bool KeyValueStore::Add(const char* key, double x) {
  char text[512];
  snprintf(text, sizeof text, "%f", x);
  return Add(key, text);
}

bool KeyValueStore::AddHex(const char* key, uint32 n) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", n);
  return Add(key, text);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  for (const auto& [key, value] : other.entries) entries[key] = value;
  if (!other.entries.empty()) dirty = true;
  return true;
}

bool KeyValueStore::Clear() {
  entries.clear();
  dirty = true;
  return true;
}
