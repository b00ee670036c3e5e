// One poll of the three grants on the test desktop with the real backends,
// as the permission watch runs it every 2 s on the main thread for the life
// of the process: the whole poll and each grant's check, beside its floor
// measured in the same run, one round trip to the X server on a connection
// that is already open.
//
//   scripts/with-desktop build/bench/permissions_bench [polls, default 200]
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "PermissionWatch.h"
#include "platform/Desktop.h"
#include "platform/x11/X11.h"
#include "testing/QtTestSupport.h"

// Xlib last: its macros break Qt's headers.
#include <X11/Xlib.h>

namespace {

using namespace dorv;

struct Row {
  double median = 0;
  double p95 = 0;
};

Row measure(int n, const std::function<void()>& work) {
  std::vector<double> ms;
  QElapsedTimer t;
  work();  // the first call may load and connect
  for (int i = 0; i < n; ++i) {
    t.start();
    work();
    ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  testing::ensureApp(true);
  std::unique_ptr<platform::Desktop> desktop = platform::makeSystemDesktop();
  platform::AccessChecks& grants = *desktop->accessChecks;
  std::shared_ptr<platform::x11::Display> x = platform::x11::openDisplay();
  if (!x) {
    std::fprintf(stderr, "needs the test desktop: run inside scripts/with-desktop\n");
    return 1;
  }

  size_t missing = 0;
  const Row poll = measure(polls, [&] { missing = missingPermissions(grants).size(); });
  const Row mic = measure(polls, [&] { grants.status(platform::Permission::microphone); });
  const Row ax = measure(polls, [&] { grants.status(platform::Permission::accessibility); });
  const Row input = measure(polls, [&] { grants.status(platform::Permission::inputMonitoring); });
  const Row floor = measure(polls, [&] { XSync(x.get(), False); });

  std::printf("%d polls, %zu grants missing\n\n", polls, missing);
  std::printf("| work | median ms | p95 ms |\n|---|---|---|\n");
  const auto row = [](const char* name, Row r) { std::printf("| %s | %.3f | %.3f |\n", name, r.median, r.p95); };
  row("one poll of the three grants", poll);
  row("  microphone (sound server and a source)", mic);
  row("  accessibility (AT-SPI bus enabled)", ax);
  row("  input monitoring (XInput2 and XTEST)", input);
  row("floor: one X round trip on an open connection", floor);
  return 0;
}
