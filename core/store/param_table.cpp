// The table of the parameter store: the 32 named settings with their flags,
// sizes and defaults, and the templates of the 110 record-line slots. The table
// is constant-initialised; the value buffers are attached by the first
// KX_init_config.
#include "core/store/params.h"

namespace {

constexpr std::uint32_t L = PARAM_LOADABLE;
constexpr std::uint32_t S = PARAM_SAVEABLE;
constexpr std::uint32_t X = PARAM_SECRET;
constexpr std::uint32_t W = PARAM_WRITE_ONCE;
constexpr std::uint32_t I = PARAM_INTEGER;
constexpr std::uint32_t A = PARAM_IPV4;
constexpr std::uint32_t P = PARAM_PASSWORD;
constexpr std::uint32_t B = PARAM_PUBLIC_BINARY;

constexpr ParamSlot slot(int id, const char* key, std::uint32_t flags, int max_length,
                         const char* default_value) {
  return ParamSlot{.id = id,
                   .key = key,
                   .flags = flags,
                   .max_length = max_length,
                   .default_value = default_value,
                   .value = nullptr};
}

}  // namespace

constinit ParamSlot KX_param_table[KX_PARAM_COUNT] = {
    slot(0, "Revision", 0, 32, "v8357_581730264"),
    slot(1, "Devname", 0, 250, "Brevant"),
    slot(2, "HostIP", 0, 250, "127.0.0.1"),
    // The default becomes the product name of the host record at every initialisation.
    slot(3, "Model", 0, 250, ""),
    slot(4, "Serial", L | S | X | W, 250, ""),
    slot(5, "Serial2", L | S | X | W, 250, ""),
    slot(6, "Server", L | S, 250, ""),
    slot(7, "Domain", L | S, 250, ""),
    slot(8, "Name", L | S, 250, "Brevant"),
    slot(9, "Hostname", L | S, 250, ""),
    slot(10, "Protocol", L | S | I, 1, "0"),
    slot(11, "ProxyAddress", L | S, 250, ""),
    slot(12, "ProxyUser", L | S, 250, ""),
    slot(13, "ProxyPass", L | S | P, 250, ""),
    slot(14, "KeepAlive", L | S | I, 4, "0"),
    slot(15, "AccessLevel", L | S | I, 1, "2"),
    slot(16, "AccessTVX", L | S | I, 1, "2"),
    slot(17, "ForceAccess", I, 1, "0"),
    slot(18, "Ckey", B, 34, ""),
    slot(19, "HQCertSerial", L | S, 32, "0"),
    slot(20, "HQApplianceID", L | S | X | I, 4, "0"),
    slot(21, "HQDNSName", L | S | X, 250, ""),
    slot(22, "LANaddr", A, 4, "127.0.0.1"),
    slot(23, "LANmask", A, 4, "255.0.0.0"),
    slot(24, "WANaddr", A, 4, "127.0.0.1"),
    slot(25, "WANmask", A, 4, "255.0.0.0"),
    slot(26, "TrayLang", L | S, 6, "en"),
    slot(27, "StatLang", L | S, 6, "en"),
    slot(28, "SaveOK", L | S, 1, "1"),
    slot(29, "BVAddr", L | S, 32, ""),
    slot(30, "TNA", L | S, 32, ""),
    slot(31, "HQA", L | S, 32, ""),
    // 32 to 141: empty until the templates are copied in.
};

constinit const ParamSlot KX_param_templates[3] = {
    slot(PARAM_AGENT_FIRST, "Agent%d", L | S, 2000, ""),
    slot(PARAM_RELAY_FIRST, "Relay%d", L | S, 1000, ""),
    slot(PARAM_SERVER_FIRST, "Server%d", L | S, 1000, ""),
};
