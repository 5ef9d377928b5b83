// What the X server offers for drawing, asked before GTK opens its own connection.
#include <cstdlib>
#include <string_view>

#include "shell/gtk/gtk_shell.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace zarn::shell {

std::shared_ptr<void> probe_display(bool& software_gl) {
  software_gl = false;
  // A Wayland session, or a backend the user chose, is GTK's to judge.
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend ? std::string_view(backend) != "x11" : std::getenv("WAYLAND_DISPLAY") != nullptr) return nullptr;
  Display* display = XOpenDisplay(nullptr);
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
