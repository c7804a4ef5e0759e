// The client's one settings record and its file.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "lib/base/json.h"
#include "lib/base/result.h"
#include "lib/protocol/node.h"

namespace core {

struct Config {
  std::string BrokerURL = "http://127.0.0.1:2078";
  uint64_t UID = 0;
  std::string Secret;
  std::string SocksAddr = "127.0.0.1:9909";
  bool Socks5Enabled = false;
  std::string Socks5Addr = "127.0.0.1:1080";
  std::string HTTPAddr = "127.0.0.1:9910";
  std::string ControlAddr = "127.0.0.1:9976";
  std::string Mode = "socks";
  std::string ForceExit;  // kept and written back; nothing reads it
  std::string LocalBindIP;  // not stored: set while TUN mode is active
  std::string DnsUpstream = "8.8.8.8:53";
  bool BlockLAN = false;
  bool ProxyChina = false;
  std::string SelectedNode = "auto";
  std::string DeviceID;
  protocol::NodeDescriptor DirectNode;  // not stored: the node in use
  std::string APIURL;    // not stored here (API cache)
  std::string APIToken;  // not stored here (API cache)
  std::string APIEmail;  // not stored here (API cache)

  Config();

  // The stored members, in file order.
  static constexpr auto jsonFields() {
    using wire::field;
    using wire::omitEmpty;
    return std::tuple{field("broker_url", &Config::BrokerURL),
                      field("uid", &Config::UID),
                      field("secret", &Config::Secret),
                      field("socks_addr", &Config::SocksAddr),
                      field("socks5_enabled", &Config::Socks5Enabled, omitEmpty),
                      field("socks5_addr", &Config::Socks5Addr, omitEmpty),
                      field("http_addr", &Config::HTTPAddr),
                      field("control_addr", &Config::ControlAddr),
                      field("mode", &Config::Mode),
                      field("force_exit", &Config::ForceExit, omitEmpty),
                      field("dns_upstream", &Config::DnsUpstream, omitEmpty),
                      field("block_lan", &Config::BlockLAN, omitEmpty),
                      field("proxy_china", &Config::ProxyChina, omitEmpty),
                      // Written even when empty: "" is the user's choice of the relay network,
                      // while a file without the member means the default "auto".
                      field("selected_node", &Config::SelectedNode),
                      field("device_id", &Config::DeviceID, omitEmpty)};
  }
};

// The account service's default API address: https://HOST/api with the built-in host.
std::string defaultAPIURL();

// The file's text: indented by two spaces, no line break at the end.
std::string encodeConfig(const Config& cfg);

// What loading makes of the file's bytes: the defaults overlaid with the file's members, and
// the members "api_url", "api_token" and "api_email" that older versions wrote (non-empty ones
// replace APIURL, APIToken, APIEmail). Fails with the JSON error when the bytes are not a JSON
// object that fits Config.
struct DecodedConfig {
  Config cfg;
  bool legacyAPI = false;  // one of the legacy members was set: the API cache takes them over
};
base::Result<DecodedConfig> decodeConfig(std::string_view bytes);

// Writes the file (0600, replaced atomically; through a symbolic link to the file it leads to).
// A failure is logged ("save config PATH: cause") and returned; the file is then as it was.
base::Error writeConfig(const Config& cfg, const std::string& path);

// The user's configuration folder joined with "DorvinetVPN", created (0700); "." when it cannot
// be found or created.
std::string configDir();
// configDir()/dorvinet-client.json, after moving a file left under the former name.
std::string defaultCfgPath();

// The folder of the configuration file in use, remembered for the life of the process (the rule
// cache and the API cache live there); empty until a configuration was loaded.
std::string configFolderInUse();
void setConfigFolderInUse(const std::string& dir);

// "dv-" and 32 lower-case hex digits from the system's random source.
std::string newDeviceID();
// The machine's host name; "mac" when unknown, empty or "localhost".
std::string deviceName();
std::string deviceNameFrom(const std::string& hostname);

}  // namespace core
