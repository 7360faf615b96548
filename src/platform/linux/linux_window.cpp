// Windows: a GTK window holding one WebKit web view. Page windows (those created with an embedded page) get the
// command channel and stay on the embedded pages; every other window shows remote content with no channel.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "platform/command_channel.h"
#include "platform/linux/shell_internal.h"

namespace nuvelo::linux_shell {
namespace {

// Runs in a script world of its own, where the page's scripts cannot reach it: it carries calls from the page's
// __SHELL__ to the program and the answers back.
constexpr const char* kRelayScript = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.nuvelo;
  window.addEventListener('nuvelo-shell:call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    let id;
    try {
      id = JSON.parse(text).id;
    } catch (_) {
      return;
    }
    const send = (answer) => window.dispatchEvent(
        new CustomEvent('nuvelo-shell:reply', { detail: JSON.stringify({ id, answer }) }));
    handler.postMessage(text).then(send, (error) => send(JSON.stringify(
        { ok: false, error: String(error && error.message !== undefined ? error.message : error) })));
  });
})();)JS";

constexpr const char* kPagesOnly[] = {"nuvelo://localhost/*", nullptr};

bool is_web_address(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

void install_bridge(WebKitUserContentManager* content, const ShellProfile& profile) {
  for (const std::string_view script : profile.page_scripts) {
    const std::string source(script);
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kPagesOnly, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  WebKitUserScript* relay = webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                             kBridgeWorld, kPagesOnly, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
}

// The address pattern of a host and its subdomains, over http and https, whatever user name or port the address
// carries, also written as a fully qualified name (with the root's dot): a content-blocker trigger, and a GRegex
// alike. Every character but letters, digits and '-' is escaped, so a dot stands for a dot only.
std::string kept_out_pattern(std::string_view host) {
  std::string pattern = "^https?://([^/?#]*@)?([^/?#@]*\\.)?";
  for (const char c : host) {
    if (!g_ascii_isalnum(c) && c != '-') pattern += '\\';
    pattern += c;
  }
  return pattern + "\\.?[:/]";
}

// Where the rule is compiled: the user's cache folder.
fs::path cached_rule_folder() { return fs::path(g_get_user_cache_dir()) / kBundleId / "content-rules"; }

// Where it is compiled when the cache folder cannot take it (a file or a dangling link standing there, a full
// disk): the program's folder in the user's runtime folder, made private to the user. None without a runtime
// folder, or when what stands there is not a folder of this user's.
std::optional<fs::path> private_rule_folder() {
  const char* run = g_getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return std::nullopt;
  fs::path folder = fs::path(run);
  for (const std::string_view name : {std::string_view(kBundleId), std::string_view("content-rules")}) {
    folder /= name;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  }
  return folder;
}

// Content-blocker rules that stop the top frame's own page loads from these patterns' hosts. Frames inside the
// page and the page's other resources (a provider's sign-in button script) are left alone.
std::string top_frame_block_rules(const std::vector<std::string>& patterns) {
  nlohmann::json rules = nlohmann::json::array();
  for (const std::string& pattern : patterns) {
    rules.push_back({{"trigger",
                      {{"url-filter", pattern}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}}},
                     {"action", {{"type", "block"}}}});
  }
  return rules.dump();
}

// A navigation that a content-blocker rule stopped before it was sent.
bool blocked_by_rule(const GError* error) {
  constexpr int kBlockedByContentBlocker = 104;
  return error && error->domain == WEBKIT_POLICY_ERROR && error->code == kBlockedByContentBlocker;
}

std::string answer_envelope(const Result<std::string>& answer) {
  // The answer is JSON text already, written by the command: it goes into the envelope as it is, not read again.
  if (answer) return "{\"ok\":true,\"value\":" + (answer->empty() ? std::string("null") : *answer) + "}";
  return json_text({{"ok", false}, {"error", answer.error()}});
}

}  // namespace

