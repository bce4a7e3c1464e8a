#pragma once

#include <QString>

#include "host_global.h"

class QWidget;

// Busy indicator over a form: an animated overlay with an optional caption,
// shown at once; mouse and keyboard input to the form is held back while it
// is up. Kind selects the animation (6: searching).
HOST_EXPORT void ActiveShowAvi(QWidget *form, int kind, const QString &caption = {});
// Closes it; does nothing when none is open.
HOST_EXPORT void DeactiveShowAvi();
HOST_EXPORT bool BusyIndicatorVisible();
HOST_EXPORT QString BusyIndicatorCaption();
