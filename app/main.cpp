#include "app/kvx_downloader_app.h"

int main(int argc, char** argv) {
    Ckvx_downloaderApp app(argc, argv);
    app.InitInstance();
    return app.exitCode();
}
