// The clean-up that option processing runs before it ends the process for help and version.
#include "updater/app.h"
#include "updater/binding.h"

int app_binding_cleanup(AppContext *context) {
    return app_cleanup(context);
}
