#include "norvane/desktop/win32/tray_win32.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "norvane/desktop/app.h"
#include "norvane/desktop/presence.h"
#include "norvane/desktop/status_icon_image.h"
#include "norvane/desktop/tray_actions.h"
#include "norvane/desktop/tray_front_end.h"
#include "norvane/process/windows_text.h"

#include <shellapi.h>

namespace norvane::desktop::win32 {
namespace {

using process::windows::narrow;
using process::windows::widen;

constexpr UINT WM_TRAY_ICON = WM_APP + 1;     // the icon's mouse events
constexpr UINT WM_RAISE = WM_APP + 2;         // a second launch, posted from the raise channel's thread
constexpr UINT WM_QUIT_REQUEST = WM_APP + 3;  // request_quit, posted from any thread
constexpr UINT_PTR TICK_TIMER = 1;
constexpr UINT ICON_ID = 1;
constexpr wchar_t WINDOW_CLASS[] = L"NorvaneConnectorTray";

enum MenuCommand : UINT { STATUS = 1, PAIR, OPEN_SETUP, OPEN_LOG, QUIT };

constexpr std::array STATUS_ICONS{StatusIcon::CONNECTED, StatusIcon::CONNECTING, StatusIcon::NOT_CONNECTED};

// Set by request_quit from any thread.
std::atomic<bool> quit_requested{false};
// The window of the tray whose loop runs, for request_quit's message.
std::atomic<HWND> running_window{nullptr};

// Copies `text` into a fixed field of the icon's data, cut to fit and terminated.
template <std::size_t N>
void copy_into(wchar_t (&field)[N], std::string_view text) {
  const std::wstring wide = widen(text);
  const std::size_t count = std::min(wide.size(), N - 1);
  std::copy_n(wide.begin(), count, field);
  field[count] = L'\0';
}

// An icon from an image, through the layout of an icon resource: a
// BITMAPINFOHEADER of double height, the BGRA rows bottom to top, then an
// all-clear AND mask (the alpha channel decides what shows).
HICON make_icon(const IconImage& image) {
  const auto size = static_cast<std::uint32_t>(image.size);
  const std::uint32_t mask_row = (size + 31) / 32 * 4;
  std::vector<BYTE> bytes;
  const auto put = [&bytes](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
  };
  put(40, 4);                                     // biSize
  put(size, 4);                                   // biWidth
  put(size * 2, 4);                               // biHeight: colour and mask
  put(1, 2);                                      // biPlanes
  put(32, 2);                                     // biBitCount
  put(0, 4);                                      // biCompression: BI_RGB
  put(size * size * 4 + mask_row * size, 4);      // biSizeImage
  for (int unused = 0; unused < 4; ++unused) put(0, 4);
  for (int y = image.size - 1; y >= 0; --y) {
    for (int x = 0; x < image.size; ++x) {
      const auto& pixel = image.at(x, y);
      bytes.insert(bytes.end(), {pixel[2], pixel[1], pixel[0], pixel[3]});
    }
  }
  bytes.insert(bytes.end(), static_cast<std::size_t>(mask_row) * size, 0);
  return ::CreateIconFromResourceEx(bytes.data(), static_cast<DWORD>(bytes.size()), TRUE, 0x00030000,
                                    image.size, image.size, LR_DEFAULTCOLOR);
}

// The clipboard's text, when it holds any.
std::optional<std::string> clipboard_text(HWND owner) {
  if (!::IsClipboardFormatAvailable(CF_UNICODETEXT) || !::OpenClipboard(owner)) return std::nullopt;
  std::optional<std::string> text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* wide = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = narrow(wide);
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

constexpr WORD CODE_FIELD = 100;

// The pairing dialog's answer and, while it is open, its window.
struct PairingPrompt {
  std::wstring code;
  HWND dialog = nullptr;
};

// The pairing dialog as an in-memory template: the prompt, the code field,
// OK and Cancel, in dialog units.
class PairingDialogTemplate {
 public:
  PairingDialogTemplate() {
    put(DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    put(0);  // extended style
    words_.push_back(4);  // items
    for (const short value : {0, 0, 260, 70}) words_.push_back(static_cast<WORD>(value));
    words_.push_back(0);  // no menu
    words_.push_back(0);  // the standard dialog class
    text(widen(APP_NAME));
    words_.push_back(9);  // points
    text(L"Segoe UI");
    item(0x0082, static_cast<WORD>(-1), SS_LEFT, {7, 7, 246, 18}, widen(PAIRING_PROMPT));
    item(0x0081, CODE_FIELD, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, {7, 28, 246, 14}, L"");
    item(0x0080, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, {149, 49, 50, 14}, L"OK");
    item(0x0080, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, {203, 49, 50, 14}, L"Cancel");
  }

  [[nodiscard]] const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void put(DWORD value) {
    words_.push_back(LOWORD(value));
    words_.push_back(HIWORD(value));
  }
  void text(std::wstring_view value) {
    words_.insert(words_.end(), value.begin(), value.end());
    words_.push_back(0);
  }
  // Each item starts on a DWORD boundary (the buffer itself is aligned).
  void item(WORD class_atom, WORD id, DWORD style, std::array<short, 4> box, std::wstring_view title) {
    if (words_.size() % 2 != 0) words_.push_back(0);
    put(WS_CHILD | WS_VISIBLE | style);
    put(0);
    for (const short value : box) words_.push_back(static_cast<WORD>(value));
    words_.push_back(id);
    words_.push_back(0xFFFF);
    words_.push_back(class_atom);
    text(title);
    words_.push_back(0);  // no creation data
  }

  std::vector<WORD> words_;
};

INT_PTR CALLBACK pairing_dialog_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      ::SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      auto* prompt = reinterpret_cast<PairingPrompt*>(lparam);
      prompt->dialog = dialog;
      ::SetDlgItemTextW(dialog, CODE_FIELD, prompt->code.c_str());
      ::SetForegroundWindow(dialog);
      return TRUE;  // the focus goes to the first tab stop, the field
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        std::wstring& code = reinterpret_cast<PairingPrompt*>(::GetWindowLongPtrW(dialog, DWLP_USER))->code;
        const int length = ::GetWindowTextLengthW(::GetDlgItem(dialog, CODE_FIELD));
        code.assign(static_cast<std::size_t>(length) + 1, L'\0');
        code.resize(static_cast<std::size_t>(::GetDlgItemTextW(dialog, CODE_FIELD, code.data(), length + 1)));
        ::EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        ::EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

struct Win32Tray::Native {
  HWND window = nullptr;
  // Explorer broadcasts this when it (re)starts: the icon must be added again.
  UINT taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  std::array<HICON, STATUS_ICONS.size()> icons{};
  bool icon_added = false;
  std::string tip;
  HMENU open_menu = nullptr;
  // The pairing dialog while it is open: the icon's clicks bring it forward
  // instead of opening a second one.
  PairingPrompt* prompt = nullptr;

  ~Native() {
    if (window != nullptr) ::DestroyWindow(window);
    for (HICON icon : icons) {
      if (icon != nullptr) ::DestroyIcon(icon);
    }
  }

  [[nodiscard]] NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = ICON_ID;
    return data;
  }

  // Adds the icon, or changes its image and hover text; false while there is
  // no notification area to show it in.
  bool show_icon(StatusIcon state, const std::string& hover) {
    NOTIFYICONDATAW icon = data();
    icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon.uCallbackMessage = WM_TRAY_ICON;
    icon.hIcon = icons[static_cast<std::size_t>(std::find(STATUS_ICONS.begin(), STATUS_ICONS.end(), state) -
                                                STATUS_ICONS.begin())];
    copy_into(icon.szTip, hover);
    if (::Shell_NotifyIconW(icon_added ? NIM_MODIFY : NIM_ADD, &icon) == FALSE) return icon_added = false;
    tip = hover;
    return icon_added = true;
  }

  void remove_icon() {
    if (!icon_added) return;
    NOTIFYICONDATAW icon = data();
    ::Shell_NotifyIconW(NIM_DELETE, &icon);
    icon_added = false;
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
};

LRESULT CALLBACK Win32Tray::Native::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* tray = reinterpret_cast<Win32Tray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  if (message == tray->native_->taskbar_created) {
    tray->native_->icon_added = false;
    tray->tick();
    return 0;
  }
  switch (message) {
    case WM_TRAY_ICON:
      // Either button opens the menu, as the Linux tray's left click does.
      if (LOWORD(lparam) == WM_LBUTTONUP || LOWORD(lparam) == WM_RBUTTONUP) tray->show_menu();
      return 0;
    case WM_TIMER:
      tray->tick();
      return 0;
    case WM_RAISE:
      tray->raise();
      return 0;
    case WM_QUIT_REQUEST:
      tray->quit();
      return 0;
    case WM_CLOSE:
      // The hidden window asked to close (an installer, a task manager):
      // the application quits as from the menu.
      tray->quit();
      return 0;
    case WM_ENDSESSION:
      // A logout or shutdown ends the process once this returns.
      if (wparam != FALSE) tray->quit();
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

Win32Tray::Win32Tray(controller::ConnectorController& controller, AppSettings settings)
    : controller_(controller), settings_(std::move(settings)), native_(std::make_unique<Native>()) {
  const int size = std::max(::GetSystemMetrics(SM_CXSMICON), 16);
  for (std::size_t i = 0; i < STATUS_ICONS.size(); ++i) native_->icons[i] = make_icon(draw_status_icon(STATUS_ICONS[i], size));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Native::window_procedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = WINDOW_CLASS;
  if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    process::windows::throw_last_error("cannot register the tray's window class");
  }
  // A hidden top-level window: it receives the icon's events and the
  // notification area's restarts, which a message-only window would not.
  native_->window = ::CreateWindowExW(0, WINDOW_CLASS, widen(APP_NAME).c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                      nullptr, window_class.hInstance, this);
  if (native_->window == nullptr) process::windows::throw_last_error("cannot create the tray's window");
}

Win32Tray::~Win32Tray() {
  if (raise_ != nullptr) raise_->set_handler({});
  native_->remove_icon();
}

void Win32Tray::run(RaiseRequests* raise) {
  start_from_environment(controller_);
  controller_.emit("menu-loop-started");
  tick();
  ::SetTimer(native_->window, TICK_TIMER, TICK_MILLISECONDS, nullptr);
  if (raise != nullptr) {
    raise_ = raise;
    // Delivered on the raise channel's thread; acted on in the loop.
    HWND window = native_->window;
    raise_->set_handler([window] { ::PostMessageW(window, WM_RAISE, 0, 0); });
  }
  running_window = native_->window;
  if (quit_requested) quit();
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  running_window = nullptr;
  if (raise_ != nullptr) raise_->set_handler({});
  raise_ = nullptr;
}

void Win32Tray::tick() {
  const auto state = controller_.status();
  const StatusIcon wanted = status_icon(state);
  const std::string hover = hover_text(state);
  if (!native_->icon_added || icon_state_ != wanted || hover != native_->tip) {
    // Retried on every tick until a notification area takes the icon.
    if (native_->show_icon(wanted, hover)) icon_state_ = wanted;
  }
  if (native_->open_menu != nullptr) {
    ::ModifyMenuW(native_->open_menu, STATUS, MF_BYCOMMAND | MF_STRING | MF_GRAYED, STATUS,
                  widen(controller_.status_label()).c_str());
  }
  if (auto notice = outcome_.observe(state, controller_.is_running())) notify(*notice);
}

void Win32Tray::show_menu() {
  if (native_->prompt != nullptr) {
    if (native_->prompt->dialog != nullptr) ::SetForegroundWindow(native_->prompt->dialog);
    return;
  }
  if (native_->open_menu != nullptr || quitting_) return;
  HMENU menu = ::CreatePopupMenu();
  // The status line is computed afresh whenever the menu opens.
  ::AppendMenuW(menu, MF_STRING | MF_GRAYED, STATUS, widen(controller_.status_label()).c_str());
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, PAIR, widen(MENU_PAIR).c_str());
  ::AppendMenuW(menu, MF_STRING, OPEN_SETUP, widen(MENU_OPEN_SETUP).c_str());
  ::AppendMenuW(menu, MF_STRING, OPEN_LOG, widen(MENU_OPEN_LOG).c_str());
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, QUIT, widen(MENU_QUIT).c_str());
  POINT cursor{};
  ::GetCursorPos(&cursor);
  // Without the window in front, the menu would not close on a click elsewhere.
  ::SetForegroundWindow(native_->window);
  native_->open_menu = menu;
  const auto command = static_cast<UINT>(::TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, cursor.x, cursor.y, 0,
      native_->window, nullptr));
  native_->open_menu = nullptr;
  ::DestroyMenu(menu);
  ::PostMessageW(native_->window, WM_NULL, 0, 0);
  switch (command) {
    case PAIR:
      pair();
      break;
    case OPEN_SETUP:
      open_url(setup_url(settings_.relay));
      break;
    case OPEN_LOG:
      open_log_file();
      break;
    case QUIT:
      quit();
      break;
    default:
      break;  // dismissed
  }
}

void Win32Tray::pair() {
  after_pairing(pair_with_prompt(controller_, [this] { return prompt_pairing_code(); }));
}

std::optional<std::string> Win32Tray::prompt_pairing_code() {
  PairingPrompt prompt{.code = widen(prompt_prefill(clipboard_text(native_->window)))};
  const PairingDialogTemplate dialog;
  native_->prompt = &prompt;
  const INT_PTR answer = ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), dialog.get(), native_->window,
                                                   &pairing_dialog_procedure, reinterpret_cast<LPARAM>(&prompt));
  native_->prompt = nullptr;
  if (answer != IDOK) return std::nullopt;
  return narrow(prompt.code);
}

