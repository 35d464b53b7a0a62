#pragma once
// A recording stand-in for the menu-bar platform: it keeps what the
// application built (menu, timer, main menu, window controls) so a test can
// read it, plays the user's part (choosing entries, pressing buttons, closing
// the window, clicking the Dock icon, answering the prompt), and can fail the
// operations whose failures the application must survive.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/desktop/menubar_platform.h"

namespace norvane::testing {

/// One ordered record of what happened, written from any thread: the
/// controller's log lines and the platform's calls share it.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard guard(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard guard(mutex_);
    return entries_;
  }
  /// Lifecycle event names and platform calls, with the log lines' prefix and timestamp cut off.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      out.push_back(e.starts_with("[lifecycle] ") ? e.substr(e.rfind(' ') + 1) : e);
    }
    return out;
  }
  /// A log sink for the controller.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) { add(std::string(line)); };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class PlatformFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RecordingWindow : public desktop::NativeWindow {
 public:
  struct ControlState {
    desktop::ControlSpec wanted;
    std::string text;
    bool hidden = false;
    bool in_content_view = false;
  };

  explicit RecordingWindow(Journal& journal, desktop::Frame content, std::string title)
      : journal_(journal), content(content), title(std::move(title)) {}

  void make_target(desktop::TargetHandlers h) override { handlers = std::move(h); has_target = true; }
  Control create_control(const desktop::ControlSpec& wanted) override {
    if (wanted.action && !has_target) throw PlatformFailure("button action without a target");
    controls.push_back({wanted, wanted.kind == desktop::ControlKind::BUTTON ? wanted.title : std::string(), false, false});
    return controls.size() - 1;
  }
  void add_to_content_view(Control c) override {
    controls.at(c).in_content_view = true;
    content_view.push_back(c);
  }
  void set_initial_first_responder(Control c) override { initial_first_responder = c; }
  void make_first_responder(Control c) override { first_responder = c; }
  void set_text(Control c, std::string_view text) override { controls.at(c).text = std::string(text); }
  std::string text(Control c) override { return controls.at(c).text; }
  void set_hidden(Control c, bool hidden) override { controls.at(c).hidden = hidden; }
  bool is_hidden(Control c) override { return controls.at(c).hidden; }
  void set_title(std::string_view t) override { title = std::string(t); }
  void activate_application() override { ++activations; }
  void make_key_and_order_front() override {
    if (fail_front) throw PlatformFailure("order front");
    visible = true;
    journal_.add("window-front");
  }
  void order_out() override {
    visible = false;
    journal_.add("window-out");
  }
  bool is_visible() override { return visible; }

  // The user's part.

  /// The control in the content view whose requested description matches `pred`.
  ControlState& find(const std::function<bool(const ControlState&)>& pred) {
    for (auto c : content_view) {
      if (pred(controls[c])) return controls[c];
    }
    throw std::logic_error("no such control");
  }
  ControlState& field() {
    return find([](const ControlState& s) { return s.wanted.kind == desktop::ControlKind::FIELD; });
  }
  ControlState& button(desktop::TargetAction action) {
    return find([action](const ControlState& s) { return s.wanted.action == action; });
  }
  /// The visible buttons' titles, right-most first.
  std::vector<std::string> visible_buttons() {
    std::vector<const ControlState*> shown;
    for (auto c : content_view) {
      if (controls[c].wanted.kind == desktop::ControlKind::BUTTON && !controls[c].hidden) shown.push_back(&controls[c]);
    }
    std::sort(shown.begin(), shown.end(), [](auto a, auto b) { return a->wanted.frame.x > b->wanted.frame.x; });
    std::vector<std::string> titles;
    for (auto s : shown) titles.push_back(s->text);
    return titles;
  }
  /// A click on a shown button sends its action to the target.
  void click(ControlState& b) {
    if (b.hidden) throw std::logic_error("click on a hidden button");
    send(*b.wanted.action);
  }
  /// Return goes to the shown button whose key equivalent is Return.
  void press_return() {
    click(find([](const ControlState& s) { return s.wanted.key_equivalent == "\r" && !s.hidden; }));
  }
  void send(desktop::TargetAction action) {
    switch (action) {
      case desktop::TargetAction::BUTTON: handlers.on_button(); break;
      case desktop::TargetAction::BUTTON2: handlers.on_button2(); break;
      case desktop::TargetAction::PASTE: handlers.on_paste(); break;
    }
  }
  /// The close button: off the screen, nothing destroyed.
  void close() { visible = false; }
  /// What the user types: the field's text, as when it has the focus.
  void type(std::string_view text) { field().text = std::string(text); }

  Journal& journal_;
  desktop::Frame content;
  std::string title;
  bool visible = false;
  bool has_target = false;
  desktop::TargetHandlers handlers;
  std::vector<ControlState> controls;
  std::vector<Control> content_view;
  std::optional<Control> initial_first_responder;
  std::optional<Control> first_responder;
  int activations = 0;
  bool fail_front = false;
};

class RecordingMenuBar : public desktop::MenuBarPlatform {
 public:
  struct Entry {
    std::string title;  // "-" for a separator
    std::function<void()> on_choose;
  };
  struct MainMenuItem {
    std::string title;
    std::vector<desktop::MenuRow> rows;                      // the Edit menu's
    std::vector<desktop::ApplicationMenuEntry> entries;      // the application menu's
  };

  explicit RecordingMenuBar(Journal& journal) : journal_(journal) {}

