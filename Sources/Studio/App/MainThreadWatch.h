// The main-thread watchdog's check, apart from its thread and clocks: one call per
// check with the time now, the main thread's current scope start and the studio's
// resume time (plus infinity while the app is in the background or shutting down).
#pragma once

namespace ke::studio {

struct MainThreadWatch {
  double stuckLimit = 40.0;
  bool armed = true;

  // The stuck time to report (once per stall), or a negative value for no report.
  double Check(double now, double scopeStart, double resumeTime)
  {
    const double reference = resumeTime > scopeStart ? resumeTime : scopeStart;
    const double stuck = now - reference > 0.0 ? now - reference : 0.0;
    if (stuck <= stuckLimit) {
      armed = true;
      return -1.0;
    }
    if (!armed) return -1.0;
    armed = false;
    return stuck;
  }
};

} // namespace ke::studio
