// The executor that runs framework work on the Qt GUI thread: each runnable
// travels as a Qt event to one receiver object living on that thread, so
// session code and timed tasks reach QML without touching Qt objects from
// other threads.
#pragma once

#include "tovu-rpt/executor.h"

// Once, on the GUI thread, after the Qt application object exists and
// before anything is posted.
void init_executor();

// With false every runnable is posted; with true one is run at once when
// the caller already is on the GUI thread. A runnable is released exactly
// once, whether it ran or not.
tovu::executor qt_gui_executor(bool inline_on_gui_thread);
