// The modes that run a whole dictation through the key, the core and the
// capsule: --simulate and the acceptance run.
#include "AppDelegate.h"

namespace dorv {

bool AppDelegate::runDictationMode(const cli::PlannedMode& planned) {
  switch (planned.mode()) {
    case cli::Mode::simulate:
      if (!requireRealEngine(QStringLiteral("SIMULATE"))) return true;
      simulation = std::make_unique<selftest::SimulateRun>(*this, *setup_.desktop);
      simulation->start(planned.values.front());
      return true;
    case cli::Mode::acceptance:
    case cli::Mode::acceptanceSynthetic:
      acceptance = std::make_unique<selftest::AcceptanceRun>(*this, *setup_.desktop);
      acceptance->start(planned.values.isEmpty() ? std::nullopt : std::optional(planned.values.front()));
      return true;
    default:
      return false;
  }
}

}  // namespace dorv