void Win32Tray::after_pairing(PairAttempt attempt) {
  if (attempt == PairAttempt::STARTED) outcome_.expect();
  if (attempt == PairAttempt::ALREADY_RUNNING) notify(already_running_notice());
}

void Win32Tray::raise() {
  // The icon is the one face here: a second launch is told where it is.
  const SecondLaunchResponse response = respond_to_second_launch(Presence::TRAY_ICON);
  if (response.notice) notify(*response.notice);
}

void Win32Tray::notify(const Notification& notice) {
  // The icon's balloon; nothing shows while no notification area holds the icon.
  NOTIFYICONDATAW balloon = native_->data();
  balloon.uFlags = NIF_INFO;
  balloon.dwInfoFlags = NIIF_INFO;
  copy_into(balloon.szInfoTitle, notice.subtitle);
  copy_into(balloon.szInfo, notice.message);
  if (native_->icon_added) ::Shell_NotifyIconW(NIM_MODIFY, &balloon);
}

void Win32Tray::quit() {
  if (quitting_) return;
  quitting_ = true;
  quit_tray(controller_, poll_stop_, [this] {
    ::KillTimer(native_->window, TICK_TIMER);
    if (native_->open_menu != nullptr) ::EndMenu();
    native_->remove_icon();
    ::PostQuitMessage(0);
  });
}

}  // namespace norvane::desktop::win32

namespace norvane::desktop {

void run_tray(controller::ConnectorController& controller, const AppSettings& settings, RaiseRequests& raise) {
  win32::Win32Tray tray(controller, settings);
  tray.run(&raise);
}

void request_quit() {
  win32::quit_requested = true;
  // A tray that is not running yet sees the flag when it starts.
  if (HWND window = win32::running_window.load()) ::PostMessageW(window, win32::WM_QUIT_REQUEST, 0, 0);
}

}  // namespace norvane::desktop
