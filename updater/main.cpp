// The updater's entry point.
#include "updater/app.h"

int main(int argc, char **argv) {
    return app_main(argc, const_cast<const char *const *>(argv));
}
