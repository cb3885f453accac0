// Fuzz target for record lines: the input parsed as one line of a table that
// holds every field type, written back into a slot and read again from there.
// Besides the sanitizers' checks, a tracked block left behind is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "core/store/params.h"
#include "core/store/record_file.h"
#include "fuzz/fuzz_max_len.h"

// The record reader's line limit (32 KiB), and a little beyond it.
constexpr std::size_t kRecordLineLimit = 0x8000;
BRV_FUZZ_MAX_LEN(kRecordLineLimit + 16)

namespace {

struct Record {
  char text[64];
  std::uint8_t flag;
  std::int16_t number;
  std::uint32_t count;
  char pass[32];
  std::uint8_t bin[6];
  std::uint32_t ip;
  char* alloc;
  char rest[256];
  std::int8_t small;
};

#define FIELD(key, member, type, flags) \
  ConfigSpec { key, key, offsetof(Record, member), sizeof(Record::member), type, flags }

const ConfigSpec kSpec[] = {
    {"relays.txt", nullptr, 50, sizeof(Record), 0, 0},
    FIELD("t", text, CFG_TYPE_STRING, CFG_FLAG_QUOTED),
    FIELD("u", text, CFG_TYPE_STRING, CFG_FLAG_ALT),
    FIELD("f", flag, CFG_TYPE_BOOL, CFG_FLAG_ALT),
    FIELD("n", number, CFG_TYPE_INT, 0),
    FIELD("c", count, CFG_TYPE_UINT, 0),
    FIELD("p", pass, CFG_TYPE_PASSWORD, 0),
    FIELD("b", bin, CFG_TYPE_BINARY, 0),
    FIELD("i", ip, CFG_TYPE_IPV4, 0),
    FIELD("a", alloc, CFG_TYPE_ALLOC, CFG_FLAG_QUOTED),
    FIELD("s", small, CFG_TYPE_INT6, CFG_FLAG_ALT),
    FIELD("x", rest, CFG_TYPE_NONE, 0),
    FIELD("*", rest, CFG_TYPE_STRING, 0),
    ConfigSpec{nullptr, nullptr, 0, 0, 0, 0},
};

HostApi g_api;

bool set_up() {
  KX_brv_api = &g_api;
  return KX_init_config(nullptr) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready || size > kRecordLineLimit + 16) return 0;
  const std::size_t blocks = KX_alloc_test_live_blocks();
  char* line = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(line, data, size);
  line[size] = '\0';
  auto* record = static_cast<Record*>(KX_calloc(1, sizeof(Record)));
  parse_config_line(kSpec, record, line);
  void* list[2] = {record, nullptr};
  (void)write_config(kSpec, list, nullptr, nullptr);
  int count = 0;
  void** back = read_config(kSpec, &count, nullptr);
  free_config(kSpec, back);
  free_config_item(kSpec, record);
  std::free(line);
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  return 0;
}
