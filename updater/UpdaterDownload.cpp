#include "UpdaterDownload.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "BuildNumber.h"
#include "BuildPath.h"
#include "CLI_Display.h"
#include "Interrupt.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "VraxFile.h"
#include "base64.h"

namespace {

const char* const KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
const char* const KEY_LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE";
const char* const kSpinnerLabel = "Downloading";
constexpr auto kSpinnerStep = std::chrono::milliseconds(100);

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// What the download worker owns.
struct DownloadClosure {
  Updater* updater;
  std::promise<bool>* promise;
  uint32 serial;
  std::string firmwareId;
  std::string build;
  std::string* image;
  bool noCal;
  std::string* failure;  // why the request failed, written before the promise is set
};

void _download_worker(DownloadClosure closure) {
  bool ok = false;
  try {
    ok = UpdateServerRequest::GetBuild(closure.serial, closure.firmwareId.c_str(), closure.build.c_str(),
                                       *closure.image, closure.updater->serverUrl.c_str(), closure.noCal);
    *closure.failure = UpdateServerRequest::LastFailure();
  } catch (...) {
    ok = false;
  }
  closure.promise->set_value(ok);
}

// Runs the image request on a worker while this thread turns the spinner; false when the
// request failed or no worker could be started (*closure.failure then says why).
bool _fetch_image(UpdaterDisplayInterface& display, DownloadClosure closure) {
  std::promise<bool> promise;
  std::future<bool> done = promise.get_future();
  closure.promise = &promise;
  std::thread worker;
  try {
    worker = std::thread(_download_worker, closure);
  } catch (const std::system_error& e) {
    *closure.failure = std::string("no download thread could be started: ") + e.what();
    return false;
  }
  display.update_spinner(true, kSpinnerLabel);
  while (done.wait_for(kSpinnerStep) != std::future_status::ready)
    display.update_spinner(true, kSpinnerLabel);
  display.update_spinner(false, kSpinnerLabel);
  const bool ok = done.get();
  worker.join();
  return ok;
}

// The device directory, found or made; false after the error line when it cannot be made.
bool _device_item(UpdaterDisplayInterface& display, UpdaterStore& store, uint32 serial,
                  UpdaterStoreItem& item) {
  if (store.FindDevice(serial, &item)) return true;
  Log::log(DEBUG_APP, "Could not find device in our update history.\n");
  try {
    item = store.AddDevice(serial);
    return true;
  } catch (const std::runtime_error& e) {
    display.message(kError, "Could not create directory for storing VRAX file");
    _show_reason(display, e.what());
    return false;
  }
}

// Shows the build and, unless overridden, checks it against the server's list; false
// after the error lines (the reason too when the list could not be had).
bool _check_build(UpdaterDisplayInterface& display, uint32 serial, uint32 build, bool override,
                  const char* url) {
  display.message(kInfo, "Retrieving build %u", build);
  if (override) {
    display.message(kInfo, "Override specified, skipping validation of build %u", build);
    return true;
  }
  display.message(kInfo, "Validating build %u with server", build);
  if (!_valid_build(serial, build, url)) {
    display.message(kError, "No valid build %u", build);
    _show_reason(display, UpdateServerRequest::LastFailure());
    return false;
  }
  display.message(kInfo, "Build %u is valid", build);
  return true;
}

// Decodes the image and writes it into the device directory; nothing is replaced unless
// the bytes are a VRAX image, and the download is recorded in the settings only when the
// file was written whole.
bool _store_image(UpdaterDisplayInterface& display, UpdaterStoreItem& item, const std::string& buildText,
                  const std::string& image) {
  const std::string fileName = buildText + ".vrax";
  size_t size = 0;
  std::unique_ptr<uint8, decltype(&std::free)> bytes(base64_decode(image.data(), image.size(), &size),
                                                     &std::free);
  if (!bytes) {
    display.message(kError, "The server's text for build %s is not valid base64", buildText.c_str());
    return false;
  }
  if (!VraxFile::VerifyImage(bytes.get(), size)) {
    display.message(kError, "The server's data for build %s is not a VRAX image", buildText.c_str());
    return false;
  }
  const std::string stamp = KeyValueStore::TimeStamp();
  const qErr rc = item.WriteFile(fileName.c_str(), bytes.get(), size);
  bytes.reset();
  if (rc != qErrNone) {
    display.message(kError, "Failed to write file with %d", (int)rc);
    return false;
  }
  item.settings.Add(KEY_LATEST_DOWNLOAD, fileName);
  item.settings.Add(KEY_LAST_DOWNLOAD_DATE, stamp);
  item.settings.Save(nullptr);
  return true;
}

}  // namespace

