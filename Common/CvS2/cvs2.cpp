// CvS2, the server components process: CvServer starts it as its child and
// calls its functions over standard input and output.
#include "AlertsComponent.h"
#include "ChildMain.h"
#include "CvS2ComponentManager.h"
#include "CvS2Main.h"
#include "ExceptionReport.h"
#include "FbtComponent.h"

int main(int, char**) {
    CvS2::InitializeCvS2(CurrentModuleImage());
    int code = CvS2::RunGuarded([] {
        StructuredExceptionTranslator translator;
        CvS2::SetComponentManager(std::make_unique<CvS2::ComponentManager>());
        CvS2::AlertsComponent alerts(*CvS2::GetComponentManager());
        CvS2::FbtComponent selects(*CvS2::GetComponentManager());
        CvS2::GetComponentManager()->SetComponents(&alerts, &selects);
        Corv::ChildMain loop;
        CvS2::RegisterFunctions(loop);
        int result = loop.Main();
        // A channel that ended without a stop request leaves the components
        // running; their threads must end before the process does.
        CvS2::ShutDownComponents();
        CvS2::GetComponentManager()->SetComponents(nullptr, nullptr);
        return result;
    });
    CvS2::Uninit();
    return code;
}
