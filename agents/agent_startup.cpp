// The start-up of a device agent. The agent's profile item is walked line by
// line; each line is a plain key (a relay, a service, the probe, a Carrow role
// and so on) or a dotted modifier of the object the latest plain key made.
// Conditional lines switch a skipping state on and off by the agent's
// arguments, and values of the form ?NAME?default take the argument's value.
// After the profile, nine built-in slots add the services and relays that the
// arguments ask for directly (tcp=, udp=, ftp=, service=, +rdp, +vnc, +http,
// +https).
#include "agents/agent_startup.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/agent_manager.h"
#include "agents/agent_params.h"
#include "agents/agent_records.h"
#include "agents/hq_devices.h"
#include "agents/interface_info.h"
#include "agents/vpn_filter.h"
#include "core/approval.h"
#include "core/lib/brv_lib.h"
#include "core/lib/host_api.h"
#include "core/net/ifaces.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/store/scrambler.h"
#include "agents/agents.h"
#include "relays/authorized_sources.h"
#include "relays/relay_records.h"

namespace {

constexpr std::uint16_t kWorkingVendorId = 0x9001;
constexpr std::uint16_t kServiceSessionLimit = 20;
constexpr std::uint8_t kRelayConnectionLimit = 20;
constexpr std::uint16_t kUdpIdle = 60;
constexpr int kValueSize = 242;  // 241 characters of a substituted value

const char* text_of(const char* text) { return text != nullptr ? text : ""; }

bool is_dotted_ipv4(const char* text, std::uint32_t* out = nullptr) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  if (out != nullptr) *out = a.s_addr;
  return true;
}

// Hex digits as the modifiers write them (no prefix; stops at the first other).
std::uint32_t hex_of(const char* text) { return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 16)); }
int number_of(const char* text) { return std::atoi(text); }

// "+hex" sets bits, "-hex" clears them, plain hex replaces the value.
std::uint32_t apply_bits(std::uint32_t value, const char* text) {
  if (text[0] == '+') return value | hex_of(text + 1);
  if (text[0] == '-') return value & ~hex_of(text + 1);
  return hex_of(text);
}

char* dup_or_none(const char* text) { return text != nullptr ? KX_strdup(text) : nullptr; }

void replace_text(char** slot, const char* text) {
  KX_free(*slot);
  *slot = dup_or_none(text);
}

// State of one walk.
struct Walk {
  DeviceAgent* agent;
  AgentStatusEntry* status;
  AgentArg* args;
  int positional;
  bool subnet;
  bool builtin;          // the line comes from a built-in slot
  bool stop;
  bool target_set;
  char target[64];
  int target_port;
  char target_port_text[16];
  AgentService* service;  // made by the latest plain key
  AgentRelay* relay;
  char ports[64];         // the built-in services' ports for slot 8
  char tvx[80];
  std::uint16_t vendor_id;
  std::uint16_t product_id;
};

const char* arg(Walk& w, const char* name) { return HqAgentArg(name, w.args); }
bool has(Walk& w, const char* name) { return arg(w, name) != nullptr; }

void fail(Walk& w, const char* message) {
  add_failed_status(w.agent, nullptr, "%s", message);
  w.stop = true;
}

// The argument NAME, or the alternate after '|' when NAME is absent.
const char* arg_with_alternate(Walk& w, const char* names, char* name_out, std::size_t size) {
  zstrncpy(name_out, names, size);
  char* bar = std::strchr(name_out, '|');
  const char* alternate = nullptr;
  if (bar != nullptr) {
    *bar = '\0';
    alternate = bar + 1;
  }
  const char* value = arg(w, name_out);
  if (value == nullptr && alternate != nullptr && alternate[0] != '\0') value = arg(w, alternate);
  return value;
}

// ---------------------------------------------------------------------------
// Relays
// ---------------------------------------------------------------------------

AgentRelay* new_relay(Walk& w, std::uint8_t kind, bool udp, bool ftp, bool ftp_server) {
  auto* r = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
  if (r == nullptr) return nullptr;
  r->kind = kind;
  r->connection_limit = kRelayConnectionLimit;
  if (udp) {
    r->protocol = KX_strdup("UDP");
    r->idle_timeout = kUdpIdle;
  }
  if (ftp) r->protocol_options = static_cast<std::uint8_t>(0x2 | (ftp_server ? 0x4 : 0));
  r->next = w.agent->agent_relays;
  w.agent->agent_relays = r;
  return r;
}

// The first number of a port list, after a leading '+'; where it ends.
int first_number(const char* value, const char** end) {
  const char* p = value[0] == '+' ? value + 1 : value;
  char* e = nullptr;
  const long n = std::strtol(p, &e, 10);
  if (end != nullptr) *end = e;
  return e == p ? 0 : static_cast<int>(n);
}

// The port list of a device relay, from the value and the address's port.
void device_relay_ports(Walk& w, const char* value, bool tcp, int address_port, char* list, std::size_t size) {
  const bool plus = value[0] == '+';
  if (tcp && has(w, "-https") && !(plus && address_port == 443)) {
    const char* rest = nullptr;
    const int first = first_number(value, &rest);
    if (first == 80 && std::strncmp(rest, ",443", 4) != 0) {
      std::snprintf(list, size, "%d,443%s", plus && address_port != 0 ? address_port : 80, rest);
      return;
    }
  }
  if (plus) {
    if (address_port != 0) {
      const char* rest = std::strpbrk(value, ",;");
      std::snprintf(list, size, "%d%s", address_port, rest != nullptr ? rest : "");
    } else {
      const char* rest = value + 1;
      if (*rest == ',' || *rest == ';') ++rest;
      zstrncpy(list, rest, size);
    }
    return;
  }
  zstrncpy(list, value, size);
}

