// Stand-ins for the server link's module table and its two callback tables,
// which a later issue builds: the slot record of a module and the 20-slot
// configuration table and 12-slot session table that each module's owner hands
// over when it attaches. The tables carry the slots in their real order and
// shape so that the owners' tables (master module, agents, relays, data
// tunnels) can already be written; the slot record holds only the fields the
// runtime core touches. The issue that builds the link replaces this file.
#pragma once

#include <cstdint>

struct NetHandle;
struct ModuleConfApi;
struct ModuleUiApi;
struct UiAddress;  // a session end point of the link

// One slot of a module table. Stand-in: the fields the core uses.
struct AcmModule {
  NetHandle* link;
  const ModuleConfApi* conf;  // none: free slot
  const ModuleUiApi* ui;
  void* user;
  int index;
  std::uint16_t type;
  std::uint16_t version;
  const char* name;
  std::uint8_t heartbeat_state;  // 0 none wanted, 1 wanted
};

inline constexpr int ACM_MODULE_SLOTS = 201;

// The configuration table, 20 slots; slots 3, 8 and 13 hold values.
struct ModuleConfApi {
  int (*module_online)(AcmModule* module);                        // 0
  int (*get_domain_token)(AcmModule* module, char* out);          // 1, 256 bytes
  int (*get_appliance_name)(AcmModule* module, char* out);        // 2, 256 bytes
  int max_cookie_length;                                          // 3
  int (*get_cookie)(AcmModule* module, char* out);                // 4
  int (*set_cookie)(AcmModule* module, const std::uint8_t* cookie, int length);  // 5
  void (*inform_hq_state)(AcmModule* module, int state, int argument);          // 6
  void (*inform_hq_event)(AcmModule* module, int code, int length, const void* data);  // 7
  const char* command_version;                                    // 8
  int (*ap_read_file)(AcmModule* module, const char* name, std::uint8_t flag);  // 9
  int (*ap_write_file)(AcmModule* module, const char* name, const void* data, int length);  // 10
  int (*ap_control)(AcmModule* module, const char* command);      // 11
  int (*ap_restart)(AcmModule* module);                           // 12
  const char* heartbeat_version;                                  // 13
  int (*prepare_status)(AcmModule* module);                       // 14
  int (*get_status)(AcmModule* module, char* out, int* length);   // 15
  int (*get_fw_revision)(AcmModule* module, int index, char* out, int* length);  // 16
  int (*config_modified)(AcmModule* module, int* revision);       // 17
  std::uint8_t (*module_param)(AcmModule* module);                // 18
  std::uint32_t (*feature_mask)(AcmModule* module);               // 19
};

// One field of a service-info entry: a text and its length (-1: terminated).
struct ServiceInfoField {
  const char* text;
  int length;
};

// The session table, 12 slots; slot 0 holds a value.
struct ModuleUiApi {
  const int* service_ids;                                                         // 0
  int (*initialize)(AcmModule* module, int* max_sessions);                        // 1
  void (*terminate)(AcmModule* module);                                           // 2
  int (*get_user_account)(AcmModule* module, int service, int* flag, char* text, int* length,
                          char* text2, int* length2, int full);                   // 3
  int (*open)(AcmModule* module, int service, std::uint16_t port, int* session, int* flags);  // 4
  int (*get_service_info)(AcmModule* module, int index, ServiceInfoField fields[9], int full);  // 5
  int (*open_service)(AcmModule* module, const char* service, int* session, int* window,
                      int* flags);                                                // 6
  int (*ack)(AcmModule* module, int session, std::uint8_t status);                // 7
  void (*control)(AcmModule* module, int session, int operation);                 // 8
  int (*send_input)(AcmModule* module, int session, const void* data, int length);  // 9
  void (*send_datagram)(AcmModule* module, const UiAddress* source, const UiAddress* destination,
                        const void* data, int length);                            // 10
  void (*close)(AcmModule* module, int session);                                  // 11
};
