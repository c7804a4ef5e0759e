// Turning TUN mode's routes and DNS on and off: the whole IPv4 and IPv6 space into the TUN device
// with two half-space routes each, host routes around the tunnel for the bypass addresses, and
// the DNS servers pointed at the tunnel's resolver. One implementation per system; both are compiled
// everywhere so their command sequences can be checked with stand-in programs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/json.h"
#include "lib/base/result.h"
#include "platform/process.h"

namespace core {

// The tunnel's fixed addresses.
inline constexpr const char* kTunAdapterIP = "10.111.222.1";
inline constexpr const char* kTunAdapterNetmask = "255.255.255.0";
inline constexpr int kTunAdapterPrefix = 24;
inline constexpr const char* kTunDnsIP = "10.111.222.53";
inline constexpr const char* kTunHalfSpaces[] = {"0.0.0.0/1", "128.0.0.0/1"};
// IPv6 goes into the device too, where the stack refuses it at once (applications fall back to
// IPv4): nothing leaves past the tunnel. A system without IPv6 cannot take these routes and has
// nothing to capture, so failing to add them only gets a log line.
inline constexpr const char* kTunHalfSpaces6[] = {"::/1", "8000::/1"};

// The IPv4 default route: its gateway and interface, both empty when there is none.
struct DefaultRoute {
  std::string via;
  std::string dev;
};

struct RouteTarget {
  std::string device;                  // the TUN device's interface name
  std::vector<std::string> bypassIPs;  // literal addresses routed around the tunnel
};

// What a switch has put in place, as a record another process can undo once this one has died
// (undoRecordedRoutes); null when nothing is. A switch reports it before each change it makes
// (so a record may name a change that then failed: undoing that does nothing) and again once a
// change is known to have failed or been undone.
using RouteUndoSink = std::function<void(const wire::Json& record)>;

class RouteSwitch {
 public:
  virtual ~RouteSwitch() = default;
  // Puts routes and DNS in place. Fails ("<command output>: <error>") only when a half-space
  // route cannot be added; host-route and DNS failures are ignored.
  virtual base::Error activate() = 0;
  // Takes them away again; every failure is ignored.
  virtual void deactivate() = 0;
  // While on: moves the bypass host routes to a new default gateway (the old route deleted, a
  // new one added through `gw`; none when `gw` has no gateway). Failures are ignored; a host
  // route that could not be added is not undone later.
  virtual void followGateway(const DefaultRoute& gw) = 0;

  // Where the records go (set before activate; none by default).
  void setUndoSink(RouteUndoSink sink) { sink_ = std::move(sink); }

 protected:
  void report(const wire::Json& record) const {
    if (sink_) sink_(record);
  }