// Copies of the relay on the central server's address, one per port.
void add_server_side_copies(Walk& w, const AgentRelay* relay, const char* host, int prefix, const char* list) {
  const char* hqa = arg(w, "hqa");
  if (hqa == nullptr || hqa[0] == '\0') return;
  if (list[0] == '*') {
    KX_syslog(KX_LOG_ERROR, "%s: Cannot create Address on Corrano for agent type %s", text_of(w.agent->name),
              w.agent->type);
    return;
  }
  if (!is_dotted_ipv4(hqa)) {
    KX_syslog(KX_LOG_ERROR, "%s: invalid Address on Corrano '%s'", text_of(w.agent->name), hqa);
    return;
  }
  const char* p = list;
  while (*p != '\0' && *p != ';') {
    char* end = nullptr;
    const long port = std::strtol(p, &end, 10);
    if (end == p || port < 1) break;
    auto* copy = static_cast<AgentRelay*>(KX_malloc(sizeof(AgentRelay)));
    if (copy != nullptr) {
      *copy = *relay;
      copy->protocol = dup_or_none(relay->protocol);
      copy->local_address = format_addr(host, prefix, nullptr, static_cast<int>(port));
      copy->remote_address = format_addr(hqa, 0, nullptr, static_cast<int>(port));
      copy->next = w.agent->server_relays;
      w.agent->server_relays = copy;
    }
    p = end;
    while (*p == ',' || *p == '-' || std::isdigit(static_cast<unsigned char>(*p))) {
      if (*p == ',') {
        ++p;
        break;
      }
      ++p;  // the rest of a range is not a port of its own
    }
  }
}

// The first relay fixes the agent's device address. False when it failed.
bool take_device_address(Walk& w, const char* host, int prefix, int address_port, const char* port_text,
                         const char* value) {
  std::uint32_t address = 0;
  if (!is_dotted_ipv4(host, &address)) {
    fail(w, "Device address missing");
    return false;
  }
  DeviceAgent* a = w.agent;
  replace_text(&a->device_port, port_text != nullptr && port_text[0] != '\0' ? port_text : nullptr);
  if (w.subnet) {
    address &= bits2netmask(prefix);  // both in network order
    if (get_dev_info(address) == nullptr) {
      const char* path = brv_lib_map_config_path("subnet.all");
      if (path == nullptr || access(path, F_OK) != 0) {
        fail(w, "Subnet not matched by any interface on host");
        return false;
      }
      KX_syslog(KX_LOG_INFO, "Notice: Subnet agent targets external subnet %s/%d", iptoa(address), prefix);
    }
  } else if (prefix != 0) {
    fail(w, "Subnet mask not allowed on device address");
    return false;
  }
  a->device.sin_family = AF_INET;
  a->device.sin_addr.s_addr = address;
  const int probe = address_port != 0 ? address_port : first_number(value, nullptr);
  a->device.sin_port = htons(static_cast<std::uint16_t>(probe));
  a->subnet_prefix = w.subnet ? prefix : 0;
  if (!w.subnet) w.status->poll_state = AGENT_POLL_ICMP;
  if (w.subnet) {
    std::snprintf(w.status->address, sizeof w.status->address, "%s/%d", iptoa(address), prefix);
  } else {
    zstrncpy(w.status->address, iptoa(address), sizeof w.status->address);
    HqRelayAddAuthorizedAddress(&a->device.sin_addr.s_addr);
  }
  return true;
}

