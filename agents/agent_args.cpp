// Parsing of agent cfg texts into argument lists, and the lookups on them. The
// list keeps one node per name; the parameter loader marks the nodes it used so
// that the rest can be kept as the agent's custom text.
#include <cstdio>
#include <cstring>

#include "agents/agent_params.h"
#include "core/lib/kx_alloc.h"

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

char* copy_range(const char* text, std::size_t length) {
  auto* out = static_cast<char*>(KX_malloc(length + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return out;
}

AgentArg* find_arg(AgentArg* list, const char* name) {
  for (AgentArg* a = list; a != nullptr; a = a->next) {
    if (std::strcmp(a->name, name) == 0) return a;
  }
  return nullptr;
}

// Takes name and value (both owned; value may be none): a known name gets the new
// value in place, a new name goes to the head of the list.
void put_arg(AgentArg** list, char* name, char* value) {
  if (name == nullptr) {
    KX_free(value);
    return;
  }
  if (AgentArg* known = find_arg(*list, name)) {
    KX_free(name);
    KX_free(known->value);
    known->value = value;
    return;
  }
  auto* node = static_cast<AgentArg*>(KX_calloc(1, sizeof(AgentArg)));
  if (node == nullptr) {
    KX_free(name);
    KX_free(value);
    return;
  }
  node->name = name;
  node->value = value;
  node->next = *list;
  *list = node;
}

}  // namespace

int HqAgentParseArgs(const char* text, AgentArg** list, int word_mode) {
  if (text == nullptr) return 0;
  int positional = 0;
  const char* p = text;
  while (*p != '\0') {
    if (*p == ' ') {
      ++p;
      continue;
    }
    const char* word = p;
    const std::size_t length = std::strcspn(p, " ");
    p += length;
    if (word[0] == '-') {
      if (length == 1) continue;  // a lone dash is no argument
      if (length == 2) {
        put_arg(list, copy_range(word, 2), nullptr);
      } else if (word_mode && ((is_lower(word[1]) && is_lower(word[2])) || (is_upper(word[1]) && is_upper(word[2])))) {
        put_arg(list, copy_range(word, length), nullptr);
      } else {
        char* name = copy_range(word, 2);
        put_arg(list, name, name != nullptr ? copy_range(word + 2, length - 2) : nullptr);
      }
    } else if (word[0] == '+') {
      put_arg(list, copy_range(word, length), nullptr);
    } else if (const char* eq = static_cast<const char*>(std::memchr(word, '=', length))) {
      const std::size_t name_length = static_cast<std::size_t>(eq - word);
      const std::size_t value_length = length - name_length - 1;
      char* name = copy_range(word, name_length);
      put_arg(list, name, name != nullptr && value_length > 0 ? copy_range(eq + 1, value_length) : nullptr);
    } else {
      char name[16];
      const int len = std::snprintf(name, sizeof name, "#%d", ++positional);
      char* owned = copy_range(name, static_cast<std::size_t>(len));
      put_arg(list, owned, owned != nullptr ? copy_range(word, length) : nullptr);
    }
  }
  return positional;
}

const char* GetAgentArg(const char* name, AgentArg* list, int mark) {
  if (name == nullptr) return nullptr;
  if (name[0] == '-' && std::strlen(name) >= 3) {
    for (AgentArg* a = list; a != nullptr; a = a->next) {
      if (a->value != nullptr && a->name[0] == name[0] && a->name[1] == name[1] && a->name[2] == '\0' &&
          std::strcmp(a->value, name + 2) == 0) {
        if (mark) {
          a->used = 1;
          if (AgentArg* exact = find_arg(list, name)) exact->used = 1;
        }
        return a->value;
      }
    }
  }
  AgentArg* a = find_arg(list, name);
  if (a == nullptr) return nullptr;
  if (mark) a->used = 1;
  return a->value != nullptr ? a->value : "";
}

const char* HqAgentArg(const char* name, AgentArg* list) { return GetAgentArg(name, list, 0); }

const char* HqAgentArgN(int n, AgentArg* list) {
  char name[16];
  std::snprintf(name, sizeof name, "#%d", n);
  return HqAgentArg(name, list);
}

void HqAgentFreeArgs(AgentArg** list) {
  AgentArg* a = *list;
  while (a != nullptr) {
    AgentArg* next = a->next;
    KX_free(a->name);
    KX_free(a->value);
    KX_free(a);
    a = next;
  }
  *list = nullptr;
}
