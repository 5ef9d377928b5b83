// The X server, met before GTK opens its own connection: what it offers for drawing, and a moment's
// wait when it is resetting.
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "shell/gtk/gtk_shell.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace zarn::shell {

std::shared_ptr<void> probe_display(bool& software_gl) {
  software_gl = false;
  // A Wayland session, or a backend the user chose, is GTK's to judge.
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend ? std::string_view(backend) != "x11" : std::getenv("WAYLAND_DISPLAY") != nullptr)
    return nullptr;
  // An X server whose last client has just left resets itself and refuses connections for a
  // moment; a start that falls into it waits, where it would otherwise end with "cannot open
  // display". Once connected, this connection keeps the server from resetting under GTK.
  Display* display = XOpenDisplay(nullptr);
  for (int attempt = 0; !display && std::getenv("DISPLAY") && attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    display = XOpenDisplay(nullptr);
  }
  if (!display) return nullptr;
  // Direct rendering reaches a GPU through one of these; without them GL is the CPU's (Xvfb,
  // VNC and most remote desktops).
  bool direct = false;
  for (const char* extension : {"DRI3", "DRI2", "NV-GLX"}) {
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(display, extension, &opcode, &event, &error)) direct = true;
  }
  software_gl = !direct;
  return std::shared_ptr<void>(display, [](void* d) { XCloseDisplay(static_cast<Display*>(d)); });
}

}  // namespace zarn::shell
