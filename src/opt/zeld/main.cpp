// Entry point of zeld: identity first, then the application library runs
// start-up, the services and the stop.
#include "libapp/app_lib.h"
#include "opt/zeld/zeld_priv.h"

int main(int argc, char** argv) {
    zeld_identity_init();
    return app_main(argc, argv);
}