  void create_application(std::string_view name) override {
    app_name = std::string(name);
    journal_.add("create-application");
  }
  MenuEntry add_menu_entry(std::string_view title, std::function<void()> on_choose) override {
    menu.push_back({std::string(title), std::move(on_choose)});
    return menu.size() - 1;
  }
  void add_menu_separator() override { menu.push_back({"-", {}}); }
  void set_menu_entry_title(MenuEntry entry, std::string_view title) override { menu.at(entry).title = std::string(title); }
  void start_repeating_timer(double interval, std::function<void()> on_fire) override {
    timer_interval = interval;
    timer = std::move(on_fire);
    journal_.add("timer-started");
  }
  void post_notification(const desktop::Notification& n) override {
    notifications.push_back(n);
    journal_.add("notification: " + n.subtitle);
  }
  desktop::PromptAnswer run_prompt(const desktop::PromptRequest& request) override {
    prompts.push_back(request);
    return next_prompt_answer;
  }
  void quit() override {
    journal_.add("quit");
    // As AppKit's terminate: does, the handler runs before the end.
    if (on_terminate) on_terminate();
  }
  void set_terminate_handler(std::function<void()> handler) override { on_terminate = std::move(handler); }
  void run_on_main(std::function<void()> work) override {
    std::lock_guard guard(main_queue_mutex);
    main_queue.push_back(std::move(work));
  }
  void run() override {
    journal_.add("run");
    if (during_run) during_run();
  }

  void set_regular_activation_policy() override {
    if (fail_activation_policy) throw PlatformFailure("activation policy");
    regular_policy = true;
  }
  bool has_delegate() override { return delegate; }
  bool delegate_handles_reopen() override { return delegate_has_reopen; }
  void add_reopen_method(std::function<void()> on_reopen) override {
    reopen = std::move(on_reopen);
    delegate_has_reopen = true;
  }
  bool has_main_menu() override { return main_menu.has_value(); }
  void set_empty_main_menu() override { main_menu.emplace(); }
  std::vector<std::string> main_menu_titles() override {
    if (edit_menu_failures > 0) {
      --edit_menu_failures;
      throw PlatformFailure("main menu");
    }
    std::vector<std::string> titles;
    for (const auto& item : main_menu.value()) titles.push_back(item.title);
    return titles;
  }
  void append_main_menu_item(std::string_view title, std::span<const desktop::MenuRow> rows) override {
    main_menu.value().push_back({std::string(title), {rows.begin(), rows.end()}, {}});
  }
  void insert_application_menu(std::string_view title, std::vector<desktop::ApplicationMenuEntry> entries) override {
    main_menu.value().insert(main_menu->begin(), {std::string(title), {}, std::move(entries)});
  }
  std::optional<std::string> pasteboard_string(desktop::PasteboardType type) override {
    ++pasteboard_reads;
    if (pasteboard_fails.contains(type)) throw PlatformFailure("pasteboard");
    const auto it = pasteboard.find(type);
    return it == pasteboard.end() ? std::nullopt : it->second;
  }
  void open_url(std::string_view url) override { opened_urls.emplace_back(url); }

  bool can_build_windows() override { return windows_available; }
  std::unique_ptr<desktop::NativeWindow> create_window(const desktop::Frame& content, std::string_view title) override {
    if (fail_window) throw PlatformFailure("window");
    auto w = std::make_unique<RecordingWindow>(journal_, content, std::string(title));
    window = w.get();
    return w;
  }

  // The user's part.

  /// Chooses the menu entry titled `title`; entries without an action cannot be chosen.
  void choose(std::string_view title) {
    for (auto& e : menu) {
      if (e.title == title) {
        if (!e.on_choose) throw std::logic_error("entry cannot be chosen");
        e.on_choose();
        return;
      }
    }
    throw std::logic_error("no such entry");
  }
  void fire_timer() { timer(); }
  /// What the system does on a logout or the Dock's Quit: the terminate handler, no menu entry.
  void system_terminates() {
    journal_.add("system-terminate");
    if (on_terminate) on_terminate();
  }
  /// Runs the work queued for the main thread; the number run.
  std::size_t run_main_queue() {
    std::vector<std::function<void()>> queued;
    {
      std::lock_guard guard(main_queue_mutex);
      queued.swap(main_queue);
    }
    for (auto& work : queued) work();
    return queued.size();
  }
  /// A click on the Dock icon, answered by the added reopen method.
  bool click_dock_icon() {
    if (!reopen) return false;
    reopen();
    return true;
  }
  /// Puts text on the clipboard as a plain string.
  void copy(std::string text) { pasteboard[desktop::PasteboardType::STRING] = std::move(text); }

  Journal& journal_;
  std::string app_name;
  std::vector<Entry> menu;
  double timer_interval = 0;
  std::function<void()> timer;
  std::vector<desktop::Notification> notifications;
  std::vector<desktop::PromptRequest> prompts;
  desktop::PromptAnswer next_prompt_answer;
  std::function<void()> during_run;
  std::function<void()> on_terminate;
  std::mutex main_queue_mutex;
  std::vector<std::function<void()>> main_queue;
  bool fail_activation_policy = false;
  bool regular_policy = false;
  bool delegate = true;
  bool delegate_has_reopen = false;
  std::function<void()> reopen;
  std::optional<std::vector<MainMenuItem>> main_menu;
  int edit_menu_failures = 0;
  std::map<desktop::PasteboardType, std::optional<std::string>> pasteboard;
  std::map<desktop::PasteboardType, bool> pasteboard_fails;
  int pasteboard_reads = 0;
  std::vector<std::string> opened_urls;
  bool windows_available = true;
  bool fail_window = false;
  RecordingWindow* window = nullptr;
};

}  // namespace norvane::testing
