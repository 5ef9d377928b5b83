// The system's own folder picker: GTK's native file chooser in folder mode. It is a portal's
// dialog in a sandbox and GTK's own dialog elsewhere; either way the user knows it from every other
// program of the desktop.
#include <utility>

#include "shell/gtk/gtk_shell.h"

namespace zarn::shell {

namespace {

struct Picking {
  GtkFileChooserNative* dialog = nullptr;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

// One picker at a time: a second click on the page while one is open must not stack another.
bool picker_open = false;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* picking = static_cast<Picking*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  picker_open = false;
  auto done = std::move(picking->done);
  // GTK keeps no reference of its own to a native dialog: ours is the last one.
  g_object_unref(picking->dialog);
  delete picking;
  // A folder that is not on the local file system (a location GTK reaches through GIO only) has
  // no path and counts as no choice.
  if (done) done(std::move(chosen));
}

}  // namespace

bool show_folder_picker(App& app, const std::string& title,
                        std::function<void(std::optional<std::filesystem::path>)> done) {
  if (picker_open || !app.window) return false;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(app.window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  // Without a folder to start in, GTK's own dialog opens on its recent files, where a folder
  // typed into the location field is only entered, never selected.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  auto* picking = new Picking{.dialog = dialog, .done = std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), picking);
  picker_open = true;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return true;
}

}  // namespace zarn::shell
