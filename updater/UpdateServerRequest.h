// The update server's requests ("/cgi/u"), and the ordering of build lists by version.
#ifndef UPDATESERVERREQUEST_H
#define UPDATESERVERREQUEST_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qTypes.h"

// Build number (decimal text) to version text ("major.minor.patch", or empty).
typedef std::map<std::string, std::string> BuildList;

// Every request GETs base url (default_url when NULL) with its query and returns true when
// the server answered status 200 with a first line beginning "ok"; every failure, transport
// failures included, is logged and gives false. None throws. Reply lines end with LF or
// CR LF; empty lines are skipped.
class UpdateServerRequest {
 public:
  // Why the calling thread's last request failed: libcurl's text for a transport
  // failure, or what was wrong with the reply. Empty after a request that succeeded.
  static const char* LastFailure();

  // Asks whether the server is there ("op=hi&rv=2&").
  static bool ping(const char* url);
  // Latest build number (line 2) and firmware identifier (line 3) of a device; each
  // output is written only when its line is present.
  static bool QueryBuild(uint32 serial, std::string& build, std::string& firmwareId, const char* url);
  // One build's VRAX image as base64 text; data is cleared first, then holds line 2 if any.
  static bool GetBuild(uint32 serial, const char* fw, const char* bld, std::string& data, const char* url,
                       bool noCal);
  // The builds the server offers for a device; builds is cleared first. Lines "build;version",
  // lines of 2 characters or fewer skipped, the first version of a repeated build kept.
  static bool GetBuildList(uint32 serial, BuildList& builds, const char* url);
  // Serial (line 2, hexadecimal) and build (line 3, strtoul base 0) of the device a chip
  // fingerprint needs for its recovery; each written only when its line is present.
  static bool GetRecoveryInfo(const uint32 fingerprint[4], uint32* serial, uint32* build, const char* url);
};

// The builds of a list ordered newest version first; entries whose version has no three
// numeric parts follow the others in build-key order.
std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(const BuildList& builds);

// The three "."-separated parts of a version text (empty parts included), or an empty vector
// when it has not exactly three.
std::vector<std::string> SplitVexilonixVersion(std::string version);

// True when a's version is strictly newer than b's (each part cut to 8 bits); false when
// either cannot be read as three decimal numbers (then a conversion failure is logged,
// unless neither has three parts).
bool _sortVersion(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b);

#endif
