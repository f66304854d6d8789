#include "UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "HTTPRequest.h"
#include "Log.h"
#include "SerialText.h"
#include "Updater.h"
#include "qVersion.h"

namespace {

const char* const default_url = UPDATER_DEFAULT_SERVER_URL;
const char* const delimiters = "\n";

typedef std::map<std::string, std::string> Query;
typedef std::vector<std::string_view> Lines;
typedef std::array<uint8, 3> VersionParts;

// Pieces between separators, runs of separators counting as one (as strtok_r splits).
Lines _split(std::string_view text, const char* separators) {
  // The pieces are views into text, so the caller must keep that text alive for as long as it uses
  // them.
  Lines pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(separators, pos);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    pos = end;
  }
  return pieces;
}

// The reply's lines: split at "\n" as strtok_r would, each line's trailing "\r" cut,
// so a server ending its lines with CR LF reads as one ending them with LF.
Lines _reply_lines(std::string_view body) {
  Lines lines;
  for (std::string_view line : _split(body, delimiters)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are dropped and do not count in the index: "ok", an empty line and "B7" put "B7"
    // at index 1.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Why the calling thread's last request failed; empty after a success.
thread_local std::string t_last_failure;

// The lines point into a response that lives only inside _request, so a callback must copy
// whatever it keeps. An empty function means that no data is wanted.
typedef std::function<void(const Lines&)> TakeLines;

// GET with the checks every request shares, then take the reply's lines; whatever throws on
// the way (taking the lines included) is a failure like a transport error.
bool _request(const char* name, const char* url, Query& query, const TakeLines& take) {
  t_last_failure.clear();
  try {
    HTTPResponse response = HTTPRequest::GET(url ? url : default_url, query);
    // The lines are views into the response's own body: a large reply is held once.
    const char* body = response.get_response();
    if (response.get_status() != 200) {
      if (std::string_view(name) == "ping") {
        Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", (int)response.get_status(), body);
      } else {
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, (int)response.get_status(), body);
      }
      t_last_failure = "the server answered with HTTP status " + std::to_string(response.get_status());
      return false;
    }
    const Lines lines = _reply_lines(body);
    // This is a prefix test, so a first line with more text after "ok" passes too.
    if (lines.empty() || lines[0].substr(0, 2) != "ok") {
      Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
      t_last_failure = "the server's reply does not begin with \"ok\"";
      return false;
    }
    if (take) take(lines);
    return true;
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    t_last_failure = e.what();
    return false;
  }
}

// Gives an empty string for an index past the end, so callers can read optional lines without a
// check of their own.
std::string _line(const Lines& lines, size_t i) { return i < lines.size() ? std::string(lines[i]) : ""; }

// Throws, as std::stoi does, when the text is not three decimal numbers.
VersionParts _version_parts(const std::string& version) {
  const std::vector<std::string> parts = SplitVexilonixVersion(version);
  if (parts.size() != 3) throw std::invalid_argument("version '" + version + "' has not three parts");
  VersionParts numbers;
  // stoi reads the leading digits and ignores what follows, so "7rc" gives 7, while an empty part
  // or one starting with a letter throws.
  for (size_t i = 0; i < 3; i++) numbers[i] = static_cast<uint8>(std::stoi(parts[i], nullptr, 10));
  return numbers;
}

bool _newer(const VersionParts& a, const VersionParts& b) {
  // The argument order matters: b goes first and the answer is negated. The newest-first order of
  // SortBuildsByVersion rests on this line.
  return !qVersion_IsAtLeastCompare(b[0], b[1], b[2], a[0], a[1], a[2]);
}

void _log_version_failure(const std::exception& e) {
  Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
}

}  // namespace

// The pointer refers to the calling thread's own string and should be copied before that thread
// makes another request, which clears it.
const char* UpdateServerRequest::LastFailure() { return t_last_failure.c_str(); }

bool UpdateServerRequest::ping(const char* url) {
  Query query{{"op", "hi"}, {"rv", "2"}};
  return _request("ping", url, query, nullptr);
}

bool UpdateServerRequest::QueryBuild(uint32 serial, std::string& build, std::string& firmwareId,
                                     const char* url) {
  Query query{{"op", "qu"}, {"sn", SerialText(serial)}};
  return _request("QueryBuild", url, query, [&](const Lines& lines) {
    // A result is assigned only when its line is present. After a failed request or a short reply
    // the caller's strings keep their earlier contents, unlike in GetBuild and GetBuildList, which
    // clear theirs first.
    if (lines.size() > 1) build = std::string(lines[1]);
    if (lines.size() > 2) firmwareId = std::string(lines[2].substr(0, lines[2].find_first_of("\r\n")));
  });
}

