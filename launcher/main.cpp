// vorna_client: starts vorna_client_cli from the same folder and ends with its exit code.

#include "launcher/launcher.h"

int main(int argc, char** argv) {
    return vorna::launcher::launcherMain(argc, argv);
}
