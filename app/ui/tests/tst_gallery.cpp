// The gallery's dialogs show the chat font summary: start them on a step other than the default.
#include "app/composition/qml/core_parts.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/testing/quick_fixtures.h"

TORVANE_QUICK_SETUP(tst_gallery) { torvane::app::qml::coreParts(&engine)->chatFont->setStep(3); }