void define_relay(Walk& w, const char* key, const char* value) {
  const bool udp = key[0] == 'u';
  const bool ftp = key[0] == 'f';
  const bool server_key = std::strcmp(key + 3, "srv") == 0;
  const char* host = nullptr;
  int prefix = w.subnet ? 32 : 0;
  int address_port = 0;
  const char* port_text = nullptr;
  char host_copy[64];
  char port_copy[16] = "";
  if (w.target_set) {
    host = w.target;
    address_port = w.target_port;
    port_text = w.target_port_text;
  } else {
    host = get_device_ip(&address_port, &port_text, &prefix, 1, w.positional, w.args);
  }
  if (host == nullptr) {
    fail(w, "Device address missing");
    return;
  }
  zstrncpy(host_copy, host, sizeof host_copy);
  zstrncpy(port_copy, text_of(port_text), sizeof port_copy);
  host = host_copy;
  if (w.status->address[0] == '\0') {
    if (server_key && !ftp) {
      fail(w, "Device address missing");
      return;
    }
    if (!take_device_address(w, host, prefix, address_port, port_copy, value)) return;
  }
  if (w.product_id == 0) w.product_id = 16;
  if (value[0] == 'X') return;
  const int remote_count_ok = w.positional >= 2;
  if (!server_key || ftp) {
    AgentRelay* r = new_relay(w, AGENT_RELAY_DEVICE, udp, ftp, ftp && server_key);
    if (r != nullptr) {
      char list[256];
      device_relay_ports(w, value, !udp && !ftp, address_port, list, sizeof list);
      if (list[0] == '*') {
        r->local_address = format_addr(host, prefix, nullptr, 0);
      } else {
        char* cut = list[0] == ';' ? list + 1 : list;
        if (char* semi = std::strchr(cut, ';')) *semi = ',';
        r->local_address = format_addr(host, prefix, cut, 0);
        std::memmove(list, cut, std::strlen(cut) + 1);
      }
      if (remote_count_ok) {
        const char* remote = get_device_ip(nullptr, nullptr, nullptr, 2, w.positional, w.args);
        if (remote != nullptr) r->remote_address = KX_strdup(remote);
      }
      if (!w.builtin) add_server_side_copies(w, r, host, prefix, list);
      w.relay = r;
    }
  }
  if (server_key || ftp) {
    AgentRelay* r = new_relay(w, AGENT_RELAY_SERVER, udp, ftp, ftp && server_key);
    if (r != nullptr) {
      r->local_address = format_addr(host, prefix, nullptr, 0);
      int remote_port = 0;
      const char* remote = remote_count_ok ? get_device_ip(&remote_port, nullptr, nullptr, 2, w.positional, w.args)
                                           : nullptr;
      const char* ports = (value[0] == '*' || ftp) ? nullptr : value;
      r->remote_address = format_addr(remote != nullptr ? remote : "", 0, ports, 0);
      w.relay = r;
    }
    if (server_key) w.agent->flags |= AGENT_FLAG_EXCLUSIVE;
  }
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

void define_service(Walk& w, const char* value) {
  const char* host = w.target_set ? w.target : w.status->address;
  const char* serv = arg(w, "serv");
  if (serv != nullptr && (serv[0] == '\0' || serv[0] == '!')) return;
  std::uint32_t address = 0;
  if (host[0] == '\0' || !is_dotted_ipv4(host, &address)) {
    fail(w, "Device address missing");
    return;
  }
  const char* comma = std::strchr(value, ',');
  if (comma == nullptr) return;
  char name[64];
  const std::size_t name_length = static_cast<std::size_t>(comma - value);
  zstrncpy(name, value, name_length + 1 < sizeof name ? name_length + 1 : sizeof name);
  const char* port_field = comma + 1;
  const char* options = std::strchr(port_field, ',');
  options = options != nullptr ? options + 1 : "";
  int port;
  if (port_field[0] == '+') {
    port = ntohs(w.agent->device.sin_port);
    if (port == 0) port = number_of(port_field + 1);
  } else {
    port = number_of(port_field);
  }
  if (std::strstr(options, "noproxy") != nullptr) w.status->options |= AGENT_OPT_NO_PROXY;
  char option[80];
  if (name[0] == '-') {
    std::snprintf(option, sizeof option, "+%s", name + 1);
    if (has(w, option)) std::memmove(name, name + 1, std::strlen(name));
  } else {
    std::snprintf(option, sizeof option, "+L%s", name);
    if (has(w, option) || (std::strcmp(name, "https") == 0 && has(w, "+Lhttp"))) {
      std::memmove(name + 1, name, sizeof name - 2);
      name[sizeof name - 1] = '\0';
      name[0] = '-';
    }
  }
  if (std::strcmp(name, "http") == 0 && port == 80 && has(w, "-https")) {
    zstrncpy(name, "https", sizeof name);
    port = 443;
  }
  std::uint8_t mode = 0;
  if (name[0] != '-') {
    mode = (port == 80 || port == 443 || std::strncmp(name, "http", 4) == 0) ? 2 : 1;
    std::snprintf(option, sizeof option, "+A%s", std::strncmp(name, "https", 5) == 0 ? "http" : name);
    if (has(w, option)) {
      mode = 0;
    } else if (const char* out1 = std::strstr(options, "OUT1=")) {
      mode = static_cast<std::uint8_t>(number_of(out1 + 5));
    }
  }
  auto* s = static_cast<AgentService*>(KX_calloc(1, sizeof(AgentService)));
  if (s == nullptr) return;
  s->session_limit = kServiceSessionLimit;
  s->tvx_mode = mode;
  s->device.sin_family = AF_INET;
  s->device.sin_port = htons(static_cast<std::uint16_t>(port));
  s->device.sin_addr.s_addr = address;
  s->name = KX_strdup(serv != nullptr ? serv : name);
  char text[96];
  std::snprintf(text, sizeof text, "%s:%d", host, port);
  s->address = KX_strdup(text);
  if (s->address != nullptr) s->port = std::strrchr(s->address, ':') + 1;
  s->user = dup_or_none(arg(w, "user"));
  s->password = dup_or_none(arg(w, "pass"));
  KX_syslog(KX_LOG_DEBUG, "Service %s => %s", text_of(s->name), text_of(s->address));
  if (has(w, "+noproxy") && std::strncmp(text_of(s->name), "http", 4) == 0) w.status->options |= AGENT_OPT_NO_PROXY;
  s->next = w.agent->services;
  w.agent->services = s;
  w.service = s;
}

// ---------------------------------------------------------------------------
// Carrow roles
// ---------------------------------------------------------------------------

bool only_port_chars(const char* text) { return std::strspn(text, "0123456789,-") == std::strlen(text); }
bool only_digits(const char* text) { return std::strspn(text, "0123456789") == std::strlen(text); }
const char* given(Walk& w, const char* name) {
  const char* v = arg(w, name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

void carrow_client(Walk& w) {
  if (const char* ip = given(w, "ip")) {
    if (!is_dotted_ipv4(ip)) {
      fail(w, "Invalid Carrow Server Address");
      return;
    }
    replace_text(&w.agent->carrow_server, ip);
  }
  w.agent->flags |= AGENT_FLAG_CARROW_CLIENT | AGENT_FLAG_CARROW;
  hq_relay_config_changed();
}

void carrow_master(Walk& w) {
  const char* tcp = given(w, "tcp");
  const char* udp = given(w, "udp");
  const char* proto;
  char ports[128];
  if (tcp != nullptr || udp != nullptr) {
    if (tcp != nullptr && !only_port_chars(tcp)) return fail(w, "Invalid TCP Ports specification");
    if (udp != nullptr && !only_port_chars(udp)) return fail(w, "Invalid UDP Ports specification");
    proto = tcp != nullptr && udp != nullptr ? "TCP/UDP" : (tcp != nullptr ? "TCP" : "UDP");
    if (tcp != nullptr && udp != nullptr) {
      std::snprintf(ports, sizeof ports, "%s/%s", tcp, udp);
    } else {
      zstrncpy(ports, tcp != nullptr ? tcp : udp, sizeof ports);
    }
  } else {
    proto = given(w, "proto");
    if (proto == nullptr) proto = "TCP";
    if (std::strcmp(proto, "TCP") != 0 && std::strcmp(proto, "UDP") != 0 && std::strcmp(proto, "TCP/UDP") != 0) {
      return fail(w, "Unknown Protocol");
    }
    const char* port = given(w, "port");
    if (port == nullptr) return fail(w, "No listening ports specificied");
    if (!only_port_chars(port)) return fail(w, "Invalid Ports specification");
    zstrncpy(ports, port, sizeof ports);
  }
  const char* tmo = given(w, "tmo");
  if (tmo != nullptr && (!only_digits(tmo) || (std::atoi(tmo) == 0 && std::strcmp(proto, "UDP") != 0))) {
    return fail(w, "Invalid Timeout value");
  }
  const char* maxc = given(w, "maxc");
  if (maxc != nullptr && (!only_digits(maxc) || std::atoi(maxc) == 0)) return fail(w, "Invalid Max Connections value");
  DeviceAgent* a = w.agent;
  if (a->carrow_master_relay == nullptr) {
    a->carrow_master_relay = static_cast<RelayMapEntry*>(KX_calloc(1, sizeof(RelayMapEntry)));
    if (a->carrow_master_relay == nullptr) {
      w.stop = true;
      return;
    }
  }
  RelayMapEntry* m = a->carrow_master_relay;
  m->type = 0;
  m->carrow_flags = 0x20;
  m->pre_approved = 0;
  m->disable = 0;
  m->max = maxc != nullptr ? std::atoi(maxc) : 20;
  m->tmo = tmo != nullptr ? std::atoi(tmo) : (std::strstr(proto, "UDP") != nullptr ? 30 : 120);
  m->ping = 0;
  m->restr = 1;
  zstrncpy(m->proto, proto, sizeof m->proto);
  std::snprintf(m->loc, sizeof m->loc, "%s%s:%s", (w.status->options & AGENT_OPT_DEBUG) != 0 ? "^" : "",
                w.status->address, ports);
  const char* src = arg(w, "src");
  zstrncpy(m->hqa, src != nullptr ? src : "0.0.0.0:0", sizeof m->hqa);
  zstrncpy(m->name, a->name != nullptr && a->name[0] != '\0' ? a->name : a->type, sizeof m->name);
  const char* serial = text_of(a->serial);
  std::snprintf(m->sn, sizeof m->sn, "#OX%s%s", serial[0] == '#' ? "" : "#", serial);
  m->iface[0] = '\0';
  m->comment = nullptr;
  a->flags |= AGENT_FLAG_CARROW_MASTER | AGENT_FLAG_CARROW;
  hq_relay_config_changed();
}

// ---------------------------------------------------------------------------
// Plain keys and modifiers
// ---------------------------------------------------------------------------

void set_target(Walk& w, const char* value) {
  w.target_port = 0;
  w.target_port_text[0] = '\0';
  const char* host = nullptr;
  if (strcasecmp(value, "lo") == 0) {
    host = "127.0.0.1";
  } else if (strcasecmp(value, "pc") == 0) {
    host = hosting_ip_str();
  } else if (strcasecmp(value, "dev") == 0) {
    const char* port_text = nullptr;
    host = get_device_ip(&w.target_port, &port_text, nullptr, 1, w.positional, w.args);
    if (host == nullptr) return;
    zstrncpy(w.target_port_text, text_of(port_text), sizeof w.target_port_text);
  } else if (is_dotted_ipv4(value)) {
    host = value;
  }
  w.target_set = host != nullptr;
  zstrncpy(w.target, text_of(host), sizeof w.target);
}

void plain_key(Walk& w, const char* key, const char* value) {
  w.service = nullptr;
  w.relay = nullptr;
  DeviceAgent* a = w.agent;
  if (std::strcmp(key, "type") == 0 || std::strcmp(key, "gln") == 0 || std::strcmp(key, "oui") == 0 ||
      std::strncmp(key, "lbl", 3) == 0) {
    return;
  }
  if (std::strcmp(key, "plugin") == 0) {
    zstrncpy(a->plugin, value[0] == '_' ? value + 1 : value, sizeof a->plugin);
  } else if (std::strcmp(key, "tvx") == 0) {
    zstrncpy(w.tvx, value, sizeof w.tvx);
  } else if (std::strcmp(key, "vendor") == 0) {
    w.vendor_id = static_cast<std::uint16_t>(number_of(value));
  } else if (std::strcmp(key, "product") == 0) {
    w.product_id = static_cast<std::uint16_t>(strcasecmp(value, "pc") == 0 ? 17 : number_of(value));
  } else if (std::strcmp(key, "subnet") == 0) {
    w.subnet = true;
    w.status->poll_state = AGENT_POLL_ALWAYS_ON;
    w.status->options |= AGENT_OPT_SUBNET;
  } else if (std::strcmp(key, "usbstick") == 0) {
    fail(w, "USB Stick agent not supported");
  } else if (std::strcmp(key, "glnagent") == 0) {
    fail(w, "GLN Client agent not supported");
  } else if (std::strcmp(key, "target") == 0) {
    set_target(w, value);
  } else if (std::strncmp(key, "tcp", 3) == 0 || std::strncmp(key, "udp", 3) == 0 || std::strncmp(key, "ftp", 3) == 0) {
    define_relay(w, key, value);
  } else if (std::strcmp(key, "serial") == 0) {
    fail(w, "Serial agent not supported");
  } else if (std::strcmp(key, "usbvpid") == 0) {
    fail(w, "USB agent not supported");
  } else if (std::strcmp(key, "l2") == 0) {
    fail(w, "Layer2 agent not supported");
  } else if (std::strcmp(key, "service") == 0) {
    define_service(w, value);
  } else if (std::strcmp(key, "poll") == 0) {
    if (strcasecmp(value, "ping") == 0) {
      w.status->poll_state = AGENT_POLL_ICMP;
    } else if (strcasecmp(value, "on") == 0) {
      w.status->poll_state = AGENT_POLL_ALWAYS_ON;
    } else if (const int n = number_of(value); n != 0) {
      w.status->poll_state = AGENT_POLL_TCP;
      a->device.sin_port = htons(static_cast<std::uint16_t>(n));
    }
  } else if (std::strcmp(key, "relay") == 0) {
    if (value[0] == 'C') carrow_client(w);
    if (value[0] == 'L') carrow_master(w);
  } else if (std::strcmp(key, "filter") == 0) {
    if (vpn_ui_parse_filter(a, value, '%') != 0) KX_syslog(KX_LOG_ERROR, "Invalid filter: %s", value);
  } else if (std::strcmp(key, "excl") == 0) {
    if (number_of(value) != 0) {
      a->flags |= AGENT_FLAG_EXCLUSIVE;
    } else {
      a->flags &= ~AGENT_FLAG_EXCLUSIVE;
    }
  } else {
    KX_syslog(KX_LOG_ERROR, "Unknown agent parameter: \"%s\"", key);
  }
}

// The 32-bit option value of a relay: options, protocol options, broadcast bits.
std::uint32_t relay_option_value(const AgentRelay* r) {
  return static_cast<std::uint32_t>(r->options) | (static_cast<std::uint32_t>(r->protocol_options) << 8) |
         (static_cast<std::uint32_t>(r->broadcast_bits) << 16);
}
void set_relay_option_value(AgentRelay* r, std::uint32_t v) {
  r->options = static_cast<std::uint8_t>(v);
  r->protocol_options = static_cast<std::uint8_t>(v >> 8);
  r->broadcast_bits = static_cast<std::uint16_t>(v >> 16);
}

void unknown_modifier(Walk& w, const char* key, const char* value) {
  DeviceAgent* a = w.agent;
  if (a->plugin[0] == '\0') {
    KX_syslog(KX_LOG_ERROR, "Unknown agent %s parameter: \".%s\"", text_of(a->name), key);
    return;
  }
  KX_syslog(KX_LOG_DEBUG, "Plugin %s: agent %s adding: %s=\"%s\"", a->plugin, text_of(a->name), key,
            std::strcmp(key, "pass") == 0 ? "***" : value);
  char piece[kValueSize + 64];
  std::snprintf(piece, sizeof piece, " %s=%s", key, value);
  if (std::strlen(a->extra_args) + std::strlen(piece) < sizeof a->extra_args) {
    zstrncat(a->extra_args, piece, sizeof a->extra_args);
  } else {
    KX_syslog(KX_LOG_WARN, "Xargs for agent %s too long. Dropped %s", text_of(a->name), key);
  }
}

void relay_modifier(Walk& w, AgentRelay* r, const char* key, const char* value) {
  if (std::strcmp(key, "conn") == 0) {
    r->connection_limit = static_cast<std::uint8_t>(number_of(value));
  } else if (std::strcmp(key, "idle") == 0) {
    r->idle_timeout = static_cast<std::uint16_t>(number_of(value));
  } else if (std::strncmp(key, "flag", 4) == 0) {
    AgentRelay* target = key[4] == '2' && r->next != nullptr ? r->next : r;
    set_relay_option_value(target, apply_bits(relay_option_value(target), value));
  } else if (std::strcmp(key, "fixsrc") == 0) {
    r->fixed_source_port = static_cast<std::uint16_t>(number_of(value));
  } else if (std::strcmp(key, "bcast") == 0) {
    std::uint32_t v = hex_of(value);
    if (v == 1 && has(w, "+NBC")) v = 4;
    r->protocol_options |= 0x1;
    if (v == 0 || (v & 0x2) != 0) r->broadcast_bits |= 0x1;
    if ((v & 0x4) != 0) r->broadcast_bits |= 0x2;
    if ((v & 0x8) != 0) r->broadcast_bits |= 0x10;
    if ((v & 0x10) != 0) r->broadcast_bits |= 0x20;
  } else if (std::strcmp(key, "keep") == 0) {
    const long n = std::strtol(value, nullptr, 10);
    r->keep_alive = static_cast<std::uint16_t>(n >= 0xffff ? 0xffff : n);
  } else if (std::strcmp(key, "srv") == 0) {
    if ((r->protocol_options & 0x2) != 0) {
      r->protocol_options |= 0x4;
      w.agent->flags |= AGENT_FLAG_EXCLUSIVE;
    }
  } else if (std::strcmp(key, "hack") == 0) {
    if (value[0] == '*') {
      r->hack_level = static_cast<std::uint8_t>(number_of(value + 1));
    } else {
      r->hack = apply_bits(r->hack, value);
    }
  } else if (std::strcmp(key, "safe") == 0 || std::strcmp(key, "path") == 0 || std::strcmp(key, "user") == 0 ||
             std::strcmp(key, "proto") == 0 || std::strcmp(key, "label") == 0 || std::strcmp(key, "app") == 0 ||
             std::strcmp(key, "icon") == 0 || std::strcmp(key, "pass") == 0 || std::strcmp(key, "query") == 0) {
    // service modifiers: nothing to do on a relay
  } else {
    unknown_modifier(w, key, value);
  }
}

int count_services(const DeviceAgent* a) {
  int n = 0;
  for (const AgentService* s = a->services; s != nullptr; s = s->next) ++n;
  return n;
}

void service_modifier(Walk& w, AgentService* s, const char* key, const char* value) {
  char** texts[] = {&s->path, &s->user, &s->protocol, &s->label, &s->app, &s->icon};
  const char* names[] = {"path", "user", "proto", "label", "app", "icon"};
  for (std::size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (std::strcmp(key, names[i]) == 0) return replace_text(texts[i], value);
  }
  if (std::strcmp(key, "conn") == 0) {
    s->session_limit = static_cast<std::uint8_t>(number_of(value));
  } else if (std::strcmp(key, "safe") == 0) {
    if (number_of(value) != 0 && s->name != nullptr && s->name[0] == '-') {
      std::memmove(s->name, s->name + 1, std::strlen(s->name));
    }
  } else if (std::strcmp(key, "idle") == 0) {
    s->idle = static_cast<std::uint16_t>(number_of(value));
  } else if (std::strncmp(key, "flag", 4) == 0) {
    s->flags = static_cast<std::uint8_t>(hex_of(value));
  } else if (std::strcmp(key, "pass") == 0) {
    const std::size_t n = std::strlen(value);
    if (n > 2 && value[0] == '~' && value[n - 1] == '~') {
      char plain[513];
      const int got = password_decoder(plain, 512, value + 1, static_cast<int>(n - 2));
      plain[got > 0 && got <= 512 ? got : 0] = '\0';
      replace_text(&s->password, plain);
      std::memset(plain, 0, sizeof plain);
    } else {
      replace_text(&s->password, value);
    }
  } else if (std::strcmp(key, "query") == 0) {
    s->probe_options = static_cast<std::uint8_t>(number_of(value));
    if (s->probe_options == 0) {
      s->probe_id = 0;
    } else if (s->probe_id == 0) {
      s->probe_id = static_cast<std::uint16_t>(w.agent->index + 1024 * (1 + count_services(w.agent)));
    }
  } else if (std::strcmp(key, "hack") == 0) {
    s->hack = static_cast<std::uint8_t>(hex_of(value));
    if ((s->hack & 0x8) != 0) w.agent->flags |= AGENT_FLAG_VPN;
  } else if (std::strcmp(key, "fixsrc") == 0 || std::strcmp(key, "bcast") == 0 || std::strcmp(key, "keep") == 0 ||
             std::strcmp(key, "srv") == 0) {
    // relay modifiers: nothing to do on a service
  } else {
    unknown_modifier(w, key, value);
  }
}

void modifier(Walk& w, const char* key, const char* value) {
  if (std::strncmp(key, "transp", 6) == 0) {
    const int n = number_of(value);
    if (n == 0) {
      w.status->options &= ~(AGENT_OPT_TRANSPARENT | AGENT_OPT_TRANSPARENT2);
    } else if (n == 2) {
      w.status->options |= AGENT_OPT_TRANSPARENT | AGENT_OPT_TRANSPARENT2;
    } else {
      w.status->options |= AGENT_OPT_TRANSPARENT;
    }
    return;
  }
  if (std::strcmp(key, "noproxy") == 0) {
    w.status->options |= AGENT_OPT_NO_PROXY;
    return;
  }
  if (w.relay != nullptr) return relay_modifier(w, w.relay, key, value);
  if (w.service != nullptr) return service_modifier(w, w.service, key, value);
  static const char* const kNeedObject[] = {"conn", "safe", "idle", "fixsrc", "bcast", "keep", "srv", "path",
                                            "user", "proto", "label", "app", "icon", "pass", "query", "hack"};
  for (const char* k : kNeedObject) {
    if (std::strcmp(key, k) == 0) return;
  }
  if (std::strncmp(key, "flag", 4) == 0) return;
  unknown_modifier(w, key, value);
}

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

// A conditional key (after its '?'); updates the skipping state.
void condition(Walk& w, const char* test, bool& skipping) {
  if (test[0] == '\0' || test[0] == '?') {
    skipping = false;
    return;
  }
  if (test[0] == '!') {
    skipping = !skipping;
    return;
  }
  char name[kValueSize];
  const char* value = arg_with_alternate(w, test, name, sizeof name);
  if (name[0] == '+') {
    skipping = value == nullptr;
  } else if (name[0] == '-') {
    skipping = value != nullptr;
  } else {
    skipping = value == nullptr || value[0] == '\0';
  }
}

void handle_line(Walk& w, const char* key, const char* raw_value, bool& skipping) {
  if (key[0] == '/') return;
  if (key[0] == '?') {
    if (key[1] == '\\') {
      if (skipping) return;
      ++key;  // the line is evaluated without its '\'
    }
    condition(w, key + 1, skipping);
    return;
  }
  if (skipping) return;
  char value[kValueSize];
  if (raw_value[0] == '?') {
    // ?NAME?default
    char names[kValueSize];
    zstrncpy(names, raw_value + 1, sizeof names);
    char* mark = std::strchr(names, '?');
    const char* fallback = "";
    if (mark != nullptr) {
      *mark = '\0';
      fallback = mark + 1;
    }
    char name[kValueSize];
    const char* v = arg_with_alternate(w, names, name, sizeof name);
    if (v == nullptr || v[0] == '\0') v = fallback;
    if (v[0] == '\0' && std::strcmp(key, "usbvpid") != 0 && std::strcmp(key, "l2") != 0) return;
    zstrncpy(value, v, sizeof value);
  } else {
    zstrncpy(value, raw_value, sizeof value);
  }
  if (key[0] == '.') {
    modifier(w, key + 1, value);
  } else {
    plain_key(w, key, value);
  }
}

// A built-in slot value "80.conn=5.idle=30": the value, then its modifiers.
void handle_chained(Walk& w, const char* key, const char* text, bool& skipping) {
  char copy[kValueSize];
  zstrncpy(copy, text, sizeof copy);
  char* dot = std::strchr(copy, '.');
  if (dot != nullptr) *dot = '\0';
  handle_line(w, key, copy, skipping);
  while (dot != nullptr && !w.stop) {
    char* piece = dot + 1;
    dot = std::strchr(piece, '.');
    if (dot != nullptr) *dot = '\0';
    char* eq = std::strchr(piece, '=');
    if (eq == nullptr) break;
    *eq = '\0';
    char mod[kValueSize];
    std::snprintf(mod, sizeof mod, ".%s", piece);
    handle_line(w, mod, eq + 1, skipping);
  }
}

// Whether a built-in slot's letter is turned off by the Tovarix letters.
bool tvx_letter_off(const Walk& w, char letter) {
  bool on = true;
  for (const char* p = w.tvx; *p != '\0'; ++p) {
    if (*p == '/') {
      on = !on;
    } else if (*p == letter && on) {
      return true;
    }
  }
  return false;
}

void add_collected_port(Walk& w, int port) {
  char piece[16];
  std::snprintf(piece, sizeof piece, "%c%d", w.ports[0] == '\0' ? ';' : ',', port);
  zstrncat(w.ports, piece, sizeof w.ports);
}

void builtin_slots(Walk& w) {
  w.builtin = true;
  bool skipping = false;
  static const char* const kArgSlots[4][2] = {{"tcp", "tcp"}, {"udp", "udp"}, {"ftp", "ftp"}, {"service", "service"}};
  for (int slot = 0; slot < 4 && !w.stop; ++slot) {
    if (slot == 0) w.ports[0] = '\0';
    const char* v = arg(w, kArgSlots[slot][1]);
    if (v == nullptr || v[0] == '?') continue;
    handle_chained(w, kArgSlots[slot][0], v, skipping);
  }
  struct Builtin {
    const char* option;
    char letter;
  };
  static const Builtin kServices[] = {{"+rdp", 'r'}, {"+vnc", 'v'}, {"+http", 'w'}, {"+https", 's'}};
  for (int i = 0; i < 4 && !w.stop; ++i) {
    if (!has(w, kServices[i].option) || tvx_letter_off(w, kServices[i].letter)) continue;
    const char* value = nullptr;
    int port = 0;
    switch (i) {
      case 0: value = "rdp,3389"; port = 3389; break;
      case 1: value = "vnc,5900"; port = 5900; break;
      case 2:
        if (has(w, "-https")) {
          value = "https,443";
          port = 443;
        } else {
          value = "http,80";
          port = 80;
        }
        break;
      default: value = "https,443"; port = 443; break;
    }
    handle_line(w, "service", value, skipping);
    add_collected_port(w, port);
  }
  if (!w.stop && w.ports[0] != '\0') {
    char ports[sizeof w.ports];
    zstrncpy(ports, w.ports, sizeof ports);
    handle_line(w, "tcp", ports, skipping);
  }
}

// Preparation: the log line, the product text, the arguments.
void prepare(Walk& w, const char* code, const char* item, const char* group) {
  DeviceAgent* a = w.agent;
  const char* cfg = text_of(a->cfg);
  char masked[1100];
  agent_mask_passwords(masked, sizeof masked, cfg);
  KX_syslog(KX_LOG_INFO, "Starting %s/%s Agent #%d: %s (%.81s%s)", group, item, a->index, text_of(a->name), masked,
            std::strlen(cfg) > 80 ? "..." : "");
  KX_free(a->product);
  char product[520];
  if (std::strcmp(group, "GENERIC") == 0 || std::strcmp(group, "CUSTOM") == 0) {
    zstrncpy(product, item, sizeof product);
  } else {
    std::snprintf(product, sizeof product, "%s %s", group, item);
  }
  a->product = KX_strdup(product);
  a->plugin[0] = '\0';
  a->extra_args[0] = '\0';
  KX_free(a->carrow_master_relay);
  a->carrow_master_relay = nullptr;
  if (std::strncmp(cfg, "-D", 2) == 0) {
    w.status->options |= AGENT_OPT_DEBUG;
    cfg += 2;
  }
  w.positional = HqAgentParseArgs(cfg, &w.args, 1);
  if (has(w, "-D")) w.status->options |= AGENT_OPT_DEBUG;
  zstrncpy(w.status->vendor, "VENDOR", sizeof w.status->vendor);
  const char* colon = std::strchr(code, ':');
  zstrncpy(w.status->product, colon != nullptr ? colon + 1 : code, sizeof w.status->product);
  w.vendor_id = kWorkingVendorId;
  w.product_id = 0;
  w.tvx[0] = '\0';
}

void finish(Walk& w) {
  DeviceAgent* a = w.agent;
  AgentStatusEntry* st = w.status;
  if (has(w, "+on") || has(w, "-on")) {
    st->poll_state = AGENT_POLL_ALWAYS_ON;
  } else if (a->device.sin_port != 0 && has(w, "+tcp")) {
    st->poll_state = AGENT_POLL_TCP;
  } else if (has(w, "+ping")) {
    st->poll_state = AGENT_POLL_ICMP;
  }
  if (st->poll_state == AGENT_POLL_ICMP && (KX_brv_api == nullptr || KX_brv_api->platform.ping_support == 0)) {
    st->poll_state = AGENT_POLL_NONE;
  }
  if (has(w, "-X")) {
    a->flags |= AGENT_FLAG_EXCLUSIVE;
  } else if (has(w, "+X")) {
    a->flags &= ~AGENT_FLAG_EXCLUSIVE;
  }
  if ((st->options & AGENT_OPT_DEBUG) != 0) {
    a->flags |= AGENT_FLAG_DEBUG;
  } else {
    a->flags &= ~AGENT_FLAG_DEBUG;
  }
  if (w.product_id != 0) {
    st->vendor_id = w.vendor_id;
    st->product_id = w.product_id;
  }
  if (a->services == nullptr) a->channel_limit = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

int StartDevice(DeviceAgent* agent) {
  DeviceProfileReader* reader = nullptr;
  char code[48];
  zstrncpy(code, agent->type, sizeof code);
  char* item = nullptr;
  char* group = nullptr;
  if (HqDevicesOpen(&reader) == 0 || HqDevicesGetItem(reader, code, &item, &group) == 0) {
    add_failed_status(agent, nullptr, "No Device Definition for Agent type '%s'", agent->type);
    HqDevicesClose(reader);
    return 0;
  }
  Walk w{};
  w.agent = agent;
  w.status = agent->status;
  char item_name[256];
  char group_name[256];
  zstrncpy(item_name, item, sizeof item_name);
  zstrncpy(group_name, group, sizeof group_name);
  prepare(w, code, item_name, group_name);
  bool skipping = false;
  char* key = nullptr;
  char* value = nullptr;
  int kind;
  while (!w.stop && (kind = HqDevicesNextParam(reader, &key, &value)) != 0) {
    if (kind == 2) continue;  // description
    if (kind == 3) {
      // "??", "?!" and "?\..." lines without '='
      handle_line(w, key, "", skipping);
      continue;
    }
    handle_line(w, key, value, skipping);
  }
  if (!w.stop) builtin_slots(w);
  int result = 0;
  if (!w.stop) {
    finish(w);
    if (agent->agent_relays == nullptr && (agent->flags & AGENT_FLAG_CARROW) == 0 &&
        (agent->flags & AGENT_FLAG_VPN) == 0) {
      add_failed_status(agent, nullptr, "%s", "Agent must specify at least one port or service to activate");
    } else {
      result = (agent->flags & AGENT_FLAG_VPN) == 0 || vpn_ui_parse_filters(agent, w.args) == 0 ? 1 : 0;
    }
  }
  HqAgentFreeArgs(&w.args);
  HqDevicesClose(reader);
  return result;
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

const char* get_device_ip(int* port, const char** port_text, int* prefix, int position, int count,
                          AgentArg* args) {
  static char host[64];
  static char port_buffer[16];
  if (position > count) return nullptr;
  const char* text = HqAgentArgN(position, args);
  if (text == nullptr || text[0] == '\0') return nullptr;
  zstrncpy(host, text, sizeof host);
  if (char* colon = std::strchr(host, ':')) {
    *colon = '\0';
    if (port != nullptr) {
      zstrncpy(port_buffer, colon + 1, sizeof port_buffer);
      *port = std::atoi(port_buffer);
      if (port_text != nullptr) *port_text = port_buffer;
    } else {
      KX_syslog(KX_LOG_WARN, "Ignoring port: %s", colon + 1);
    }
  }
  if (char* slash = std::strchr(host, '/')) {
    *slash = '\0';
    if (prefix != nullptr) {
      *prefix = strmask2bits(slash + 1);
    } else {
      KX_syslog(KX_LOG_WARN, "Ignoring subnet mask: %s", slash + 1);
    }
  }
  if (std::strchr(host, '.') != nullptr) {
    if (host[0] == '.' && std::strspn(host + 1, "0123456789") == std::strlen(host + 1) && host[1] != '\0') {
      const int n = std::atoi(host + 1);
      if (n >= 1 && n <= 254) {
        char lan[40];
        zstrncpy(lan, text_of(get_param(PARAM_LAN_ADDR)), sizeof lan);
        char* last = std::strrchr(lan, '.');
        if (last == nullptr) return nullptr;
        last[1] = '\0';
        std::snprintf(host, sizeof host, "%s%d", lan, n);
      }
    }
    return host;
  }
  if (strcasecmp(host, "BV") == 0 || strcasecmp(host, "LO") == 0 || strcasecmp(host, "HV") == 0) {
    zstrncpy(host, "127.0.0.1", sizeof host);
    return host;
  }
  if (strcasecmp(host, "PC") == 0) {
    zstrncpy(host, hosting_ip_str(), sizeof host);
    return host;
  }
  return nullptr;
}

char* format_addr(const char* host, int prefix, const char* ports, int single_port) {
  char number[16];
  if (single_port != 0) {
    std::snprintf(number, sizeof number, "%d", single_port);
    ports = number;
  }
  const bool with_ports = ports != nullptr && ports[0] != '\0';
  char text[256];
  if (prefix >= 1 && prefix <= 31) {
    if (with_ports) {
      std::snprintf(text, sizeof text, "%s/%d:%s", host, prefix, ports);
    } else {
      std::snprintf(text, sizeof text, "%s/%d", host, prefix);
    }
  } else if (with_ports) {
    std::snprintf(text, sizeof text, "%s:%s", host, ports);
  } else {
    zstrncpy(text, host, sizeof text);
  }
  return KX_strdup(text);
}

int parse_addr(char* text, std::uint32_t* address, int* prefix, const char** port_text, int* port) {
  char* colon = std::strchr(text, ':');
  if (colon != nullptr) *colon = '\0';
  char* slash = std::strchr(text, '/');
  if (slash != nullptr) *slash = '\0';
  std::uint32_t a = 0;
  const int result = text[0] == '\0' ? -1 : (is_dotted_ipv4(text, &a) ? 1 : 0);
  if (result != 0) {
    if (address != nullptr) *address = a;
    if (prefix != nullptr) *prefix = slash != nullptr ? strmask2bits(slash + 1) : 0;
    if (port_text != nullptr) *port_text = colon != nullptr ? colon + 1 : nullptr;
    if (port != nullptr) *port = colon != nullptr ? std::atoi(colon + 1) : 0;
  }
  if (slash != nullptr) *slash = '/';
  if (colon != nullptr) *colon = ':';
  return result;
}

int hq_agent_advanced_condition(const char* line) {
  char kind = '%';
  char letter = 'V';
  const char* p = line;
  for (;;) {
    while (*p == ';' || std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return 0;
    if (*p == '&' || *p == '%') {
      kind = *p++;
      continue;
    }
    if (*p >= 'A' && *p <= 'Z') letter = *p++;
    const bool hex = letter == 'V' || letter == 'E';
    unsigned long number = 0;
    const char* digits = p;
    while (std::isdigit(static_cast<unsigned char>(*p)) || (hex && std::isxdigit(static_cast<unsigned char>(*p)))) {
      const int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10);
      const unsigned long base = hex ? 16 : 10;
      number = number > (~0ul - 15) / base ? ~0ul : number * base + static_cast<unsigned long>(d);
      ++p;
    }
    // A term needs its number; anything else ends the evaluation.
    if (p == digits) return 0;
    bool holds = false;
    switch (letter) {
      case 'V': holds = number == 0x9002; break;
      case 'E': holds = number == 0 || number == 0x9002; break;
      case 'P': holds = number == 8357; break;
      case 'T': holds = true; break;
      default: break;
    }
    if (holds) return kind == '&' ? 1 : -1;
  }
}

int get_pseudo_pid() {
  static std::uint16_t next = 2;
  if (next == 1) next = 2;
  return next++;
}
