// Qt tied to the framework: Qt's messages into the log, the program's
// translation engine as Qt's translator, and the translator the session
// layer translates through.
#pragma once

#include <QtGlobal>

#include "common/session.h"

// Every message Qt and the QML engine report goes to the log; a fatal one
// ends the process after it was logged. Any thread.
void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Once, on the GUI thread, after the application object and the GUI
// executor: the bundle's translations and substitutes become Qt's
// translator.
void init_translations();

namespace velmora_qml {

// Through Qt while an application object exists, else the engine.
const velmora::tr_callback* app_translator();

}  // namespace velmora_qml