LinuxWindow::LinuxWindow(LinuxApp::Impl& shell, WindowSpec spec, bool page_window)
    : shell_(shell),
      main_(shell.main),
      label_(spec.label),
      title_(spec.title),
      page_window_(page_window),
      on_navigation_(std::move(spec.on_navigation)),
      on_new_window_(std::move(spec.on_new_window)) {}

LinuxWindow::~LinuxWindow() {
  if (kept_out_filter_) webkit_user_content_filter_unref(kept_out_filter_);
}

void LinuxWindow::build(const WindowSpec& spec) {
  content_ = webkit_user_content_manager_new();
  if (page_window_) {
    install_bridge(content_, *shell_.profile);
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(on_bridge_message), this);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context(page_window_),
                                       "user-content-manager", content_, "settings", settings, nullptr));
  g_object_unref(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
  if (spec.min_size) gtk_widget_set_size_request(GTK_WIDGET(view_), spec.min_size->first, spec.min_size->second);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  if (!page_window_ && on_navigation_) {
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  }
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  if (!page_window_ && !spec.kept_out_hosts.empty()) {
    compile_kept_out_rule(spec.kept_out_hosts);
    if (kept_out_filter_) webkit_user_content_manager_add_filter(content_, kept_out_filter_);
  }
  load(spec.url);
  if (spec.visible) gtk_widget_show(window_);
}

void LinuxWindow::load(const std::string& uri) {
  if (rule_pending_) {
    waiting_uri_ = uri;
  } else {
    webkit_web_view_load_uri(view_, uri.c_str());
  }
}

// WebKit takes content-blocker rules only compiled, into files: they go to the user's cache folder (else to a
// private folder of the runtime folder), and the window loads nothing until they are in place, so that not even
// its first page can be a kept-out host's. The compile starts as soon as the window is asked for, even when its
// web view is built later: WebKit compiles through a file in the temporary folder, and a start ended early
// should find it long done.
void LinuxWindow::compile_kept_out_rule(const std::vector<std::string>& hosts) {
  if (!kept_out_patterns_.empty()) return;
  rule_pending_ = true;
  for (const std::string& host : hosts) kept_out_patterns_.push_back(kept_out_pattern(host));
  // WebKit learns that its folder is unusable only after writing its temporary file, which it then leaves
  // behind: a file or a dangling link where the cache folder should be is passed over before it starts.
  const fs::path cached = cached_rule_folder();
  std::error_code error;
  fs::create_directories(cached, error);
  if (!fs::is_directory(cached, error)) {
    if (const auto folder = private_rule_folder()) return save_kept_out_rule(*folder, true);
  }
  save_kept_out_rule(cached, false);
}

void LinuxWindow::save_kept_out_rule(const fs::path& folder, bool last_folder) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  const std::string rules = top_frame_block_rules(kept_out_patterns_);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  struct Saving {
    std::weak_ptr<LinuxWindow> window;
    std::string folder;
    bool last_folder;
  };
  webkit_user_content_filter_store_save(
      store, "kept-out-hosts", source, nullptr,
      [](GObject* from, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Saving> saving(static_cast<Saving*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(from), result, &error);
        auto self = saving->window.lock();
        if (!filter) {
          g_warning("the rule keeping sign-in pages out of the window cannot be kept in %s: %s",
                    saving->folder.c_str(), error->message);
          g_clear_error(&error);
          if (!self) return;
          if (!saving->last_folder) {
            if (const auto folder = private_rule_folder()) return self->save_kept_out_rule(*folder, true);
          }
          // Without the rule the window still works: the navigation handler refuses a kept-out page when its
          // answer arrives, though by then the request has been sent.
          g_warning("the window loads without the rule keeping sign-in pages out");
        }
        if (!self) {
          if (filter) webkit_user_content_filter_unref(filter);
          return;
        }
        self->kept_out_filter_ = filter;
        self->rule_pending_ = false;
        if (!self->content_) return;  // the web view, built later, takes it
        if (filter) webkit_user_content_manager_add_filter(self->content_, filter);
        if (!self->waiting_uri_.empty()) self->load(std::exchange(self->waiting_uri_, {}));
      },
      new Saving{weak_from_this(), folder.string(), last_folder});
  g_bytes_unref(source);
  g_object_unref(store);
}

