// Vlmlink: makes the shortcut that vlm asked for in vlm.ini and tells the user how it went.
// Exit code 0 when the shortcut was made, 1 when the user was told why not, 2 on wrong usage.
// Run as "Vlmlink --all-users <place> -- <title> <profile>" (through pkexec) it is the
// administrator's side of an all-users shortcut and shows no window.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config_store.h"
#include "shortcut/shortcut_maker.h"

namespace {

bool ParsePlace(const char* text, int* place) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 99) {
    return false;
  }
  *place = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using vlm::shortcut::Result;
  const bool allUsers = argc > 1 && std::string(argv[1]) == vlm::shortcut::kAllUsersOption;
  Result result;
  if (allUsers) {
    int place = 0;
    if (argc != 6 || !ParsePlace(argv[2], &place) || std::string(argv[3]) != "--") {
      std::fprintf(stderr, "Usage: Vlmlink %s <place> -- <title> <profile>\n",
                   vlm::shortcut::kAllUsersOption);
      return 2;
    }
    result = vlm::shortcut::MakeAllUsersShortcut(argv[4], argv[5], place);
  } else if (argc > 1) {
    std::fprintf(stderr,
                 "Usage: Vlmlink\nMakes the shortcut that vlm asked for in vlm.ini; see "
                 "Vlmlink(1).\n");
    return 2;
  } else {
    result = vlm::shortcut::MakeRequestedShortcut(vlm::IniPath());
  }
  std::fprintf(result.ok ? stdout : stderr, "%s%s%s\n", result.message.c_str(),
               result.path.empty() ? "" : ": ", result.path.c_str());
  // Without a display nobody could answer the box; the line above is then all there is. The
  // administrator's side leaves telling the user to the Vlmlink that started it.
  const bool display =
      std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  if (display && !allUsers && std::getenv("VLMLINK_NO_MESSAGE") == nullptr) {
    QApplication app(argc, argv);
    if (result.ok) {
      QMessageBox::information(nullptr, "Vellomar", QString::fromStdString(result.message));
    } else {
      QMessageBox::warning(nullptr, "Vellomar - Create shortcut",
                           QString::fromStdString(result.message));
    }
  }
  return result.ok ? 0 : 1;
}
