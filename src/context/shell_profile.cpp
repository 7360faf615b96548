/*
 * Builds the shell's profile from one AppContext: names, version text, identifier, optional icon,
 * bridge script sources in their order, permission tables, the two page window labels and a page
 * lookup.
 */
#include "context/shell_profile.h"

#include "runtime/windows.h"

namespace nuvelo {

ShellProfile shell_profile(std::shared_ptr<const AppContext> context) {
  ShellProfile profile;
  profile.package_id = context->package_id;
  profile.package_name = context->package_name;
  profile.version = to_string(context->package_version);
  profile.identifier = context->shell_config.identifier;
  if (context->window_icon) {
    const RgbaImage& icon = *context->window_icon;
    profile.window_icon = ShellIcon{icon.width, icon.height, icon.rgba};
  }
  for (const BridgeScript& script : context->bridge_scripts) profile.page_scripts.push_back(script.source);
  profile.permissions = context->permission_tables;
  profile.page_windows = {std::string(kSettingsWindowLabel), std::string(kOnboardingWindowLabel)};
  // The lambda holds its own copy of the shared pointer, so the page assets stay alive as long as
  // the lookup does; an unknown path answers nullopt.
  profile.find_page = [context](std::string_view path) -> std::optional<ServedPage> {
    const auto page = find_page_asset(context->page_assets, path);
    if (!page) return std::nullopt;
    return ServedPage{page->bytes, page_content_type(page->key)};
  };
  return profile;
}

}  // namespace nuvelo
