// Placeholder until the GTK/WebKitGTK shell lands.
#include "shell/window.h"
