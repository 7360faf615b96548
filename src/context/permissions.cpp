/*
 * Builds the permission tables and the command grants from the static section list. Each section
 * becomes an allow and a deny permission for every operation, with a default set naming the allow
 * permissions of its default operations; a core section's default set names the nine core areas'
 * default sets. The capability's permission references are then expanded recursively into allowed
 * and denied operation keys, and each allowed key not denied is granted to the capability's
 * windows. With kLocalPages asking only for core:default, the grants cover the default operations
 * of the nine core areas.
 */
#include "context/permissions.h"

#include <algorithm>
#include <initializer_list>
#include <set>

namespace nuvelo {
namespace {

// A section as the shell defines it: its operations (each with an allow and a deny permission), which of them
// its default set allows, and any permission beyond the pairs.
struct SectionData {
  // The section's name as references use it, such as "core:window".
  std::string_view name;
  std::string_view area;  // the operation keys' area: "plugin:<area>|<command>"
  // Operations whose allow permission goes into the default set; other_ops get the allow and deny
  // pair but stay out of it.
  std::initializer_list<std::string_view> default_ops;
  std::initializer_list<std::string_view> other_ops;
};

// For the core sections the name and the key area differ: "core:window" yields keys like
// "plugin:window|title".
const SectionData kSections[] = {
    {"autostart", "autostart", {"enable", "disable", "is_enabled"}, {}},
    {"core:app",
     "app",
     {"version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
      "register_listener", "remove_listener"},
     {"app_show", "app_hide", "default_window_icon", "set_app_theme", "set_dock_visibility",
      "fetch_data_store_identifiers", "remove_data_store"}},
    {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}, {}},
    {"core:image", "image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
    {"core:menu",
     "menu",
     {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
      "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon",
      "set_as_app_menu", "set_as_window_menu", "set_as_help_menu", "set_as_window_list_menu"},
     {}},
    {"core:path",
     "path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
     {}},
    {"core:resources", "resources", {"close"}, {}},
    {"core:tray",
     "tray",
     {"new", "get_by_id", "get_default", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path"},
     {}},
    {"core:webview",
     "webview",
     {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"},
     {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
      "set_webview_focus", "set_webview_zoom", "set_webview_background_color", "set_webview_auto_resize",
      "webview_hide", "webview_show", "print", "reparent", "clear_all_browsing_data"}},
    {"core:window",
     "window",
     // Queries only, and the maximize toggle: nothing that moves, resizes, retitles or closes a window.
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title",
      "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "label", "is_on_all_workspaces", "toggle_maximize"},
     {"create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
      "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show",
      "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top",
      "set_always_on_bottom", "set_content_protected", "set_size", "set_min_size", "set_max_size",
      "set_size_constraints", "set_position", "set_fullscreen", "set_focus", "set_skip_taskbar",
      "set_cursor_grab", "set_cursor_visible", "set_cursor_icon", "set_cursor_position",
      "set_ignore_cursor_events", "start_dragging", "start_resize_dragging", "set_progress_bar",
      "set_badge_count", "set_overlay_icon", "set_icon", "set_visible_on_all_workspaces", "set_title_bar_style",
      "set_theme", "set_background_color", "set_focusable", "set_simple_fullscreen", "set_badge_label",
      "set_traffic_light_position"}},
    {"dialog", "dialog", {"open", "save", "message", "ask", "confirm"}, {}},
    {"global-shortcut", "global-shortcut", {}, {"register", "register_all", "unregister", "unregister_all",
                                                 "is_registered"}},
    {"notification",
     "notification",
     {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
      "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
      "list_channels", "delete_channel", "create_channel", "permission_state"},
     {}},
    {"opener", "opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
    {"updater", "updater", {"check", "download", "install", "download_and_install"}, {}},
};

// The core default set: the nine default sets of the shell's own areas.
const std::string_view kCoreDefaultSets[] = {
    "core:path:default", "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default",
};

// The program's one capability.
struct Capability {
  std::string_view identifier;
  std::initializer_list<std::string_view> windows;
  std::initializer_list<std::string_view> permissions;
  // Copied into each grant as local_pages_only.
  bool local_only;
};
const Capability kLocalPages{"local-pages", {"onboarding", "settings"}, {"core:default"}, true};

// Prefixes the operation with each '_' turned into '-': ("allow-", "is_enabled") gives
// "allow-is-enabled".
std::string permission_name(std::string_view prefix, std::string_view op) {
  std::string name(prefix);
  for (char c : op) name += c == '_' ? '-' : c;
  return name;
}

// ("window", "toggle_maximize") gives "plugin:window|toggle_maximize"; these keys are what
// granted_commands is indexed by.
std::string operation_key(std::string_view area, std::string_view op) {
  return "plugin:" + std::string(area) + "|" + std::string(op);
}

PermissionSection make_section(const SectionData& data) {
  PermissionSection section{std::string(data.name), {}, {}};
  auto add_pair = [&](std::string_view op) {
    const std::string key = operation_key(data.area, op);
    // The allow permission carries the key in its allow list and the deny permission in its deny
    // list, so expanding either fills the matching set.
    section.permissions.push_back({permission_name("allow-", op), {key}, {}, {}});
    section.permissions.push_back({permission_name("deny-", op), {}, {key}, {}});
  };
  for (auto op : data.default_ops) {
    add_pair(op);
    // Only default operations join the default set, by their allow name; a section with no default
    // operations, like global-shortcut, has an empty default set.
    section.default_set.push_back(permission_name("allow-", op));
  }
  for (auto op : data.other_ops) add_pair(op);
  // Added after the pairs, so allow-default-urls is the last permission and the last default-set
  // entry of opener.
  if (data.name == "opener") {
    // Opening web and mail addresses in the user's browser or mail program, and nothing else.
    section.permissions.push_back({"allow-default-urls",
                                   {operation_key(data.area, "open_url")},
                                   {},
                                   {"http://*", "https://*", "mailto:*"}});
    section.default_set.push_back("allow-default-urls");
  }
  return section;
}

const PermissionSection* find_section(const PermissionTables& tables, std::string_view name) {
  for (const auto& s : tables.permission_sections) {
    // Linear search by exact name; the first section with that name wins.
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Expands a permission reference ("core:default", "core:app:default", "core:app:allow-name") into the operation
// keys it allows and denies.
void expand(const PermissionTables& tables, std::string_view reference, std::set<std::string>& allowed,
            std::set<std::string>& denied) {
  // Splits at the last colon: "core:app:allow-name" gives section "core:app" and member
  // "allow-name", and "core:default" gives section "core" and member "default".
  const auto colon = reference.rfind(':');
  const std::string_view section_name = colon == std::string_view::npos ? reference : reference.substr(0, colon);
  const std::string_view member = colon == std::string_view::npos ? "" : reference.substr(colon + 1);
  const PermissionSection* section = find_section(tables, section_name);
  // An unknown section adds nothing; a reference without a colon looks for a permission named ""
  // and finds none.
  if (!section) return;
  if (member == "default") {
    for (const auto& name : section->default_set) {
      // Entries with a colon are full references, as in core's default set; plain names are made
      // full with the section's name. The recursion ends because the sections reached this way
      // have only plain names in their default sets.
      if (name.find(':') != std::string::npos) {
        expand(tables, name, allowed, denied);
      } else {
        expand(tables, section->name + ":" + name, allowed, denied);
      }
    }
    return;
  }
  for (const auto& p : section->permissions) {
    if (p.name != member) continue;
    // Every permission with the member's name contributes, and keys only accumulate, so a later
    // reference never removes one.
    allowed.insert(p.allow.begin(), p.allow.end());
    denied.insert(p.deny.begin(), p.deny.end());
  }
}

}  // namespace

PermissionTables build_permission_tables() {
  PermissionTables tables;
  // The core section has no permissions of its own, only a default set of nine references.
  tables.permission_sections.push_back({"core", {}, {std::begin(kCoreDefaultSets), std::end(kCoreDefaultSets)}});
  for (const auto& data : kSections) tables.permission_sections.push_back(make_section(data));
  // Sorted by name, so the sections are listed as "autostart", "core", "core:app" and so on.
  std::sort(tables.permission_sections.begin(), tables.permission_sections.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  std::set<std::string> allowed, denied;
  for (auto reference : kLocalPages.permissions) expand(tables, reference, allowed, denied);
  CommandGrant grant;
  grant.local_pages_only = kLocalPages.local_only;
  grant.windows.assign(kLocalPages.windows.begin(), kLocalPages.windows.end());
  for (const auto& key : allowed) {
    // A key in both sets is left out, so a deny wins over any allow. Since the keys come from a
    // set and the map starts empty, each granted key gets exactly one grant, in key order.
    if (!denied.contains(key)) tables.granted_commands[key].push_back(grant);
  }
  return tables;
}

}  // namespace nuvelo