void LinuxWindow::defer_build(WindowSpec spec) {
  if (!page_window_ && !spec.kept_out_hosts.empty()) compile_kept_out_rule(spec.kept_out_hosts);
  pending_spec_ = std::move(spec);
}

void LinuxWindow::build_pending() {
  if (!pending_spec_) return;
  const WindowSpec spec = std::move(*pending_spec_);
  pending_spec_.reset();
  build(spec);
}

void LinuxWindow::destroy() {
  if (window_) gtk_widget_destroy(window_);
}

bool LinuxWindow::shows_local_page() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && std::string_view(uri).starts_with(kPageOrigin);
}

void LinuxWindow::post(std::function<void(LinuxWindow&)> fn, bool queued) {
  auto job = [weak = weak_from_this(), fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self) return;
    self->build_pending();  // a window that waited for its web view gets it at its first use
    if (self->window_ && !self->closing_) fn(*self);
  };
  if (queued) {
    main_.queue(std::move(job));
  } else {
    main_.post(std::move(job));
  }
}

void LinuxWindow::show() {
  post([](LinuxWindow& w) { gtk_widget_show(w.window_); });
}

void LinuxWindow::hide() {
  post([](LinuxWindow& w) { gtk_widget_hide(w.window_); });
}

void LinuxWindow::unminimize() {
  post([](LinuxWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

void LinuxWindow::set_focus() {
  post([](LinuxWindow& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

void LinuxWindow::navigate(std::string url) {
  post([url = std::move(url)](LinuxWindow& w) { w.load(url); });
}

void LinuxWindow::close() {
  // The same road as the user's close: the window-event handler may keep the window. Always later, so a page
  // command closing its own window has answered and left WebKit's callback first.
  post([](LinuxWindow& w) { gtk_window_close(GTK_WINDOW(w.window_)); }, true);
}

void LinuxWindow::cookies_for(std::string url, std::function<void(std::optional<std::vector<Cookie>>)> done) {
  if (!main_.alive()) {
    done(std::nullopt);
    return;
  }
  main_.post([weak = weak_from_this(), url = std::move(url), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (self) self->build_pending();
    if (!self || !self->view_) {
      done(std::nullopt);
      return;
    }
    WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(webkit_web_view_get_context(self->view_));
    using Done = std::function<void(std::optional<std::vector<Cookie>>)>;
    webkit_cookie_manager_get_cookies(
        cookies, url.c_str(), nullptr,
        [](GObject* manager, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> finish(static_cast<Done*>(data));
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, &error);
          if (error) {
            g_clear_error(&error);
            (*finish)(std::nullopt);
            return;
          }
          std::vector<Cookie> found;
          for (GList* l = list; l; l = l->next) {
            auto* c = static_cast<SoupCookie*>(l->data);
            auto text = [](const char* s) { return std::string(s ? s : ""); };
            found.push_back({text(soup_cookie_get_name(c)), text(soup_cookie_get_value(c)),
                             text(soup_cookie_get_domain(c)), text(soup_cookie_get_path(c))});
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          (*finish)(std::move(found));
        },
        new Done(std::move(done)));
  });
}

void LinuxWindow::emit_event(WindowEvent& event) {
  if (auto handler = shell_.app->window_event_handler()) handler(*this, event);
}

gboolean LinuxWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  auto keep = self->shared_from_this();
  if (!self->closing_) {
    WindowEvent event{WindowEvent::Kind::CloseRequested, {}, false};
    self->emit_event(event);
    if (!event.close_prevented) self->begin_close();
  }
  return TRUE;  // destroyed by begin_close's road, never by GTK's default
}

// A closing window disappears at once: it is hidden, its label is free for a new window and its page gets no
// more answers. The web view is destroyed once its page has let go, after the messages already on their way to
// it (the answer of the command that closed it, say), or after two seconds if the page hangs.
void LinuxWindow::begin_close() {
  closing_ = true;
  closing_hold_ = shared_from_this();
  shell_.forget_window(this);
  gtk_widget_hide(window_);
  g_signal_connect(view_, "close", G_CALLBACK(on_page_closed), this);
  webkit_web_view_try_close(view_);
  using Weak = std::weak_ptr<LinuxWindow>;
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 2,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<Weak*>(data)->lock()) self->destroy();
        return G_SOURCE_REMOVE;
      },
      new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
}

void LinuxWindow::on_page_closed(WebKitWebView*, gpointer data) { static_cast<LinuxWindow*>(data)->destroy(); }

void LinuxWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  auto keep = self->shared_from_this();
  self->closing_hold_.reset();
  if (self->content_) {
    g_signal_handlers_disconnect_by_data(self->content_, self);
    g_object_unref(self->content_);
    self->content_ = nullptr;
  }
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->shell_.forget_window(self);
}

// ---- navigation ----
// decide-policy asks about sub-frames' navigations as well and cannot tell them from the top frame's; the view's
// address of a navigation the page starts changes only once it is shown. So a remote window's handler judges its
// own navigations at the answer to the top frame's load (or at its failure, when no answer came), before anything
// of it is shown: a refused navigation is dropped there and the window keeps its page.
// Pages of the kept-out hosts must not even be requested: the content-blocker rule stops the top frame's load
// before it is sent, redirect hops included, and the load fails. The failure names the address the load started
// with; the hop that was stopped is the newest redirect decide-policy saw that the rule matches.

bool LinuxWindow::allow_navigation(const std::string& uri) {
  if (page_window_) return uri.starts_with(kPageOrigin);
  return !uri.starts_with(std::string(kPageScheme) + ":");
}

void LinuxWindow::open_elsewhere(const std::string& uri, bool user_action) {
  // Only what the user clicked goes to the browser; a page cannot make the program open addresses on its own.
  if (user_action && is_web_address(uri)) (void)shell_.app->open_url(uri);
}

void LinuxWindow::open_new_window(const std::string& uri, bool user_action) {
  // The windows open no further windows: what the user asked to open goes to the browser instead.
  if (page_window_) {
    if (!uri.starts_with(kPageOrigin)) open_elsewhere(uri, user_action);
    return;
  }
  if (!user_action || !is_web_address(uri)) return;
  if (on_new_window_) {
    on_new_window_(uri);
  } else {
    open_elsewhere(uri, user_action);
  }
}

gboolean LinuxWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The answer to the top frame's own load, before it is shown: the one place where WebKit tells the top frame
    // from sub-frames and names the address.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (self->page_window_ || !self->on_navigation_ ||
        !webkit_response_policy_decision_is_main_frame_main_resource(response))
      return FALSE;
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    auto keep = self->shared_from_this();
    if (self->judge_top_navigation(raw ? raw : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;

  if (!self->kept_out_patterns_.empty() && webkit_navigation_action_is_redirect(action)) {
    constexpr size_t kHopsKept = 20;  // more than WebKit follows in one load
    if (self->redirect_hops_.size() == kHopsKept) self->redirect_hops_.erase(self->redirect_hops_.begin());
    self->redirect_hops_.push_back(uri);
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    self->open_new_window(uri, link || webkit_navigation_action_is_user_gesture(action));
    return TRUE;
  }
  if (self->allow_navigation(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
    // A followed link leaves for the browser; frames and script navigations are just refused.
    if (self->page_window_) self->open_elsewhere(uri, link);
  }
  return TRUE;
}

void LinuxWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  auto* self = static_cast<LinuxWindow*>(data);
  self->judged_uri_.clear();
  self->redirect_hops_.clear();
}

bool LinuxWindow::kept_out(const std::string& uri) const {
  return std::ranges::any_of(kept_out_patterns_, [&](const std::string& pattern) {
    return g_regex_match_simple(pattern.c_str(), uri.c_str(), G_REGEX_CASELESS, GRegexMatchFlags(0));
  });
}

bool LinuxWindow::judge_top_navigation(const std::string& uri) {
  judged_uri_ = uri;
  if (on_navigation_(uri)) return true;
  refused_uri_ = uri;
  return false;
}

gboolean LinuxWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* raw, GError* error, gpointer data) {
  // A top-frame load that ended before any answer (an unreachable host) is judged here, unless another
  // navigation replaced it; a refused one shows no error page, and the window keeps the page it had.
  auto* self = static_cast<LinuxWindow*>(data);
  std::string uri = raw ? raw : "";
  const bool blocked = blocked_by_rule(error);
  if (blocked) {
    const auto hop = std::ranges::find_if(self->redirect_hops_.rbegin(), self->redirect_hops_.rend(),
                                          [self](const std::string& u) { return self->kept_out(u); });
    if (hop != self->redirect_hops_.rend()) uri = *hop;
  }
  auto keep = self->shared_from_this();
  const bool replaced = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  if (!replaced && uri != self->judged_uri_) (void)self->judge_top_navigation(uri);
  // A stopped load could not be shown whatever the handler said: the window keeps its page either way.
  return blocked || (!uri.empty() && uri == self->refused_uri_);
}

GtkWidget* LinuxWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open: decide-policy never sees it.
  auto* self = static_cast<LinuxWindow*>(data);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  self->open_new_window(raw ? raw : "", webkit_navigation_action_is_user_gesture(action));
  return nullptr;
}

