#pragma once
// The window's script queue and the rules both shells share: which document a script may run in,
// when scripts must wait, and which pages boot events may reach. The toolkit files only wake the
// GUI thread, report the loads they see and evaluate what `take_scripts_to_run` hands them.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::shell {

// Where the embedded launcher page lives in one shell.
struct LauncherOrigin {
  // Every address of the launcher page starts with this ("zarn://launcher/").
  std::string_view prefix;
  // A script expression that is true only in a document of the launcher page: checked again
  // inside the page, where no navigation can have moved on since the GUI thread decided.
  std::string_view page_check;
};

struct QueuedScript {
  std::string script;
  bool boot_event = false;
  // Boot events: a ready event's address, whose loopback origin may have boot events from then on.
  std::string studio_url;
};

// Scripts for window "main", shared between the posting threads and the GUI thread. It outlives
// the window: boot threads keep handles after the window has gone.
struct ScriptQueue {
  explicit ScriptQueue(LauncherOrigin launcher) : origin(launcher) {}

  const LauncherOrigin origin;
  std::mutex mutex;
  bool window_open = false;
  // While the launcher page loads, a script would run in the outgoing or blank document and be
  // lost; scripts wait here until the load has finished.
  bool holding = true;
  bool wake_posted = false;
  std::deque<QueuedScript> scripts;

  // GUI thread only. The address of the document a script would run in now.
  std::string shown_address;
  // "http://127.0.0.1:PORT/" of the studio the last ready event handed the window to.
  std::string studio_origin;
};

bool is_launcher_address(const LauncherOrigin& origin, std::string_view uri);
// "http://127.0.0.1:PORT/" when `url` lies under such an origin; otherwise empty.
std::string loopback_origin_of(std::string_view url);

// Any thread. Queues `entry` for window `label`; false when that is not the main window or the
// window has closed. Returns through `wake` whether the caller must wake the GUI thread to call
// take_scripts_to_run (once per batch, and never while the queue holds).
bool enqueue_script(ScriptQueue& queue, std::string_view label, QueuedScript entry, bool& wake);
// Any thread: the launcher page is about to load, and what is posted from now on waits for it.
// False when the window has closed.
bool hold_for_launcher_page(ScriptQueue& queue);
enum class LoadStage {
  started,    // the old document is still shown
  committed,  // the new document is shown, still loading
  finished,   // the new document has loaded (or failed to)
};
// GUI thread: a top-level load of `address` reached `stage`. A launcher page holds the queue from
// its start until it has finished; the shown address follows from commit on (a shell that sees
// no commit reports finished only).
void note_load(ScriptQueue& queue, std::string_view address, LoadStage stage);
// GUI thread: the scripts to evaluate now, in order; nothing while the queue holds. A boot event
// comes back wrapped in the check of the page it may reach, or not at all when the document
// shown now is neither the launcher page nor the studio it was handed to.
std::vector<std::string> take_scripts_to_run(ScriptQueue& queue);
// GUI thread: the window is gone; later posts fail and queued scripts are dropped.
void close_script_queue(ScriptQueue& queue);

}  // namespace zarn::shell