bool UpdateServerRequest::GetBuild(uint32 serial, const char* fw, const char* bld, std::string& data,
                                   const char* url, bool noCal) {
  Query query{{"op", "vrax"},
              {"sn", SerialText(serial)},
              {"fw", fw ? fw : ""},
              {"bld", bld ? bld : ""},
              {"no_cal", noCal ? "true" : "false"}};
  // Cleared before the request, so a failure cannot leave data from an earlier call. A reply
  // holding just "ok" succeeds with empty data.
  data.clear();
  return _request("GetBuild", url, query, [&](const Lines& lines) {
    if (lines.size() > 1) data = std::string(lines[1]);
  });
}

bool UpdateServerRequest::GetBuildList(uint32 serial, BuildList& builds, const char* url) {
  static const char* name = "GetBuildList";
  Query query{{"op", "builds"}, {"sn", SerialText(serial)}};
  builds.clear();
  return _request(name, url, query, [&](const Lines& lines) {
    for (size_t i = 1; i < lines.size(); i++) {
      if (lines[i].size() <= 2) continue;
      // The copy gives the log call a terminated string, and the pieces below are views into it,
      // so it has to outlive them within this pass.
      const std::string entry(lines[i]);
      Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, entry.c_str());
      const Lines pieces = _split(entry, ";\r\n");
      if (pieces.empty()) continue;
      const std::string build(pieces[0]);
      // "B7;1.2.3" gives build "B7" with version "1.2.3". Without a second piece the version is
      // empty, which SortBuildsByVersion later treats as unreadable.
      const std::string version = _line(pieces, 1);
      builds.emplace(build, version);
      Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", name, build.c_str(), version.c_str());
    }
  });
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32 fingerprint[4], uint32* serial, uint32* build,
                                          const char* url) {
  static const char* name = "GetRecoveryInfo";
  if (!fingerprint) return false;
  // The blanks travel as "%20".
  const std::string fp = SerialText(fingerprint[0]) + " " + SerialText(fingerprint[1]) + " " +
                         SerialText(fingerprint[2]) + " " + SerialText(fingerprint[3]);
  Query query{{"op", "fix"}, {"fp", fp}, {"brief", "true"}};
  return _request(name, url, query, [&](const Lines& lines) {
    const std::string line2 = _line(lines, 1), line3 = _line(lines, 2);
    // Either output pointer may be null and is then skipped. The serial is read as hexadecimal, so
    // "10" means 16.
    if (lines.size() > 1 && serial) *serial = static_cast<uint32>(std::strtoul(line2.c_str(), nullptr, 16));
    // Base 0 lets the prefix decide: "31" and "0x1F" both give 31, while "010" is octal and gives
    // 8.
    if (lines.size() > 2 && build) *build = static_cast<uint32>(std::strtoul(line3.c_str(), nullptr, 0));
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", name, _line(lines, 0).c_str(), line2.c_str(),
             line3.c_str());
  });
}

std::vector<std::string> SplitVexilonixVersion(std::string version) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos || parts.size() > 3) break;
    start = dot + 1;
  }
  if (parts.size() != 3) parts.clear();
  return parts;
}

bool _sortVersion(const std::pair<std::string, std::string>& a,
                  const std::pair<std::string, std::string>& b) {
  // Two texts without three parts count as equal and nothing is logged. If just one of them is
  // unreadable, the conversion below throws, which is logged and also gives false.
  if (SplitVexilonixVersion(a.second).empty() && SplitVexilonixVersion(b.second).empty()) return false;
  try {
    return _newer(_version_parts(a.second), _version_parts(b.second));
  } catch (const std::exception& e) {
    _log_version_failure(e);
    return false;
  }
}

// Each version is read once. Unreadable versions compare as neither before nor after any
// entry, which is no consistent order for a sort; they go last, in key order.
std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(const BuildList& builds) {
  // Holds pointers to the entries of builds rather than copies; the strings are copied once, when
  // the sorted result is put together.
  std::vector<std::pair<VersionParts, const BuildList::value_type*>> readable;
  std::vector<std::pair<std::string, std::string>> unreadable;
  for (const auto& entry : builds) {
    try {
      // The version is converted before anything is appended, so an entry that throws ends up in
      // the unreadable list alone.
      readable.emplace_back(_version_parts(entry.second), &entry);
    } catch (const std::exception& e) {
      _log_version_failure(e);
      unreadable.push_back(entry);
    }
  }
  // Being stable, the sort leaves builds with equal versions in the order in which builds lists
  // them.
  std::stable_sort(readable.begin(), readable.end(),
                   [](const auto& a, const auto& b) { return _newer(a.first, b.first); });
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(builds.size());
  for (const auto& r : readable) sorted.push_back(*r.second);
  sorted.insert(sorted.end(), unreadable.begin(), unreadable.end());
  return sorted;
}
