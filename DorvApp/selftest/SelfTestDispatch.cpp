// Hands the process to the modes the command line names, group by group:
// the launch calls this once before the interactive set-up and once after
// it. A mode the build does not carry yet is passed over, as one whose
// value is missing is, and the plain application starts.
#include "AppDelegate.h"

namespace dorv {

bool AppDelegate::runSelfTestModes(cli::ModeGroup group) {
  for (const cli::PlannedMode& planned : plan_.modes) {
    if (planned.group() != group) continue;
    if (planned.mode() == cli::Mode::hotkeySelftest) {
      // Its presses start with the post-launch set-up; their dictations
      // must not type into whatever window is in front.
      dictation->countKeysOnly = true;
      dictation->injector().dryRun = true;
      continue;
    }
    if (runPipelineMode(planned)) return true;
    if (runMaintenanceMode(planned)) return true;
    if (runServiceMode(planned)) return true;
    if (runDemoMode(planned)) return true;
    if (runInsertionMode(planned)) return true;
    if (runDictationMode(planned)) return true;
    if (!hotkeyModes) hotkeyModes = std::make_unique<HotkeyModes>(*this);
    if (hotkeyModes->run(planned)) return true;
  }
  return false;
}

}  // namespace dorv