 private:
  RouteUndoSink sink_;
};

// Undoes what a reported record names: the Linux switch's commands and resolver file, or the
// macOS switch's off sequence for its device and bypass addresses. A record of another kind or
// shape does nothing.
void undoRecordedRoutes(const wire::Json& record);

// One network service's own DNS servers (none: the service had none set).
struct ServiceDns {
  std::string service;
  std::vector<std::string> servers;
  bool operator==(const ServiceDns&) const = default;
};

// macOS: route(8) and networksetup(8).
//  on:  route -n get default; route -n add -host <bypass> <gateway> (when a gateway is known);
//       route -n add -net 0.0.0.0/1 -interface <dev>; the same for 128.0.0.0/1 (a failure stops
//       here); route -n add -inet6 -net ::/1 -interface <dev>, the same for 8000::/1 (a failure
//       is logged); networksetup -listallnetworkservices; networksetup -getdnsservers <service> for
//       every service (one whose servers cannot be read is left alone); then, once the record
//       holds them, networksetup -setdnsservers <service> 10.111.222.53.
//  off: route -n delete -net <half> -interface <dev> for both halves, route -n delete -inet6 -net
//       <half> -interface <dev> for both IPv6 halves; route -n delete -host
//       <bypass>; networksetup -setdnsservers <service> <its own servers>, or Empty where it had
//       none. (A record of an earlier version holds no servers: every service gets Empty.)
//  new gateway: route -n delete -host <bypass>; route -n add -host <bypass> <gateway>.
// `recordedDns` is for undoing a record (undoRecordedRoutes); a new switch records its own.
std::unique_ptr<RouteSwitch> makeDarwinRouteSwitch(RouteTarget target,
                                                   std::optional<std::vector<ServiceDns>> recordedDns = {});
// The servers in `networksetup -getdnsservers` output: the lines that are IP addresses, except
// the tunnel's own (left by a run that could not clean up); none for "There aren't any DNS
// Servers set on ...".
std::vector<std::string> parseDarwinDnsServers(const std::string& output);
// The gateway in `route -n get default` output: the rest of the first line starting with
// "gateway:", trimmed; empty when there is none.
std::string parseDarwinGateway(const std::string& routeOutput);
// The rest of the first line that starts with `key` ("interface:"), trimmed; empty when none.
std::string parseDarwinRouteField(const std::string& routeOutput, std::string_view key);
// Runs the query; empty when it fails or names no gateway.
std::string defaultGatewayDarwin();

DefaultRoute defaultRouteDarwin();
DefaultRoute defaultRouteLinux();  // ip -4 route show default
DefaultRoute defaultRoute();       // the system's own (platform::tunRouteTools())

// What the Linux switch changed, enough to undo it (kept so a later start can clean up after a
// process that died with routes in place).
struct LinuxRouteRecord {
  std::vector<std::vector<std::string>> undo;  // ip(8) argument lists, run last to first
  std::string resolvPath;                      // the resolver file that was replaced ("" when not)
  bool resolvExisted = false;
  std::optional<std::string> resolvLinkTarget;  // it was a symbolic link to this
  std::string resolvContent;                    // else its bytes
  unsigned resolvMode = 0644;
  std::string resolvWritten;  // what the client wrote there
};

// The resolver file the Linux switch writes while TUN mode is on.
std::string tunnelResolverFile();

// Linux: ip(8) for the routes; DNS by replacing the resolver file at `resolvPath` (normally
// /etc/resolv.conf) with one naming the tunnel's resolver, the original kept in the record and
// put back byte for byte (a symbolic link comes back as the same link) — but only while the file
// still holds what the client wrote: a file someone else wrote meanwhile (the network manager,
// after joining another network) is newer, and stays (one log line says so).
//  on:  ip -4 route show default; ip route add <v4 bypass>/32 via <gw> [dev <dev>] (likewise
//       ip -6 ... /128 for an IPv6 bypass through the IPv6 default); ip route add 0.0.0.0/1 dev
//       <tun>; the same for 128.0.0.0/1 (a failure undoes what was added and fails); ip -6 route
//       add ::/1 dev <tun>, the same for 8000::/1 (a failure is logged); the resolver file.
//  off: the record's undo commands, then the resolver file back.
class LinuxRouteSwitch : public RouteSwitch {
 public:
  LinuxRouteSwitch(RouteTarget target, std::string resolvPath);
  base::Error activate() override;
  void deactivate() override;
  // IPv4 bypass addresses only: the IPv6 default route is not watched.
  void followGateway(const DefaultRoute& gw) override;
  const LinuxRouteRecord& record() const { return record_; }

 private:
  // Records `undo`, reports the record, runs ip(8) with `add`; the record loses `undo` again
  // when that fails.
  platform::CommandOutput addRecorded(const std::vector<std::string>& add, std::vector<std::string> undo);

  RouteTarget target_;
  std::string resolvPath_;
  LinuxRouteRecord record_;
};

struct LinuxGateway {
  std::string via;  // the gateway's address
  std::string dev;  // its interface
};
// The first "default via X dev Y" line of `ip route show default` output.
std::optional<LinuxGateway> parseLinuxDefaultRoute(const std::string& ipOutput);

// Undoes a record: its commands last to first, then the resolver file (unless it was rewritten
// meanwhile, see LinuxRouteSwitch). Failures are ignored.
void undoLinuxRecord(const LinuxRouteRecord& record);

// The record as reported to the undo sink ({"system":"linux",...}; the resolver file's bytes in
// base64, since they need not be text), and back; nullopt for anything else.
wire::Json linuxRecordJson(const LinuxRouteRecord& record);
std::optional<LinuxRouteRecord> linuxRecordFromJson(const wire::Json& j);

// The system's own switch (macOS or Linux, as platform::tunRouteTools() names).
std::unique_ptr<RouteSwitch> makeRouteSwitch(RouteTarget target);

}  // namespace core
