#pragma once

#include "host_global.h"

class QCoreApplication;

// Brazilian Portuguese for Qt's own texts (standard buttons, context menus)
// and QLocale(pt_BR) as the default. False when Qt's catalogue is missing.
HOST_EXPORT bool HostInstallTranslations(QCoreApplication &app);
