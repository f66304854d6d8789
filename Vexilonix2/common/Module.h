// The application's handle for one device: it owns one Link and keeps the module
// address to which every request of the device and of its entities is sent. A device
// is reached by serial number through discovery, from a linkSpec the caller has, or
// over the link of another Module that routes to the devices behind it. After a direct
// connection the module asks the device for its address and adopts it. Raw queries on
// command 0x49 and an echo on 0x17 come with it. A Module is used from one thread at a
// time; every wait blocks the caller for a bounded time.
#ifndef MODULE_H
#define MODULE_H

#include "Link.h"
#include "qDiscovery.h"
#include "qError.h"
#include "qLink.h"
#include "qTypes.h"

namespace Quendrix::Vexilonix {

class Module {
 public:
  // Makes the owned Link ("Link"). networkingMode defaults to true: each successful
  // direct connection adopts the address the device answers on. model is the model
  // a connection by serial number 0 looks for (0: any).
  Module(uint8 moduleAddress, uint8 model);
  Module(uint8 moduleAddress, bool networkingMode, uint8 model);
  // Deletes the Link, which gives back its use of the engine link.
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // ---- connection: each returns the first failure of discovery, creation, waiting or
  // adoption; without a Link qErrInitialization ----

  // qErrParam for serial 0; else discoverAndConnect.
  qErr connect(linkType type, uint32 serial);
  // Finds the device (serial 0: the first of the model filter) and connects, then
  // adopts its address (_autoNetwork's result).
  qErr discoverAndConnect(linkType type, uint32 serial);
  // Connects to spec: qErrBusy when connected (spec left alone); qErrConnection when
  // the Link still holds a link id; then _autoNetwork's result.
  qErr connectFromSpec(linkSpec spec);
  // Connects again from the stored spec, after disconnect (a held id gives
  // qErrConnection). A module connected through a router adopts nothing.
  qErr reconnect();
  // Shares router's engine link: the own Link takes one more use of it, so the link
  // lives until both modules have disconnected. 0 at once when already connected;
  // qErrInitialization when either module has no Link; qErrNotFound when the router's
  // Link stores no spec. The module address stays as the caller set it (the device
  // behind the router) and networking mode is switched off.
  qErr connectThroughLinkModule(Module* router);
  // Gives back the link's use: 0.
  qErr disconnect();
  bool isConnected();
  // The link's status; kLinkStatusError without a Link.
  qLinkStatus getStatus();
  // Asks the device for its module address (up to four tries, retried only while it
  // is not ready) and adopts a non-zero answer. 0 at once with networking mode off.
  // qErrNotReady when the device never answered: the connection stays up.
  qErr _autoNetwork();

  // ---- settings ----

  Link* getLink() const;
  uint8 getModuleAddress() const;
  void setModuleAddress(uint8 address);
  void setNetworkingMode(bool on);
  // qErrNotReady without a Link; qErrMode while connected.
  qErr setConfig(qEtherConfig config);
  // qErrNotReady without a Link; qErrParam for a missing out.
  qErr getConfig(qEtherConfig* out);
  // qErrNotReady without a Link; qErrNotFound when the Link stores no spec.
  qErr getLinkSpecifier(linkSpec* out);

  // ---- raw queries: one packet to the module address, the first reply whose leading
  // data bytes match waited for 1000 ms (qErrTimeout); qErrConnection when not
  // connected ----

  // The firmware build number. qErrParam for a missing out, qErrInitialization without
  // a Link; a reply of another length than 6 gives qErrSize and leaves *out alone.
  qErr getBuild(uint32* out);
  // Whether the device serves the UEI with that access (flags 0, 0x40 get, 0x80 set;
  // anything else is qErrParam): the device's answer byte, 0 meaning yes; a reply of
  // the wrong shape qErrUnknown.
  qErr hasUEI(uint8 command, uint8 option, uint8 index, uint8 flags);
  // Entity counts and groups: *out is 0 first; a reply of the wrong shape qErrUnknown.
  qErr classQuantity(uint8 entityClass, uint8* out);
  qErr subClassQuantity(uint8 entityClass, uint8 subClass, uint8* out);
  qErr entityGroup(uint8 entityClass, uint8 index, uint8* out);
  // Echo test: 0 when the device sends back exactly the length bytes of data; qErrIO
  // for any other answer; qErrParam for a length above 27 (or missing data).
  qErr debug(const uint8* data, uint8 length);

 private:
  // A 0x49 query answered by its own bytes and one more, which goes to *out.
  qErr countQuery(const uint8* request, uint8 length, uint8* out);

  Link* link;
  uint8 moduleAddress;
  bool networkingMode;
  uint8 modelFilter;
};

}  // namespace Quendrix::Vexilonix

#endif
