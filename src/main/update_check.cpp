/*
 * Runs the start-up update check. The context overload builds an UpdaterConfig from the context's
 * updater settings and package version, then hands it to the second overload. That one creates the
 * updater, checks, downloads and installs, then logs one `updated` line and notifies; any failure
 * returns without a trace.
 */
#include "main/update_check.h"

#include <nlohmann/json.hpp>

#include "activity/activity_log.h"

namespace nuvelo {

void run_update_check(App& app, const AppContext& context, std::stop_token stop) {
  auto settings = updater_settings(context);
  if (!settings) return;
  run_update_check(app,
                   UpdaterConfig{.endpoints = std::move(settings->endpoints),
                                 .pubkey = std::move(settings->pubkey),
                                 .current_version = to_string(context.package_version)},
                   std::move(stop));
}

void run_update_check(App& app, UpdaterConfig config, std::stop_token stop) {
  // Resolved before `config` is moved into the updater on the next line.
  const auto target = resolve_install_target(config.target);
  auto updater = Updater::create(std::move(config));
  if (!updater) return;
  if (target) remove_stale_packages(*target);
  const auto update = updater->check(stop);
  // Ends on a failed check or when no newer version is offered.
  if (!update || !*update) return;
  const std::string& version = (*update)->version;
  // The download's progress is of no interest here: nothing is shown until the update is in place.
  if (!updater->download_and_install(**update, {}, stop)) return;
  append_activity(app, "updated", version, nlohmann::json::object());
  show_notification(app, "Nuvelo", "עדכון לגרסה " + version + " הותקן — ייכנס לתוקף בהפעלה הבאה");
}

}  // namespace nuvelo