void _show_reason(UpdaterDisplayInterface& display, const std::string& reason) {
  if (!reason.empty()) display.message(kError, "Reason: %s", reason.c_str());
}

uint32 Updater::Download_Firmware(uint32 serial, std::string buildText, bool override, bool noCal) {
  UpdaterDisplayInterface& d = *display;
  const char* url = serverUrl.c_str();
  const std::optional<uint32> named = buildText.empty() ? 0u : _parse_build_number(buildText);
  if (!named) {
    d.message(kError, "Build number '%s' must be an number", buildText.c_str());
    return 0;
  }
  uint32 build = *named;
  if (serial == 0) {
    d.message(kError, "Serial Number must be non-zero");
    return 0;
  }
  if (!UpdateServerRequest::ping(url)) {
    d.message(kError, "Server request failed for %s", url);
    _show_reason(d, UpdateServerRequest::LastFailure());
    return 0;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(d, storeDir, "Download_Firmware");
  UpdaterStoreItem item;
  if (!store || !_device_item(d, *store, serial, item)) return 0;

  std::string latest, firmwareId;
  if (!UpdateServerRequest::QueryBuild(serial, latest, firmwareId, url)) {
    d.message(kError, "No build information for device");
    _show_reason(d, UpdateServerRequest::LastFailure());
    return 0;
  }
  if (build == 0) build = _build_or_zero(latest);
  if (!_check_build(d, serial, build, override, url)) return 0;

  buildText = std::to_string(build);
  std::string image, failure;
  const bool fetched =
      _fetch_image(d, {this, nullptr, serial, firmwareId, buildText, &image, noCal, &failure});
  if (Interrupt::Pending()) {
    // Whatever arrived stays in memory: the store keeps what it held.
    d.message(kError, "Download interrupted: nothing was stored");
    return 0;
  }
  if (!fetched) {
    d.message(kError, "Download failed");
    _show_reason(d, failure);
  }
  if (image.empty()) {
    d.message(kError, "Failed to retrieve a valid VRAX file");
    return 0;
  }
  return _store_image(d, item, buildText, image) ? build : 0;
}

bool _valid_build(uint32 serial, uint32 build, const char* serverUrl) {
  BuildList builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl)) return false;
  for (const auto& entry : builds) {
    if (_build_or_zero(entry.first) == build) return true;
  }
  return false;
}

BuildListing Updater::Get_BuildList(uint32 serial) {
  BuildListing listing;
  const char* url = serverUrl.c_str();
  if (!UpdateServerRequest::ping(url)) {
    display->message(kError, "Server request failed for %s", url);
    listing.ok = false;
  } else if (!UpdateServerRequest::GetBuildList(serial, listing.builds, url)) {
    display->message(kError, "Failed to retrieve builds for %08X", serial);
    listing.ok = false;
  }
  if (!listing.ok) _show_reason(*display, UpdateServerRequest::LastFailure());
  return listing;
}

namespace {

// The version held in one listed entry of a device directory, or "".
std::string _local_version(const UpdaterStoreItem& item) {
  if (!item.IsValid()) return "";
  const std::string path = BuildPath(item.path.c_str(), item.name.c_str(), nullptr);
  if (!VraxFile::VerifyFile(path.c_str())) {
    Log::log(DEBUG_Updater, "Could NOT file VERSION in vraxfile: %s\n", path.c_str());
    return "";
  }
  try {
    VraxFile file(path.c_str());
    const std::string version = file.GetVersion();
    if (!version.empty()) {
      Log::log(DEBUG_Updater, "%s",
               ("Found VERSION in vraxfile: " + path + " - Version: " + version + "\n").c_str());
    }
    return version;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

BuildListing Updater::Get_BuildListLocal(uint32 serial) {
  BuildListing listing;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(*display, storeDir, "Get_BuildListLocal");
  if (!store) {
    listing.ok = false;
    return listing;
  }
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  for (const UpdaterStoreItem& item : items) {
    const std::string key = item.name.substr(0, item.name.find(".vrax"));
    listing.builds.emplace(key, _local_version(item));
  }
  return listing;
}

void _display_builds(CLI_Display& display, BuildList& builds, uint32 serial) {
  if (builds.empty()) {
    display.message(kInfo, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(kInfo, "Build List for device [%08X]:\n", serial);
  display.message(kInfo, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : SortBuildsByVersion(builds)) {
    display.message(kInfo, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
  }
}
