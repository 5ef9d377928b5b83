// Bringing the running launcher's window forward when the user starts it again, through the
// desktop's own single-instance mechanism (GApplication on the session bus).
#include <gio/gio.h>

#include "shell/gtk/gtk_shell.h"

namespace zarn::shell {

namespace {

void on_activate(GApplication*, gpointer data) {
  if (GtkWindow* window = main_gtk_window(*static_cast<App*>(data))) gtk_window_present(window);
}

}  // namespace

void answer_show_requests(App& app, const std::string& identifier) {
  if (app.instance || !g_application_id_is_valid(identifier.c_str())) return;
  GApplication* instance = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(instance, "activate", G_CALLBACK(on_activate), &app);
  GError* error = nullptr;
  // Without a session bus registration succeeds as a lone instance that nobody can reach; that
  // is fine. Finding the name taken means a launcher of another data folder answers under it.
  if (!g_application_register(instance, nullptr, &error) || g_application_get_is_remote(instance)) {
    if (error) g_error_free(error);
    g_object_unref(instance);
    return;
  }
  app.instance = instance;
}

bool ask_running_launcher_to_show(const std::string& identifier) {
  if (!g_application_id_is_valid(identifier.c_str())) return false;
  // A launcher only ever asks: it must not take the name while the running one has it.
  GApplication* launcher = g_application_new(identifier.c_str(), G_APPLICATION_IS_LAUNCHER);
  GError* error = nullptr;
  bool sent = false;
  if (g_application_register(launcher, nullptr, &error) && g_application_get_is_remote(launcher)) {
    g_application_activate(launcher);
    // The request leaves as an asynchronous call; the process is about to end.
    if (GDBusConnection* bus = g_application_get_dbus_connection(launcher))
      sent = g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  if (error) g_error_free(error);
  g_object_unref(launcher);
  return sent;
}

}  // namespace zarn::shell
