// A settings file: lines "key=value" held in memory as an ordered map, with typed
// getters and setters. The file is read when loaded and written only by Save.
#ifndef KEYVALUESTORE_H
#define KEYVALUESTORE_H

#include <map>
#include <string>

#include "qTypes.h"

class KeyValueStore {
 public:
  static const char* const DEFAULT_FILENAME;  // ".settings"
  static const char* const KEY_CREATED_TIME;  // "CREATED_TIME"
  static const char* const KEY_UPDATED_TIME;  // "UPDATED_TIME"

  // An empty store; loads path when it is not NULL.
  explicit KeyValueStore(const char* path = nullptr);

  // Reads path (not NULL) into the entries; a file that cannot be opened is created
  // holding CREATED_TIME and UPDATED_TIME. Lines of 2048 characters or more, lines
  // holding a NUL byte, and lines whose entry Save could not write again (an empty key
  // with an empty value), are skipped with a log line. Clears the dirty flag.
  void Load(const char* path);
  // Writes every entry as "key=value" in key order to path (or the store's own path,
  // or ".settings"), stamping UPDATED_TIME first when dirty; an entry that would not
  // read back the same is left out with a log line. The file is replaced whole or
  // left as it was; a failure is logged and leaves the store dirty.
  void Save(const char* path = nullptr);

  // The value text, or NULL for an absent key.
  const char* operator[](const char* key) const;
  // The value, or def (empty for NULL) when absent. Never adds the key.
  std::string GetString(const char* key, const char* def = nullptr) const;
  // Numeric readings of the value; def when absent or empty. An absent key is added
  // with an empty value (without making the store dirty).
  int GetInt(const char* key, int def);
  uint32 GetHex(const char* key, uint32 def);
  bool GetBOOL(const char* key, bool def);
  double GetDouble(const char* key, double def);

  // Setters: create or replace the value; dirty only when the text changes. True,
  // or false with nothing changed for an entry that Save could not write as a line
  // reading back the same: a key holding "=", a line feed or white space at either
  // end, a value holding a line feed or white space at either end (a carriage return
  // is white space there, and reads back inside the text), or a line of 2048
  // characters or more. (A key beginning with "#" is written after a blank.)
  bool Add(const char* key, const char* text);
  bool Add(const char* key, const std::string& text);
  bool Add(const char* key, int n);        // "%d"
  bool Add(const char* key, double x);     // "%f"
  bool AddHex(const char* key, uint32 n);  // "0x%08X"
  // Copies every entry of other; dirty when other has any entry. True.
  bool Add(const KeyValueStore& other);
  // Removes every entry and marks the store dirty. True.
  bool Clear();

  // The current local time in the ctime layout, without its newline.
  static std::string TimeStamp();

  std::string path;
  std::map<std::string, std::string> entries;
  bool dirty = false;

 private:
  // The value text for a numeric reading: NULL when absent (the key is then added)
  // or empty.
  const char* NumberText(const char* key);
  void ParseLine(const char* line, size_t length);
};

#endif
