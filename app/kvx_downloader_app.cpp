#include "app/kvx_downloader_app.h"

#include <memory>

#include "app/kvx_downloader_dlg.h"
#include "app/qt_platform.h"
#include "device/interface_lister.h"
#include "dfulib/library.h"

namespace {

class NoInterfaces final : public InterfaceLister {
public:
    std::optional<std::vector<PresentInterface>> ListPresent(const dfulib::Guid&) override {
        return std::vector<PresentInterface>{};
    }
};

}  // namespace

Ckvx_downloaderApp::Ckvx_downloaderApp(int& argc, char** argv) : app_(argc, argv) {}

bool Ckvx_downloaderApp::InitInstance() {
    QtPlatform platform;
    dfulib::Library library(nullptr);
    library.SetDiagnosticSink([&platform](std::string_view line) {
        platform.DebugOutput(std::string(line) + "\n");
    });
    NoInterfaces lister;
    DialogServices services{&platform, &library, &lister, nullptr};
    {
        Ckvx_downloaderDlg dlg(services);
        dlg.DoModal();
    }
    return false;
}