// ---- dropped files ----
// A drop of files from another program is taken by the window itself: the page neither receives the files nor
// navigates to them. Drags inside the page are left to the page.

gboolean LinuxWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                   gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  if (gtk_drag_get_source_widget(context)) return FALSE;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  if (!g_list_find(gdk_drag_context_list_targets(context), uri_list)) return FALSE;
  self->awaiting_drop_ = true;
  gtk_drag_get_data(widget, context, uri_list, time);
  return TRUE;
}

void LinuxWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                               guint, guint time, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  if (!self->awaiting_drop_) return;
  self->awaiting_drop_ = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  WindowEvent event{WindowEvent::Kind::FilesDropped, {}, false};
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        event.paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  auto keep = self->shared_from_this();
  if (!event.paths.empty()) self->emit_event(event);
}

// ---- the command channel ----

gboolean LinuxWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  if (self->closing_) return FALSE;  // a closing page gets no more answers
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  const MainThread main = self->main_;
  CommandReply answer([main, reply, js](Result<std::string> result) {
    const std::string envelope = answer_envelope(result);
    main.post([reply, js, envelope] {
      JSCValue* text = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, text);
      g_object_unref(text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });

  CommandCall call{self->label_, {}, "{}", answer};
  bool well_formed = false;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto message = parse_json_strict(text ? text : "");
    g_free(text);
    if (message && message->is_object()) {
      const JsonValue* command = message->find("cmd");
      const JsonValue* args = message->find("args");
      if (command && command->is_string() && args && args->is_string()) {
        call.command = command->text;
        call.args = args->text;
        well_formed = true;
      }
    }
  }
  if (!well_formed) {
    answer.error("malformed call");
    return TRUE;
  }
  auto keep = self->shared_from_this();
  route_page_call(*self->shell_.app, *self->shell_.profile, std::move(call), self->shows_local_page());
  return TRUE;
}

}  // namespace nuvelo::linux_shell
