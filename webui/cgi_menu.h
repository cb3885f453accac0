// The menu frames of the web UI ("/menu"): the frame set's top menu, the
// submenu of each top entry, the info page of each top entry, the three logo
// frames (the middle one with the chat alert and its poller), and the setup
// assistant's page. All of it is written from one static menu tree. Links
// between frames go through the script library (activateSubMenu,
// replaceSubMenu, activateContent, helpWindow), which adds the page nonce to
// every page link it opens.
#pragma once

struct CgiVariable;

// Item and entry flags.
inline constexpr unsigned MENU_SEPARATOR_BEFORE = 0x1;
inline constexpr unsigned MENU_SEPARATOR_AFTER = 0x2;
// The target holds a help section, "~" and a title (settings-page items).
inline constexpr unsigned MENU_HELP_TITLE = 0x4;
// A setup-assistant entry (class "setup").
inline constexpr unsigned MENU_SETUP = 1u << 30;

// Kind of an item: a subject of the settings page when 0 or more.
inline constexpr int MENU_PAGE_ROUTE = -1;

// One row of an entry's item list; the list ends with a row whose label is
// none.
struct MenuItem {
  const char* label;
  unsigned flags;
  int kind;
  const char* target;
  const char* description;
};

// One entry of the top menu; an entry without item list is the help entry
// (it opens the help window). The tree ends with a row whose label is none.
struct MenuEntry {
  const char* label;
  unsigned flags;
  const MenuItem* items;
};

extern const MenuEntry menu_tree[];

// The route handler: "arg_1" (internal) or "menu" names a submenu; else
// "info" an info page ("Browser": the setup assistant); else "logo" a logo
// frame; else the top menu.
void cgi_menu_xmain(CgiVariable* variables);

// The first item of that label anywhere in the tree, none when there is none.
[[nodiscard]] const MenuItem* menu_find_item(const char* label);

// One link to the item's page: an anchor of the class, or without a class
// the assistant's button; with a menu name the settings page learns where it
// was opened from; a step above 0 carries the assistant's step on.
void print_item_link_0(const MenuItem* item, const char* text, const char* menu, int step,
                       const char* css_class);
// The menus' link: class "setup" for setup entries, else "submenu"; no step.
void print_item_link(const MenuItem* item, const char* text, const char* menu);

// The text with every blank as "%20", nothing else changed, in one static
// buffer (cut at 255 characters).
[[nodiscard]] const char* html_escape(const char* text);

void show_topmenu();
void show_submenu(const char* name);
void show_info(const char* name);
// The setup assistant's page around the overview.
void show_browser_info(CgiVariable* variables);
