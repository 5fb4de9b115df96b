// The window's help topic for pages. Not served yet: it does nothing, so
// that pages calling it still load.
#include "qml_files.h"

void VorqQuickView::showTopic(QString) {}
