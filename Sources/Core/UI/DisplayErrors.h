// The X display's failures as the application sees them. Xlib's own handlers end the
// process with exit() on a lost connection or on any failed request, which runs the
// static destructors under threads that still use what they destroy. Here a lost
// display and a window destroyed by another X program become the exit request, a
// failed request is logged and the run goes on.
//
// A lost connection is found before the window library reads it where that can be
// checked (the event pump, the GL swap): the normal shut-down then runs with the
// window-library calls that would wait for the display skipped (the pump, destroying the
// window, closing the video subsystem), bounded in time all the same. Xlib's I/O-error
// handler must not return into code that waits for the display's events for ever (the
// pump and the calls marked with `DisplayLossCannotReturnHere`): a loss first met there
// by the frame thread hands over to the application's `endNow`, which never returns, and
// one met there by another thread parks it while the frame thread shuts down. Elsewhere
// (the GL driver's requests, a call after the loss was met) it returns, Xlib treats the
// connection as dead, and the call goes on without it.
//
// The start-up (from before the display opens until the first frame) is not such a place
// anywhere: the window library and the GL driver, making the window and the GL context,
// go on with a dead connection into null replies and crash. During it a loss met by the
// frame thread in any call ends the process there (`endNow`), one met by another thread
// parks it, and a watcher checks the connection every few tens of milliseconds, so a loss
// that no call meets (the start-up loading assets) is seen when it happens; the start-up's
// checkpoints (`EndStartUpIfDisplayLost`) then end the process the same way.
#pragma once

#include <functional>
#include <string>

namespace ke::platform {

struct DisplayLossHooks {
  // Any thread: the exit request, with the reason.
  std::function<void(const std::string& reason)> requestExit;
  // The frame thread met the loss inside a window-library call that cannot go on: ends
  // the process without returning.
  std::function<void(const std::string& reason)> endNow;
  // Any thread: writes what an end that waits for nothing still writes (the user's
  // settings, the ports file removed), for at most `seconds`; false when not in time.
  std::function<bool(double seconds)> writeEnd;
  // Any thread, before this layer ends the process itself: returns when no crash is being
  // reported, else leaves the end to the crash (which ends the process by its signal).
  std::function<void()> yieldToACrash;
};

// Installs Xlib's I/O-error and protocol-error handlers (once; before the video
// subsystem opens the display, so the window library's own handler hands on to them).
void InstallDisplayErrorHandlers(DisplayLossHooks hooks);

// The application window whose X errors mean it is gone, and whose connection the
// probes check; nullptr forgets it.
void WatchWindowDisplay(void* sdlWindow);

// True once the display's connection is known to be lost: from then on the window layer
// makes no call that would talk to it.
bool IsDisplayLost();

// True once the watched window is known to be destroyed by another X program: destroying
// it again would wait for ever for an unmap that never comes.
bool IsWindowGone();

// True when the shut-down left the window library open (its display lost or its window
// gone) or a thread is parked in the GL driver: the process must then end without its
// static destructors.
bool IsWindowLibraryLeftOpen();
void SetWindowLibraryLeftOpen();

// True once a thread that faulted in the display's or the GL driver's code on the lost
// display is parked: the shut-down then makes no call into the GL driver (its teardown
// would wait for the parked thread for ever) and waits for no parked thread. A park also
// wakes the parked end, a thread of its own: the frame thread may itself be waiting, in
// the GL driver, for the parked thread's share of a frame, and nothing wakes it. The
// parked end marks the display lost (the exit request), writes the user's files
// (`writeEnd`), gives the close until kParkedEndSeconds after the park and then ends the
// process as the close after a park does (exit code 0), or with exit code 3 when the
// files were not written in time; a crash being reported meanwhile ends it instead.
bool IsDriverThreadParked();
inline constexpr double kParkedEndSeconds = 6.0;

// The fault handler's test: faults inside the X client library (a request on a display
// pointer that is no display), as the GL driver's threads do on a dead connection.
void FaultInTheDisplaysCodeForTests();

// The fault handler's test on a given thread: once the display's connection hangs up
// (the X server ended), the thread whose name is `threadName` (empty: the calling thread)
// is made to fault there as well, in the X client library: a SIGSEGV queued to it with
// this test's value makes its handler call `FaultInTheDisplaysCodeForTests`. It reaches
// the GL driver's own threads, which block every signal but SIGSEGV.
void FaultAThreadInTheDisplaysCodeAtTheLossForTests(const std::string& threadName);

// Checks the watched display's connection without reading from it; on a lost one marks
// the display lost, logs it and requests the exit. False when it is lost.
bool ProbeDisplay();

// The display that the video start-up is connecting to while it does (its name), else
// empty: a start-up waiting here waits on a display that does not answer.
std::string DisplayBeingOpened();
void SetDisplayBeingOpened(bool opening);

// The start-up's span (frame thread): begun before the display opens, ended by the first
// frame or the shut-down (ending it again does nothing).
void BeginDisplayStartUp();
void EndDisplayStartUp();
bool InDisplayStartUp();

// Frame thread, during the start-up: a display known to be lost ends the process as
// `endNow` does (never returns then); otherwise returns.
void EndStartUpIfDisplayLost();

// Frame thread, once the window library has opened the display and before it makes the
// window: a connection of the start-up's own to the display, so that the watcher and the
// fault handler below see the display go before the window (and its connection) exists.
// From here on a fault (SIGSEGV, SIGBUS) in the display's or the GL driver's code (the X
// client, GL, EGL, dri and CPU driver libraries) while the display's connection is gone
// is the driver reading the null replies of the dead connection: another thread is
// parked (the frame thread ends the process), and the frame thread inside
// `CallWhereALostDisplayFaults` leaves the call (whatever faults there) and ends the
// process as `endNow` does. Any other fault, and a sent SIGSEGV or SIGBUS, is a crash: it
// goes on to the crash reporter and the handler that was there before, and ends the
// process as it would without this one.
void WatchDisplayOfTheStartUp();

// Frame thread: runs call(arg), a window-library call that the GL driver may crash in
// when the display goes during it (making the window). The call must hold no object with
// a destructor: a fault on the lost display leaves it without unwinding.
void CallWhereALostDisplayFaults(void (*call)(void*), void* arg);

// While one lives on a thread, the I/O-error handler does not return to the call in
// progress (one that would wait for the display's events for ever).
class DisplayLossCannotReturnHere {
public:
  DisplayLossCannotReturnHere();
  ~DisplayLossCannotReturnHere();
  DisplayLossCannotReturnHere(const DisplayLossCannotReturnHere&) = delete;
  DisplayLossCannotReturnHere& operator=(const DisplayLossCannotReturnHere&) = delete;
};

} // namespace ke::platform
